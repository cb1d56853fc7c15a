/*
 * Writes a snapshot as one JSON object: the format version first, then the schema's relations and
 * source beside it, each value directly after its key.
 */
#include "snapshot/snapshot.h"

#include "util/json_writer.h"

namespace trob::snapshot {

std::string write_snapshot_json(const Snapshot& snapshot) {
  util::JsonWriter out;
  out.begin_object();
  out.key("trob_snapshot").value(snapshot.trob_snapshot);
  out.key("relations");
  schema::serialize_relations(out, snapshot.schema.relations);
  out.key("source");
  schema::serialize_schema_source(out, snapshot.schema.source);
  out.end_object();
  return std::move(out).finish();
}

}  // namespace trob::snapshot
