#include "schema/load/schema_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "schema/ddl/ddl.h"
#include "snapshot/snapshot.h"
#include "util/binary_input.h"
#include "util/file_descriptor.h"
#include "util/text.h"
#include "util/valid_utf8.h"

namespace trob::schema_load {

namespace fs = std::filesystem;

namespace {

std::string system_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A directory's identity, so that a link back to a directory already walked
// does not send the walk round in a circle.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirectoryId&) const = default;
};

// What a migration tool reads from a file name to order it: Flyway's
// versioned V<version>__ and repeatable R__ files, and the leading number of
// golang-migrate's, dbmate's, Django's and plain numbered files.
struct MigrationName {
  enum Rank { versioned, plain, repeatable } rank = plain;
  // The version's numbers, each without its leading zeros, trailing zero
  // numbers dropped (Flyway's 1.0 is 1).
  std::vector<std::string_view> version;
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_leading_zeros(std::string_view number) {
  const std::size_t first = number.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : number.substr(first);
}

// Flyway's version: numbers separated by "." or "_", ended by "__".
std::optional<std::vector<std::string_view>> flyway_version(std::string_view name) {
  const std::size_t end = name.find("__");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::vector<std::string_view> numbers;
  std::size_t start = 0;
  while (start <= end) {
    std::size_t stop = name.find_first_of("._", start);
    if (stop == std::string_view::npos || stop > end) stop = end;
    const std::string_view number = name.substr(start, stop - start);
    if (!all_digits(number)) return std::nullopt;
    numbers.push_back(without_leading_zeros(number));
    start = stop + 1;
  }
  while (!numbers.empty() && numbers.back().empty()) numbers.pop_back();
  return numbers;
}

MigrationName migration_name(std::string_view name) {
  if (name.starts_with("R__")) return {MigrationName::repeatable, {}};
  if (name.starts_with('V')) {
    if (auto version = flyway_version(name.substr(1))) return {MigrationName::versioned, *version};
  }
  const std::size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0) return {};
  const std::string_view number = without_leading_zeros(name.substr(0, digits));
  if (number.empty()) return {MigrationName::versioned, {}};
  return {MigrationName::versioned, {number}};
}

// Numbers compared by value, whatever their length.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a <=> b;
}

// One path component against another: versioned names by their version as
// numbers (V2__ before V10__, 2_ before 10_), then plain names, then
// Flyway's repeatable files; bytewise where that does not decide.
bool component_less(const fs::path& x, const fs::path& y) {
  const std::string& a = x.native();
  const std::string& b = y.native();
  const MigrationName ma = migration_name(a);
  const MigrationName mb = migration_name(b);
  if (ma.rank != mb.rank) return ma.rank < mb.rank;
  const auto order = std::lexicographical_compare_three_way(
      ma.version.begin(), ma.version.end(), mb.version.begin(), mb.version.end(), compare_numbers);
  if (order != 0) return order < 0;
  return a < b;
}

// Component by component, so a/b.sql comes before a.sql.
bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), component_less);
}

// The files a migration tool applies only to undo another: golang-migrate's
// NNN_name.down.sql and Flyway's undo U<version>__name.sql.
bool down_migration(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string_view view(name);
  if (view.starts_with('U') && flyway_version(view.substr(1))) return true;
  const std::size_t digits = view.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && view[digits] == '_' &&
         view.ends_with(".down.sql");
}

constexpr std::uint64_t MEBIBYTE = std::uint64_t{1} << 20;

// At most limit bytes of the file, or nothing when it holds more. A pipe
// named on the command line is read too, as far as the limit; the size of a
// regular file is known before a byte is read.
std::expected<std::string, SchemaError> read_bounded(const fs::path& path, std::uint64_t limit,
                                                     const SchemaError& too_large) {
  util::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0)
    return std::unexpected(SchemaError::Read(path.string(), system_message(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(SchemaError::Read(path.string(), system_message(errno)));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(SchemaError::Read(path.string(), system_message(EISDIR)));
  }
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(too_large);
  }
  std::string content;
  if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SchemaError::Read(path.string(), system_message(errno)));
    }
    // A file that grows while it is read is held to the same limit.
    if (content.size() + static_cast<std::uint64_t>(got) > limit) {
      return std::unexpected(too_large);
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, SchemaError> read_utf8(const fs::path& path, std::uint64_t limit,
                                                  const SchemaError& too_large) {
  auto text = read_bounded(path, limit, too_large);
  if (!text) return text;
  if (auto binary = util::binary_input_text(*text, path.string(), util::TextInput::schema)) {
    return std::unexpected(SchemaError::Read(path.string(), std::move(*binary)));
  }
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(SchemaError::Read(path.string(), "the file is not valid UTF-8"));
  }
  return text;
}

// Whether the path, its links resolved, lies inside the root (itself
// resolved). A link whose target is missing is judged by where it points,
// which the library's resolution of a missing path would not do.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  constexpr int MAX_LINK_HOPS = 40;
  std::error_code error;
  fs::path current = path;
  for (int hop = 0; fs::is_symlink(current, error); ++hop) {
    if (hop == MAX_LINK_HOPS) return false;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return false;
    const fs::path joined = target.is_absolute() ? target : current.parent_path() / target;
    current = fs::weakly_canonical(joined.parent_path(), error) / joined.filename();
    if (error) return false;
  }
  const fs::path resolved = fs::weakly_canonical(current, error);
  if (error) return false;
  const auto [root_end, target_end] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return root_end == root.end();
}

// Each relation's indexes and constraints by name, as the collector lists
// them: a history of migrations and the dump of the database it built then
// read alike, whatever order their statements came in.
void sort_by_name(schema::Schema& schema) {
  for (auto& [key, relation] : schema.relations) {
    std::ranges::stable_sort(relation.indexes, {}, &schema::Index::name);
    std::ranges::stable_sort(relation.constraints, {}, &schema::Constraint::name);
  }
}

constexpr std::string_view PLAN_HINT =
    "that looks like an EXPLAIN plan in JSON, not a schema. The plan goes in the plan input; a "
    "schema is a pg_dump -s file or a `trob snapshot` document";

}  // namespace

bool has_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == extension;
}

SchemaError file_too_large(const fs::path& path) {
  return SchemaError::Read(
      path.string(),
      fmt::format("the file holds more than {} MiB, the most trob reads from one schema file",
                  MAX_SCHEMA_FILE_BYTES / MEBIBYTE));
}

SchemaError tree_too_large(const fs::path& tree) {
  return SchemaError::Read(
      tree.string(),
      fmt::format(
          "its SQL files hold more than {} MiB together, the most trob reads from one schema tree",
          MAX_SCHEMA_TREE_BYTES / MEBIBYTE));
}

bool is_git_url(std::string_view value) {
  for (const std::string_view scheme :
       {"https://", "http://", "ssh://", "git://", "git+ssh://", "file://"}) {
    if (value.starts_with(scheme)) return true;
  }
  return value.find('@') != std::string_view::npos && value.find(':') != std::string_view::npos &&
         !metadata_readable(fs::path(value));
}

std::expected<std::string, SchemaError> read_schema_text(const fs::path& path) {
  return read_utf8(path, MAX_SCHEMA_FILE_BYTES, file_too_large(path));
}

std::expected<void, SchemaError> walk_schema_tree(const fs::path& directory,
                                                  std::vector<fs::path>& files, TreeLinks links) {
  std::error_code root_error;
  const fs::path root = fs::canonical(directory, root_error);
  if (root_error)
    return std::unexpected(SchemaError::Read(directory.string(), root_error.message()));
  // Directory trees nest as deep as the file system lets them, so the walk
  // keeps its own list of directories still to list.
  std::vector<fs::path> pending{directory};
  std::set<DirectoryId> walked;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0 && !walked.insert({info.st_dev, info.st_ino}).second) {
      continue;
    }
    std::error_code error;
    fs::directory_iterator entries(current, error);
    if (error) return std::unexpected(SchemaError::Read(current.string(), error.message()));
    std::vector<fs::path> subdirectories;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (error) break;
      const fs::path& path = entries->path();
      if (util::lossy_utf8(path.filename().native()).starts_with('.')) continue;
      std::error_code kind_error;
      if (links == TreeLinks::within_tree && entries->is_symlink(kind_error) &&
          !resolves_inside(path, root)) {
        continue;
      }
      const fs::file_status status = fs::status(path, kind_error);
      if (kind_error) {
        // A dangling link, or one that cannot be followed: the read says why.
        if (has_extension(path, "sql")) files.push_back(path);
      } else if (status.type() == fs::file_type::directory) {
        subdirectories.push_back(path);
      } else if (status.type() == fs::file_type::regular && has_extension(path, "sql")) {
        files.push_back(path);
      }
    }
    if (error) return std::unexpected(SchemaError::Read(current.string(), error.message()));
    // Listed order, first entry walked first.
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) {
      pending.push_back(std::move(*it));
    }
  }
  return {};
}

std::expected<schema::Schema, SchemaError> load_schema_tree(const fs::path& directory,
                                                            schema::SourceKind kind,
                                                            std::string description,
                                                            TreeLinks links) {
  schema::Schema schema;
  schema.source.kind = kind;
  schema.source.description = std::move(description);
  std::vector<fs::path> files;
  if (auto walked = walk_schema_tree(directory, files, links); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  std::erase_if(files, down_migration);
  std::sort(files.begin(), files.end(), path_less);
  const SchemaError too_large = tree_too_large(directory);
  // The sizes the files declare are added up first, so that a tree too large
  // is refused before any of it is read.
  std::uint64_t declared = 0;
  for (const auto& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!error) declared += size;
    if (declared > MAX_SCHEMA_TREE_BYTES) return std::unexpected(too_large);
  }
  std::uint64_t read_so_far = 0;
  ddl::DdlReader reader(schema);
  for (const auto& file : files) {
    // Whichever bound is nearer is the one a file can break.
    const std::uint64_t left = MAX_SCHEMA_TREE_BYTES - read_so_far;
    auto text = left < MAX_SCHEMA_FILE_BYTES
                    ? read_utf8(file, left, too_large)
                    : read_utf8(file, MAX_SCHEMA_FILE_BYTES, file_too_large(file));
    if (!text) return std::unexpected(std::move(text.error()));
    read_so_far += text->size();
    std::error_code relative_error;
    const fs::path relative = fs::relative(file, directory, relative_error);
    reader.read(*text, (relative_error || relative.empty() ? file : relative).string());
  }
  sort_by_name(schema);
  if (schema.relations.empty()) {
    return std::unexpected(SchemaError::NoTables(schema.source.description));
  }
  return schema;
}

std::string passed_over_notice(const schema::Schema& schema) {
  constexpr std::size_t NAMED = 10;
  const std::size_t count = schema.passed_over.size();
  if (count == 0) return {};
  std::string notice = fmt::format(
      "trob: the schema reader passed over {} statement{} that may change the schema in ways it "
      "cannot follow, so the schema read may differ from the database it builds:\n",
      count, count == 1 ? "" : "s");
  for (std::size_t i = 0; i < count && i < NAMED; ++i) {
    notice += "trob:   " + schema.passed_over[i] + "\n";
  }
  if (count > NAMED) notice += fmt::format("trob:   and {} more\n", count - NAMED);
  return notice;
}

std::expected<schema::Schema, SchemaError> read_snapshot_file(std::string_view text) {
  auto document = snapshot::parse_snapshot_json(text);
  if (!document) {
    const bool looks_like_plan = util::trim_start(text).starts_with('[') ||
                                 text.find("\"Plan\"") != std::string_view::npos ||
                                 text.find("\"Node Type\"") != std::string_view::npos;
    return std::unexpected(
        SchemaError::InvalidSnapshot(looks_like_plan ? std::string(PLAN_HINT) : document.error()));
  }
  if (document->trob_snapshot != snapshot::SNAPSHOT_FORMAT_VERSION) {
    return std::unexpected(SchemaError::InvalidSnapshot(fmt::format(
        "this document is snapshot format {}, and this trob reads format {}. Re-collect it with a "
        "matching `trob snapshot`",
        document->trob_snapshot, snapshot::SNAPSHOT_FORMAT_VERSION)));
  }
  schema::Schema schema = std::move(document->schema);
  // A live collection says live; read back from a file it is a snapshot.
  schema.source.kind = schema::SourceKind::snapshot;
  return schema;
}

std::expected<schema::Schema, SchemaError> load_schema_source(
    std::string_view value, const std::optional<std::string>& ref) {
  if (is_git_url(value)) return clone_schema_repository(value, ref);
  const fs::path path(value);
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    return std::unexpected(SchemaError::Missing(path.string()));
  }
  if (status.type() == fs::file_type::directory) {
    return load_schema_tree(path, schema::SourceKind::tree, path.string());
  }
  auto text = read_schema_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (has_extension(path, "json")) return read_snapshot_file(*text);
  schema::Schema schema;
  schema.source.kind = schema::SourceKind::dump_file;
  schema.source.description = path.string();
  ddl::DdlReader(schema).read(*text, path.string());
  sort_by_name(schema);
  if (schema.relations.empty()) {
    return std::unexpected(SchemaError::NoTables(schema.source.description));
  }
  return schema;
}

}  // namespace trob::schema_load
