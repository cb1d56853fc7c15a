/*
 * Reads a snapshot document in two passes and reports the first failure as one message with its
 * line and column. RapidJSON sends events to a handler, which keeps the values in a flat list of
 * nodes with byte offsets and takes the version out on the way. A builder then walks that list
 * from node 0 and fills the schema records, checking kinds, missing keys and duplicates. Both
 * passes point errors into the same text, so the text, the stream and the nodes must outlive the
 * objects that refer to them. If reading fails, the text is searched once more for a psql timing
 * line, which gives a more useful message.
 */
#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schema/lookups.h"
#include "snapshot/snapshot.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::snapshot {

namespace {

using schema::Column;
using schema::ColumnStats;
using schema::Constraint;
using schema::ConstraintKind;
using schema::ForeignKeyTarget;
using schema::Index;
using schema::Relation;
using schema::RelationMap;
using schema::RelationStats;
using schema::SchemaSource;
using schema::SourceKind;

// The records nest six levels; the bound only keeps absurd input in members
// the reader skips from being held.
constexpr std::size_t MAX_DEPTH = 512;

// The two integer kinds say which field of a node holds the number: unsigned_value or
// signed_value. The typed readers depend on that split for their range checks.
enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,
  negative_integer,
  real,
  text,
  array,
  object
};

// A link from an object or array to one of its values. Members keep document order, and duplicate
// keys stay as separate entries until the builder looks at them.
struct Member {
  std::string key;  // empty for an array element
  // Where the key begins, so that a duplicate is reported at the second key rather than at its
  // value.
  std::size_t key_offset = 0;
  // An index into the node list, not a pointer, because the list moves its nodes as it grows.
  std::uint32_t value = 0;
};

// One value of the document with the byte offset where it begins. The values
// live in one flat list and refer to their members by index, so neither
// building nor dropping a deep document recurses.
struct Node {
  Kind kind = Kind::null;
  // Together with `end`, the half-open byte range of the value in the text; describe() cuts a
  // number out of it.
  std::size_t offset = 0;
  std::size_t end = 0;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double real = 0;
  std::string text;
  // Filled only for arrays and objects.
  std::vector<Member> members;
};

// Puts the position in front of a message. For the text "{\n  x" and offset 4, one newline lies
// before the offset, so the line is 2; that line starts at byte 2 and two spaces come before the
// x, so the column is 3.
std::string at(std::string_view text, std::size_t offset, std::string_view message) {
  // substr throws when it starts past the end, and an error at the end of the input is still to be
  // reported, so the offset is held to the text's size.
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto newline = before.rfind('\n');
  const auto line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto column = 1 + util::count_scalars(before.substr(line_start));
  return fmt::format("line {}, column {}: {}", line, column, message);
}

// The parser's sentences read "Invalid value."; the program's error texts
// begin in lower case and have no closing full stop.
std::string parser_message(std::string_view message) {
  std::string out(message);
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (!out.empty() && out.front() >= 'A' && out.front() <= 'Z') {
    out.front() = static_cast<char>(out.front() - 'A' + 'a');
  }
  return out;
}

// Names a value for the "not ..." half of an error. A number is quoted as the document spells it,
// so 1e2 is shown as 1e2 and not as 100; strings are left out because they can be long.
std::string describe(std::string_view text, const Node& node) {
  switch (node.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "a boolean";
    case Kind::unsigned_integer:
    case Kind::negative_integer:
    case Kind::real:
      return fmt::format("the number {}", text.substr(node.offset, node.end - node.offset));
    case Kind::text:
      return "a string";
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
  }
  // Reached only by a value outside the enumerators, since the switch has a case for each.
  return "a value";
}

// Receives the parser's events and keeps the document as nodes. The version
// is read as it comes; every other top-level member is held until the
// document has ended.
class DocumentHandler {
 public:
  DocumentHandler(std::string_view text, const rapidjson::MemoryStream& stream)
      : text_(text), stream_(stream) {}

  // A default node already has the kind null.
  bool Null() { return scalar(Node{}); }
  bool Bool(bool b) {
    Node node;
    node.kind = Kind::boolean;
    node.boolean = b;
    return scalar(std::move(node));
  }
  // RapidJSON's number parsing names the typed number events in its template code, so the handler
  // has to define them to compile. With numbers kept as strings the parser itself calls RawNumber,
  // which comes to the 64-bit and real events through number().
  bool Int(int i) { return Int64(i); }
  bool Int64(std::int64_t i) {
    Node node;
    node.kind = Kind::negative_integer;
    node.signed_value = i;
    return scalar(std::move(node));
  }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(std::uint64_t u) {
    Node node;
    node.kind = Kind::unsigned_integer;
    node.unsigned_value = u;
    return scalar(std::move(node));
  }
  bool Double(double d) {
    Node node;
    node.kind = Kind::real;
    node.real = d;
    return scalar(std::move(node));
  }
  // Numbers come as text and are converted here: the parser's own conversion
  // misreads a zero with a large exponent and refuses reals beyond the range.
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    // The stream stands just behind the number, so the digits are the `length` bytes before it:
    // with the stream at 20 and a length of 4 they are bytes 16 to 19. They are cut from text_,
    // not from what the parser read, so both must have the same byte positions.
    return std::visit([this](auto n) { return number(n); },
                      util::parse_json_number(text_.substr(stream_.Tell() - length, length)));
  }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    Node node;
    node.kind = Kind::text;
    node.text.assign(s, length);
    return scalar(std::move(node));
  }
  // One overload for each type the number conversion can yield; the visit in RawNumber picks among
  // them.
  bool number(std::uint64_t n) { return Uint64(n); }
  bool number(std::int64_t n) { return Int64(n); }
  bool number(double n) { return Double(n); }
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    // The start has to be worked out before last_end_ moves on, since token_start() searches from
    // there.
    key_offset_ = token_start();
    last_end_ = stream_.Tell();
    key_.assign(s, length);
    // One open container means the key belongs to the top-level object; the same key deeper down
    // is an ordinary member.
    if (open_.size() == 1 && key_ == "trob_snapshot") {
      // The version never becomes a node, so the duplicate check in Builder::fields cannot see it
      // and it is made here.
      if (seen_version_)
        return fail(key_offset_, "duplicate key \"trob_snapshot\" in the document");
      seen_version_ = true;
      reading_version_ = true;
    }
    return true;
  }
  bool StartObject() { return open(Kind::object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  const std::optional<std::string>& error() const { return error_; }
  // Empties the handler's list; the error and the version can still be asked for afterwards.
  std::vector<Node> take_nodes() { return std::move(nodes_); }
  std::optional<std::uint32_t> version() const { return version_; }

 private:
  // Between two tokens JSON allows only white space and the separators.
  std::size_t token_start() const {
    // A scalar or key event arrives with the stream behind the token, so its start is found by
    // going forward from the end of the previous one. In {"a": 5 the key ends at 4; the colon at 4
    // and the space at 5 are skipped, and the 5 begins at 6.
    std::size_t pos = last_end_;
    while (pos < text_.size()) {
      const char c = text_[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      ++pos;
    }
    return pos;
  }

  // Returning false from an event makes the parser stop, so no later event can overwrite this
  // error.
  bool fail(std::size_t offset, std::string_view message) {
    error_ = at(text_, offset, message);
    return false;
  }

  bool read_version(const Node& node) {
    // Cleared before the checks, as the flag covers exactly one value.
    reading_version_ = false;
    if (node.kind != Kind::unsigned_integer ||
        node.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return fail(node.offset,
                  fmt::format("trob_snapshot must be an integer from 0 to 4294967295, not {}",
                              describe(text_, node)));
    }
    version_ = static_cast<std::uint32_t>(node.unsigned_value);
    return true;
  }

  // Hangs a finished scalar or a newly opened container under the innermost open container. The
  // top-level object does not come this way, as open() places it; with nothing open, the value is
  // therefore a top-level one that is not an object.
  bool attach(Node node) {
    if (open_.empty()) {
      return fail(node.offset, fmt::format("expected a JSON object at the top level, not {}",
                                           describe(text_, node)));
    }
    // A container given as the version also ends here and is refused by its kind, so open() never
    // pushes it.
    if (open_.size() == 1 && reading_version_) return read_version(node);
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& parent = nodes_[open_.back()];
    Member member;
    if (parent.kind == Kind::object) {
      // Takes the key that the last Key event left. A container takes its own key when it opens,
      // before the keys inside it overwrite key_.
      member.key = std::move(key_);
      member.key_offset = key_offset_;
    }
    member.value = index;
    // The parent must get its link before the node is added: push_back on nodes_ may move the list
    // and leave `parent` dangling.
    parent.members.push_back(std::move(member));
    nodes_.push_back(std::move(node));
    return true;
  }

  // Every value other than an array or object passes through here to get its byte range. The start
  // is taken first because it depends on the old last_end_.
  bool scalar(Node node) {
    node.offset = token_start();
    last_end_ = stream_.Tell();
    node.end = last_end_;
    return attach(std::move(node));
  }

  // The parser calls the container events with the stream at the bracket.
  bool open(Kind kind) {
    Node node;
    node.kind = kind;
    node.offset = stream_.Tell();
    last_end_ = node.offset + 1;
    // The top-level object counts as the first level, so 512 open containers are accepted and the
    // next opening bracket is refused.
    if (open_.size() >= MAX_DEPTH) {
      return fail(node.offset,
                  fmt::format("the document nests more than {} levels deep", MAX_DEPTH));
    }
    // Only the first container of the document finds both lists empty. It becomes node 0, the one
    // Builder::read_schema starts from, and has no parent to be attached to.
    if (nodes_.empty() && open_.empty()) {
      if (kind != Kind::object) {
        return fail(node.offset, "expected a JSON object at the top level, not an array");
      }
      nodes_.push_back(std::move(node));
      open_.push_back(0);
      return true;
    }
    // Noted before attach(), which gives the new node this same index.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    if (!attach(std::move(node))) return false;
    open_.push_back(index);
    return true;
  }

  bool close() {
    last_end_ = stream_.Tell() + 1;
    // The parser reports an end only for a bracket that matches, so there is an open container
    // here, and it is the last one.
    nodes_[open_.back()].end = last_end_;
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  // This must be the stream the parser itself advances, since positions are read from it during
  // events. RapidJSON works on a MemoryStream by reference, but on a local copy of a StringStream,
  // whose progress would not be visible here.
  const rapidjson::MemoryStream& stream_;
  std::vector<Node> nodes_;
  // The containers not yet closed, outermost first, as indexes into nodes_.
  std::vector<std::uint32_t> open_;
  // The byte just past the last token handled; token_start() is right only if every event moves it
  // on.
  std::size_t last_end_ = 0;
  std::string key_;
  std::size_t key_offset_ = 0;
  bool seen_version_ = false;
  // True from the version's key until its value arrives.
  bool reading_version_ = false;
  std::optional<std::uint32_t> version_;
  std::optional<std::string> error_;
};

// The known members of one object, each found at most once.
struct Fields {
  const Node* object = nullptr;
  std::string path;
  // One entry for each key asked for, with a null pointer where the object lacks it. The pointers
  // lead into the builder's node list.
  std::vector<std::pair<std::string_view, const Node*>> found;

  // A key that was not in the list given to fields() also yields null. A new member must therefore
  // be added to that list as well as to the read, or it is taken as absent.
  const Node* get(std::string_view key) const {
    for (const auto& [name, node] : found) {
      if (name == key) return node;
    }
    return nullptr;
  }
  // Builds the dotted path that messages show: "stats" under "relations.users" gives
  // "relations.users.stats", while a top-level key stands alone.
  std::string member_path(std::string_view key) const {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }
  std::string label() const { return path.empty() ? std::string("the document") : path; }
};

// Turns the held document into the typed records. Each reader returns false
// with the first error recorded; the structure it descends is the fixed one
// of the records, so the calls nest only as deep as they do.
class Builder {
 public:
  // Keeps only references: the text and the nodes must live as long as the builder.
  Builder(std::string_view text, const std::vector<Node>& nodes) : text_(text), nodes_(nodes) {}

  // Meaningful only after a read has returned false.
  const std::string& error() const { return error_; }

  bool read_schema(schema::Schema& out) {
    Fields top;
    // A successful parse leaves the top-level object at index 0. The && chain, here and in the
    // readers below, stops at the first failure, so the error recorded is the first in reading
    // order, which need not be the first in the document.
    return fields(nodes_[0], "", {"relations", "source"}, top) &&
           required(top, "relations", out.relations, &Builder::read_relations) &&
           required(top, "source", out.source, &Builder::read_source);
  }

 private:
  // The shape shared by the readers: the node, the path that messages give it, and the place for
  // the result. Having one shape lets required(), optional() and read_list() take any of them.
  template <typename T>
  using Reader = bool (Builder::*)(const Node&, const std::string&, T&);

  bool fail(std::size_t offset, std::string_view message) {
    error_ = at(text_, offset, message);
    return false;
  }

  bool wrong_kind(const Node& node, const std::string& path, std::string_view expected) {
    return fail(node.offset,
                fmt::format("{} must be {}, not {}", path, expected, describe(text_, node)));
  }

  // Sorts an object's members into the known keys. Other members are passed over, so a document
  // with additional keys still reads, and only a known key is refused when it comes twice. `out`
  // must be fresh, since entries are appended to it.
  bool fields(const Node& object, std::string path, std::initializer_list<std::string_view> known,
              Fields& out) {
    // Set before the kind is checked, because the message needs the label and required() needs the
    // object's offset.
    out.object = &object;
    out.path = std::move(path);
    if (object.kind != Kind::object) return wrong_kind(object, out.label(), "an object");
    for (const auto key : known) out.found.emplace_back(key, nullptr);
    for (const auto& member : object.members) {
      for (auto& [name, node] : out.found) {
        if (name != member.key) continue;
        if (node != nullptr) {
          return fail(member.key_offset,
                      fmt::format("duplicate key \"{}\" in {}", member.key, out.label()));
        }
        // Changes the entry in out.found through the reference; a non-null entry is what marks the
        // key as already seen.
        node = &nodes_[member.value];
      }
    }
    return true;
  }

  template <typename T>
  bool required(const Fields& f, std::string_view key, T& out, Reader<T> read) {
    // Only an absent key counts as missing. A null is handed to the reader, which decides whether
    // its kind will do.
    const Node* node = f.get(key);
    if (node == nullptr) {
      // An absent key has no position of its own, so the error points to the start of the object
      // that lacks it.
      return fail(f.object->offset, fmt::format("missing key \"{}\" in {}", key, f.label()));
    }
    return (this->*read)(*node, f.member_path(key), out);
  }

  template <typename T>
  bool optional(const Fields& f, std::string_view key, std::optional<T>& out, Reader<T> read) {
    const Node* node = f.get(key);
    out.reset();
    // An absent key and an explicit null mean the same: no value.
    if (node == nullptr || node->kind == Kind::null) return true;
    // Read into a local first, so that `out` stays empty when the reader fails halfway.
    T value{};
    if (!(this->*read)(*node, f.member_path(key), value)) return false;
    out = std::move(value);
    return true;
  }

  bool read_text(const Node& node, const std::string& path, std::string& out) {
    if (node.kind != Kind::text) return wrong_kind(node, path, "a string");
    out = node.text;
    return true;
  }

  bool read_bool(const Node& node, const std::string& path, bool& out) {
    if (node.kind != Kind::boolean) return wrong_kind(node, path, "true or false");
    out = node.boolean;
    return true;
  }

  bool read_number(const Node& node, const std::string& path, double& out) {
    switch (node.kind) {
      case Kind::unsigned_integer:
        // Integers are welcome where a real is expected, but beyond 2^53 a double cannot hold each
        // one: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(node.unsigned_value);
        return true;
      case Kind::negative_integer:
        out = static_cast<double>(node.signed_value);
        return true;
      case Kind::real:
        out = node.real;
        return true;
      default:
        return wrong_kind(node, path, "a number");
    }
  }

  // A node of kind real or negative_integer is refused rather than converted, so no value is
  // rounded or wrapped on the way.
  bool read_unsigned(const Node& node, const std::string& path, std::uint64_t& out) {
    if (node.kind != Kind::unsigned_integer) {
      return wrong_kind(node, path, "an integer from 0 to 18446744073709551615");
    }
    out = node.unsigned_value;
    return true;
  }

  bool read_signed(const Node& node, const std::string& path, std::int64_t& out) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (node.kind == Kind::negative_integer) {
      out = node.signed_value;
      return true;
    }
    // The bound is checked before the cast. 9223372036854775807 is accepted; 9223372036854775808
    // fits the node but not the result, and falls through to the error that states the range.
    if (node.kind == Kind::unsigned_integer && node.unsigned_value <= max) {
      out = static_cast<std::int64_t>(node.unsigned_value);
      return true;
    }
    return wrong_kind(node, path, "an integer from -9223372036854775808 to 9223372036854775807");
  }

  bool read_texts(const Node& node, const std::string& path, std::vector<std::string>& out) {
    if (node.kind != Kind::array) return wrong_kind(node, path, "an array of strings");
    out.clear();
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      const Node& item = nodes_[node.members[i].value];
      // Messages count elements from zero, so "columns[2]" is the third. A null element is refused
      // like any other kind that is not a string.
      if (item.kind != Kind::text)
        return wrong_kind(item, fmt::format("{}[{}]", path, i), "a string");
      out.push_back(item.text);
    }
    return true;
  }

  // The element reader is a template argument, not a parameter, so that read_list<Column,
  // &Builder::read_column> has the common reader shape and can itself be handed to required() or
  // optional().
  template <typename T, Reader<T> Read>
  bool read_list(const Node& node, const std::string& path, std::vector<T>& out) {
    if (node.kind != Kind::array) return wrong_kind(node, path, "an array");
    out.clear();
    for (std::size_t i = 0; i < node.members.size(); ++i) {
      // A new element each time, so that nothing from the previous one remains in members the
      // document leaves out.
      T item{};
      if (!(this->*Read)(nodes_[node.members[i].value], fmt::format("{}[{}]", path, i), item)) {
        return false;
      }
      out.push_back(std::move(item));
    }
    return true;
  }

  // The words are the records' own, so the reader and the writer cannot
  // drift apart.
  template <typename E>
  bool read_word(const Node& node, const std::string& path, E& out) {
    constexpr int count = 5;
    if (node.kind == Kind::text) {
      for (int i = 0; i < count; ++i) {
        if (schema::word(static_cast<E>(i)) == node.text) {
          out = static_cast<E>(i);
          return true;
        }
      }
    }
    std::string words;
    for (int i = 0; i < count; ++i) {
      if (i > 0) words += ", ";
      words += fmt::format("\"{}\"", schema::word(static_cast<E>(i)));
    }
    // A wrong word is quoted itself, as describe() would say only "a string"; other kinds are
    // described.
    const auto found =
        node.kind == Kind::text ? fmt::format("\"{}\"", node.text) : describe(text_, node);
    return fail(node.offset, fmt::format("{} must be one of {}, not {}", path, words, found));
  }

  // Each statistic may be absent by itself, so an empty object is accepted and leaves all four
  // without a value.
  bool read_column_stats(const Node& node, const std::string& path, ColumnStats& out) {
    Fields f;
    return fields(node, path, {"n_distinct", "correlation", "null_fraction", "average_width"}, f) &&
           optional(f, "n_distinct", out.n_distinct, &Builder::read_number) &&
           optional(f, "correlation", out.correlation, &Builder::read_number) &&
           optional(f, "null_fraction", out.null_fraction, &Builder::read_number) &&
           optional(f, "average_width", out.average_width, &Builder::read_unsigned);
  }

  bool read_column(const Node& node, const std::string& path, Column& out) {
    Fields f;
    return fields(node, path, {"name", "type_name", "not_null", "default", "generated", "stats"},
                  f) &&
           required(f, "name", out.name, &Builder::read_text) &&
           required(f, "type_name", out.type_name, &Builder::read_text) &&
           required(f, "not_null", out.not_null, &Builder::read_bool) &&
           optional(f, "default", out.default_, &Builder::read_text) &&
           optional(f, "generated", out.generated, &Builder::read_text) &&
           optional(f, "stats", out.stats, &Builder::read_column_stats);
  }

  // Members read with required() must be present even when their list is empty; the others may be
  // absent or null. The calls follow the order of the key list, which makes it easier to see that
  // no key is in one and not the other.
  bool read_index(const Node& node, const std::string& path, Index& out) {
    Fields f;
    return fields(
               node, path,
               {"name", "columns", "unique", "method", "predicate", "include", "scans",
                "size_bytes", "expression_stats", "operator_classes", "collations", "comparable"},
               f) &&
           required(f, "name", out.name, &Builder::read_text) &&
           required(f, "columns", out.columns, &Builder::read_texts) &&
           required(f, "unique", out.unique, &Builder::read_bool) &&
           required(f, "method", out.method, &Builder::read_text) &&
           optional(f, "predicate", out.predicate, &Builder::read_text) &&
           required(f, "include", out.include, &Builder::read_texts) &&
           optional(f, "scans", out.scans, &Builder::read_unsigned) &&
           optional(f, "size_bytes", out.size_bytes, &Builder::read_unsigned) &&
           read_expression_stats(f, out) &&
           optional(f, "operator_classes", out.operator_classes, &Builder::read_texts) &&
           optional(f, "collations", out.collations, &Builder::read_texts) &&
           optional_flag(f, "comparable", out.comparable);
  }

  // A list whose entries may be null; the document may leave it out.
  bool read_expression_stats(const Fields& f, Index& out) {
    // The outer optional tells whether the list is there at all, the inner one whether an entry is
    // null.
    std::optional<std::vector<std::optional<ColumnStats>>> value;
    if (!optional(f, "expression_stats", value,
                  &Builder::read_list<std::optional<ColumnStats>, &Builder::read_nullable_stats>)) {
      return false;
    }
    // Without a list, the index keeps the value its record starts with.
    if (value) out.expression_stats = std::move(*value);
    return true;
  }

  bool read_nullable_stats(const Node& node, const std::string& path,
                           std::optional<ColumnStats>& out) {
    // `out` comes in empty from read_list, so a null needs no work. The entry is still appended,
    // which keeps the later entries at their positions.
    if (node.kind == Kind::null) return true;
    out.emplace();
    return read_column_stats(node, path, *out);
  }

  // A flag that is true when the document leaves it out.
  bool optional_flag(const Fields& f, std::string_view key, bool& out) {
    // Read through an optional so that an absent or null flag can be told from false; in that case
    // `out` is left as the record set it.
    std::optional<bool> value;
    if (!optional(f, key, value, &Builder::read_bool)) return false;
    if (value) out = *value;
    return true;
  }

  bool read_target(const Node& node, const std::string& path, ForeignKeyTarget& out) {
    Fields f;
    return fields(node, path, {"relation", "columns"}, f) &&
           required(f, "relation", out.relation, &Builder::read_text) &&
           required(f, "columns", out.columns, &Builder::read_texts);
  }

  // The kind does not decide which of the other members are read: references and expression are
  // optional for every kind.
  bool read_constraint(const Node& node, const std::string& path, Constraint& out) {
    Fields f;
    return fields(node, path, {"name", "kind", "columns", "references", "expression"}, f) &&
           required(f, "name", out.name, &Builder::read_text) &&
           required(f, "kind", out.kind, &Builder::read_word<ConstraintKind>) &&
           required(f, "columns", out.columns, &Builder::read_texts) &&
           optional(f, "references", out.references, &Builder::read_target) &&
           optional(f, "expression", out.expression, &Builder::read_text);
  }

  // Everything here is optional, and a missing figure stays without a value instead of turning
  // into zero. The time of analysis is read as signed, so a moment before 1970 is accepted.
  bool read_relation_stats(const Node& node, const std::string& path, RelationStats& out) {
    Fields f;
    return fields(node, path,
                  {"estimated_rows", "pages", "size_bytes", "dead_tuples", "modified_since_analyze",
                   "analyzed_at_unix_seconds"},
                  f) &&
           optional(f, "estimated_rows", out.estimated_rows, &Builder::read_number) &&
           optional(f, "pages", out.pages, &Builder::read_unsigned) &&
           optional(f, "size_bytes", out.size_bytes, &Builder::read_unsigned) &&
           optional(f, "dead_tuples", out.dead_tuples, &Builder::read_number) &&
           optional(f, "modified_since_analyze", out.modified_since_analyze,
                    &Builder::read_number) &&
           optional(f, "analyzed_at_unix_seconds", out.analyzed_at_unix_seconds,
                    &Builder::read_signed);
  }

  // Reads one table or view with all it contains; the path grows with each level, for example
  // "relations.users.indexes[0].name".
  bool read_relation(const Node& node, const std::string& path, Relation& out) {
    Fields f;
    return fields(node, path,
                  {"schema", "name", "columns", "indexes", "constraints", "partitioned_by",
                   "partition_of", "materialized_view", "view", "stats"},
                  f) &&
           optional(f, "schema", out.schema, &Builder::read_text) &&
           required(f, "name", out.name, &Builder::read_text) &&
           required(f, "columns", out.columns,
                    &Builder::read_list<Column, &Builder::read_column>) &&
           required(f, "indexes", out.indexes, &Builder::read_list<Index, &Builder::read_index>) &&
           required(f, "constraints", out.constraints,
                    &Builder::read_list<Constraint, &Builder::read_constraint>) &&
           optional(f, "partitioned_by", out.partitioned_by, &Builder::read_text) &&
           optional(f, "partition_of", out.partition_of, &Builder::read_text) &&
           read_materialized_view(f, out) &&
           optional(f, "stats", out.stats, &Builder::read_relation_stats);
  }

  bool read_materialized_view(const Fields& f, Relation& out) {
    std::optional<bool> materialized;
    std::optional<bool> view;
    if (!optional(f, "materialized_view", materialized, &Builder::read_bool) ||
        !optional(f, "view", view, &Builder::read_bool)) {
      return false;
    }
    // Reads both view flags. Absent or null means false here, in contrast to an index's
    // "comparable", which keeps its record's default.
    out.materialized_view = materialized.value_or(false);
    out.view = view.value_or(false);
    return true;
  }

  // Each relation is keyed by its own schema and name, whatever the member
  // is called (a document keyed by bare names would fold two schemas' tables
  // of one name together); one given twice keeps the later relation.
  bool read_relations(const Node& node, const std::string& path, RelationMap& out) {
    // fields() is not used, because the keys are free names and not a known set; a repeated member
    // name is therefore no error here.
    if (node.kind != Kind::object) return wrong_kind(node, path, "an object");
    for (const auto& member : node.members) {
      Relation relation;
      if (!read_relation(nodes_[member.value], fmt::format("{}.{}", path, member.key), relation)) {
        return false;
      }
      // The member's name has served only for the error path. Two members "a" and "b" that both
      // hold schema "public" and name "t" get one key, and the relation under "b" is the one kept.
      std::string key = schema::relation_key(relation.schema, relation.name);
      out.insert_or_assign(std::move(key), std::move(relation));
    }
    return true;
  }

  bool read_source(const Node& node, const std::string& path, SchemaSource& out) {
    Fields f;
    return fields(node, path,
                  {"kind", "description", "collected_at_unix_seconds",
                   "statistics_since_unix_seconds"},
                  f) &&
           required(f, "kind", out.kind, &Builder::read_word<SourceKind>) &&
           required(f, "description", out.description, &Builder::read_text) &&
           optional(f, "collected_at_unix_seconds", out.collected_at_unix_seconds,
                    &Builder::read_signed) &&
           optional(f, "statistics_since_unix_seconds", out.statistics_since_unix_seconds,
                    &Builder::read_signed);
  }

  std::string_view text_;
  const std::vector<Node>& nodes_;
  std::string error_;
};

// psql's \timing line ("Time: 0.215 ms"), which a ~/.psqlrc that turns
// timing on adds after every statement of the collector script, the first
// before the document: the line it is on, when the text holds one.
std::optional<std::size_t> psql_timing_line(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t start = 0; start < text.size(); ++line) {
    // find gives npos on a last line without a newline; min turns that into the end of the text,
    // and the next start then ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view content = text.substr(start, end - start);
    // The whole line has to have this form. The ending ")" covers longer times, which psql prints
    // as "Time: 1234.567 ms (00:01.235)"; the one with \r covers files with Windows line ends.
    if (content.starts_with("Time: ") &&
        (content.ends_with(" ms") || content.ends_with(" ms\r") || content.ends_with(")"))) {
      return line;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Declared ahead, since parse_snapshot_json calls it and its body comes later.
std::expected<Snapshot, std::string> read_snapshot_document(std::string_view text);

}  // namespace

// Tries the plain read first and looks for a timing line only after a failure, so a document that
// reads well is never searched. When such a line is found, its message replaces the original
// error, whatever that was; otherwise the original error is returned.
std::expected<Snapshot, std::string> parse_snapshot_json(std::string_view text) {
  auto snapshot = read_snapshot_document(text);
  if (snapshot) return snapshot;
  if (const auto line = psql_timing_line(text)) {
    return std::unexpected(fmt::format(
        "line {} is psql's timing line (\\timing on in ~/.psqlrc), not JSON: collect the "
        "snapshot again with psql -X, which leaves ~/.psqlrc out",
        *line));
  }
  return snapshot;
}

namespace {

std::expected<Snapshot, std::string> read_snapshot_document(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Numbers as strings makes the parser call RawNumber, encoding validation refuses malformed
  // UTF-8, and the iterative mode keeps deep nesting off the call stack.
  constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                             rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  // The parser refuses exponents beyond the reals; it reads a copy with them
  // written as zeros while the numbers come from the text itself.
  const std::optional<std::string> parsed = util::json_with_small_exponents(text);
  // May point into `parsed`, which therefore has to stay alive as long as the stream is read.
  const std::string_view source = parsed ? std::string_view(*parsed) : text;
  rapidjson::MemoryStream stream(source.data(), source.size());
  DocumentHandler handler(text, stream);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, handler);
  // Asked first: when an event returns false the parser reports only that it was terminated, while
  // the handler holds the real reason.
  if (handler.error()) return std::unexpected(*handler.error());
  // Kept apart from the other parser errors because the document itself was well formed and only
  // what follows it is wrong.
  if (result.Code() == rapidjson::kParseErrorDocumentRootNotSingular) {
    return std::unexpected(at(text, result.Offset(), "unexpected characters after the document"));
  }
  if (result.IsError()) {
    return std::unexpected(
        at(text, result.Offset(),
           fmt::format("invalid JSON: {}",
                       parser_message(rapidjson::GetParseError_En(result.Code())))));
  }
  // The stream takes a NUL byte for the end of the text; what follows it
  // still counts.
  if (stream.Tell() < text.size()) {
    return std::unexpected(at(text, stream.Tell(), "unexpected characters after the document"));
  }
  // The builder and its Fields keep references and pointers into this list, so it is constant from
  // here on.
  const std::vector<Node> nodes = handler.take_nodes();
  Snapshot snapshot;
  // A document without the key counts as format 1. A version that is given is stored as read, even
  // if it is another number, and the caller has to compare it.
  snapshot.trob_snapshot = handler.version().value_or(SNAPSHOT_FORMAT_VERSION);
  Builder builder(text, nodes);
  if (!builder.read_schema(snapshot.schema)) return std::unexpected(builder.error());
  return snapshot;
}

}  // namespace

}  // namespace trob::snapshot
