#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/load/schema_error.h"
#include "schema/schema.h"

namespace trob::schema_load {

// The --schema value, told apart in this order: a git address (cloned with
// the optional ref), a directory of SQL files, a file with the extension
// "json" (a snapshot document), or any other file (SQL such as pg_dump -s
// output). The ref is used only for a git address.
std::expected<schema::Schema, SchemaError> load_schema_source(
    std::string_view value, const std::optional<std::string>& ref);

// An address of the https, http, ssh, git or git+ssh scheme, or a form holding
// "@" and ":" that names no local path.
bool is_git_url(std::string_view value);

// Clones shallowly into a private directory under TMPDIR, reads it as a schema
// tree and removes the directory again on every way out.
std::expected<schema::Schema, SchemaError> clone_schema_repository(
    std::string_view address, const std::optional<std::string>& ref);

// Every ".sql" file below the directory, read in path order into one schema.
std::expected<schema::Schema, SchemaError> load_schema_tree(const std::filesystem::path& directory,
                                                            schema::SourceKind kind,
                                                            std::string description);

// Adds the ".sql" files below the directory to the list; names beginning with
// "." are passed over, hidden directories with everything in them.
std::expected<void, SchemaError> walk_schema_tree(const std::filesystem::path& directory,
                                                  std::vector<std::filesystem::path>& files);

// The whole file as UTF-8 text.
std::expected<std::string, SchemaError> read_schema_text(const std::filesystem::path& path);

// A snapshot document of the one format version, its source kind set to
// snapshot whatever the document says.
std::expected<schema::Schema, SchemaError> read_snapshot_file(std::string_view text);

}  // namespace trob::schema_load
