#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/load/schema_error.h"
#include "schema/schema.h"

namespace trob::schema_load {

// The most one schema file, and all the SQL files of one tree together, may
// hold. Real pg_dump -s output of a large database is a few megabytes.
inline constexpr std::uint64_t MAX_SCHEMA_FILE_BYTES = std::uint64_t{64} << 20;
inline constexpr std::uint64_t MAX_SCHEMA_TREE_BYTES = std::uint64_t{256} << 20;

// Whether a tree's symbolic links may lead out of it. A directory the user
// names is theirs and its links are followed anywhere; a cloned repository
// is somebody else's, and a link in it that leaves the clone is passed over.
enum class TreeLinks { followed, within_tree };

// The --schema value, told apart in this order: a git address (cloned with
// the optional ref), a directory of SQL files, a file with the extension
// "json" (a snapshot document), or any other file (SQL such as pg_dump -s
// output). The ref is used only for a git address.
std::expected<schema::Schema, SchemaError> load_schema_source(
    std::string_view value, const std::optional<std::string>& ref);

// The text with the user information (a user name, a password or a token
// before "@") taken out of every address in it.
std::string without_credentials(std::string_view text);

// An address of the https, http, ssh, git, git+ssh or file scheme, or a form holding
// "@" and ":" that names no local path.
bool is_git_url(std::string_view value);

// Clones shallowly into a private directory under TMPDIR, reads it as a schema
// tree and removes the directory again on every way out.
std::expected<schema::Schema, SchemaError> clone_schema_repository(
    std::string_view address, const std::optional<std::string>& ref);

// Every ".sql" file below the directory, read in path order into one schema;
// the files may hold MAX_SCHEMA_TREE_BYTES together.
std::expected<schema::Schema, SchemaError> load_schema_tree(const std::filesystem::path& directory,
                                                            schema::SourceKind kind,
                                                            std::string description,
                                                            TreeLinks links = TreeLinks::followed);

// Adds the ".sql" files below the directory to the list; names beginning with
// "." are passed over, hidden directories with everything in them, and so is
// anything but a directory or a regular file (a FIFO, a device).
std::expected<void, SchemaError> walk_schema_tree(const std::filesystem::path& directory,
                                                  std::vector<std::filesystem::path>& files,
                                                  TreeLinks links = TreeLinks::followed);

// Whether the file name has that extension: what follows its last ".", when
// the name has a "." other than its first character (".sql" alone is a
// hidden file).
bool has_extension(const std::filesystem::path& path, std::string_view extension);

// The refusals of one file, and of a tree's SQL files together, beyond the
// limits above.
SchemaError file_too_large(const std::filesystem::path& path);
SchemaError tree_too_large(const std::filesystem::path& tree);

// The whole file as UTF-8 text, at most MAX_SCHEMA_FILE_BYTES of it.
std::expected<std::string, SchemaError> read_schema_text(const std::filesystem::path& path);

// The note a run prints on standard error for the statements the DDL reader
// passed over (at most a few of them named, then how many more); empty when
// it passed over none.
std::string passed_over_notice(const schema::Schema& schema);

// A snapshot document of the one format version, its source kind set to
// snapshot whatever the document says.
std::expected<schema::Schema, SchemaError> read_snapshot_file(std::string_view text);

}  // namespace trob::schema_load
