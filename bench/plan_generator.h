#pragma once

#include <cstddef>
#include <string>

namespace trob::bench {

// Large, realistic plans for the benchmarks: the same deterministic tree of
// about `nodes` nodes (joins over scans with filters, index conditions,
// sorts, hashes and buffer counters), printed the way PostgreSQL 15 prints
// EXPLAIN (ANALYZE, BUFFERS) in each of its four forms, summary included.
// The tree is kept shallow enough for every reader's nesting limit.
std::string generate_text_plan(std::size_t nodes);
std::string generate_json_plan(std::size_t nodes);
std::string generate_yaml_plan(std::size_t nodes);
std::string generate_xml_plan(std::size_t nodes);

// The plan of a table of `children` partitions: an Append of that many Seq
// Scans, each with its Filter, Rows Removed by Filter, Buffers and I/O
// Timings, as PostgreSQL 17 prints EXPLAIN (ANALYZE, BUFFERS) with
// track_io_timing on; the shape with the most nodes per byte.
std::string generate_dense_text_plan(std::size_t children);
std::string generate_dense_json_plan(std::size_t children);

}  // namespace trob::bench
