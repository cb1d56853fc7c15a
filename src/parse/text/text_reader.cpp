#include "parse/text/text_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "model/node_kind.h"
#include "parse/text/properties.h"
#include "util/huge_pages.h"
#include "util/mapped_file.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::parse_text {

namespace {

// The characters a figure of a cost or actual part is written with. A run of
// them is taken whole and read as a number or not at all ("rows=e" reads no
// rows), so odd figures never make a part fail that is otherwise whole.
constexpr auto is_figure_char = [](char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
};

// A reading position in a header line that moves only past what it takes.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool take(std::string_view literal) {
    if (text.substr(pos).starts_with(literal)) {
      pos += literal.size();
      return true;
    }
    return false;
  }

  // The non-empty run of characters of the kind at the position, all of it.
  template <typename Kind>
  std::optional<std::string_view> take_run(Kind kind) {
    const std::size_t start = pos;
    while (pos < text.size() && kind(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    return text.substr(start, pos - start);
  }

  std::optional<std::string_view> take_figure() { return take_run(is_figure_char); }
};

// A figure as util::parse_real reads it, with a short way for what EXPLAIN
// writes nearly always: digits with a fraction of few digits. Up to 15
// digits, the digits as a whole number and the power of ten are both exact
// doubles, so their quotient is the correctly rounded value of the text, as
// a full conversion gives it. Anything else is left to parse_real.
std::optional<double> read_figure(std::string_view text) {
  static constexpr double POWERS_OF_TEN[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr std::size_t MAX_EXACT_DIGITS = 15;
  std::uint64_t whole = 0;
  std::size_t digits = 0;
  std::size_t point = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      if (++digits > MAX_EXACT_DIGITS) return util::parse_real(text);
    } else if (c == '.' && point == std::string_view::npos && i > 0 && i + 1 < text.size()) {
      point = i;
    } else {
      return util::parse_real(text);
    }
  }
  if (digits == 0) return util::parse_real(text);
  const std::size_t fraction = point == std::string_view::npos ? 0 : text.size() - point - 1;
  return static_cast<double>(whole) / POWERS_OF_TEN[fraction];
}

struct Range {
  std::string_view low;
  std::string_view high;
};

// "0.29..8.31": a run of figure characters holds its dots too, so it is split
// at its last ".." that leaves both ends non-empty ("1...2" is 1. to 2).
std::optional<Range> split_range(std::string_view run) {
  for (std::size_t at = run.size() < 4 ? 0 : run.size() - 3; at >= 1; --at) {
    if (run[at] == '.' && run[at + 1] == '.') return Range{run.substr(0, at), run.substr(at + 2)};
  }
  return std::nullopt;
}

struct CostPart {
  Range cost;
  std::string_view rows;
  std::string_view width;
};

// "(cost=S..T rows=R width=W)" at the position, whole, or absent.
std::optional<CostPart> cost_part_at(std::string_view text, std::size_t at) {
  Cursor c{text, at};
  if (!c.take("(cost=")) return std::nullopt;
  const auto run = c.take_figure();
  const auto cost = run ? split_range(*run) : std::nullopt;
  if (!cost || !c.take(" rows=")) return std::nullopt;
  const auto rows = c.take_figure();
  if (!rows || !c.take(" width=")) return std::nullopt;
  const auto width = c.take_run([](char ch) { return ch >= '0' && ch <= '9'; });
  if (!width || !c.take(")")) return std::nullopt;
  return CostPart{*cost, *rows, *width};
}

struct ActualPart {
  std::optional<Range> time;
  std::string_view rows;
  std::string_view loops;
};

// "rows=R loops=L)" at the cursor, whole, or absent.
std::optional<ActualPart> actual_rest(Cursor c, std::optional<Range> time) {
  if (!c.take("rows=")) return std::nullopt;
  const auto rows = c.take_figure();
  if (!rows || !c.take(" loops=")) return std::nullopt;
  const auto loops = c.take_figure();
  if (!loops || !c.take(")")) return std::nullopt;
  return ActualPart{time, *rows, *loops};
}

// "(actual time=S..T rows=R loops=L)", or the same without its time (as
// timing off prints it) at the position, whole, or absent.
std::optional<ActualPart> actual_part_at(std::string_view text, std::size_t at) {
  Cursor c{text, at};
  if (!c.take("(actual ")) return std::nullopt;
  Cursor timed = c;
  if (timed.take("time=")) {
    const auto run = timed.take_figure();
    const auto time = run ? split_range(*run) : std::nullopt;
    if (time && timed.take(" ")) {
      if (auto part = actual_rest(timed, time)) return part;
    }
  }
  return actual_rest(c, std::nullopt);
}

// The first whole part that a reader finds at an occurrence of its opening
// text. A part that is not whole holds no other opening, so each byte of the
// line is looked at a bounded number of times.
template <typename Reader>
auto first_part(std::string_view text, std::string_view opening, Reader read)
    -> decltype(read(text, std::size_t{0})) {
  for (std::size_t at = text.find(opening); at != std::string_view::npos;
       at = text.find(opening, at + 1)) {
    if (auto part = read(text, at)) return part;
  }
  return std::nullopt;
}

// The end of a double-quoted identifier that opens at `open`: the byte after
// its closing quote, where a doubled quote stands for one inside the name;
// absent when the quote is never closed.
std::optional<std::size_t> quoted_end(std::string_view text, std::size_t open) {
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] != '"') continue;
    if (at + 1 < text.size() && text[at + 1] == '"') {
      ++at;
      continue;
    }
    return at + 1;
  }
  return std::nullopt;
}

// Where the node type's detail ends: before the cost part, or, with costs
// switched off, before the actual part. A pasted plan may have lost the
// second of the two spaces before them, and a quoted name may hold anything,
// so the search steps over quoted names.
std::size_t detail_end(std::string_view rest) {
  for (std::size_t at = 0; at < rest.size(); ++at) {
    if (rest[at] == '"') {
      const auto close = quoted_end(rest, at);
      if (!close) break;
      at = *close - 1;
      continue;
    }
    if (rest[at] != ' ') continue;
    const std::string_view tail = rest.substr(at + 1);
    if (tail.starts_with("(cost=") || tail.starts_with("(actual ") ||
        tail.starts_with("(never executed)")) {
      return at;
    }
  }
  return rest.size();
}

// One identifier as EXPLAIN prints it: a double-quoted one runs to its closing
// quote and loses the quotes (a doubled quote inside is one quote); a plain
// one runs to white space or a dot. `pos` moves past it.
std::string read_identifier(std::string_view text, std::size_t& pos) {
  std::string out;
  if (pos < text.size() && text[pos] == '"') {
    if (const auto close = quoted_end(text, pos)) {
      for (std::size_t at = pos + 1; at + 1 < *close; ++at) {
        out.push_back(text[at]);
        if (text[at] == '"') ++at;
      }
      pos = *close;
      return out;
    }
  }
  const std::size_t start = pos;
  pos = util::word_end(text, pos, '.');
  out.assign(text.substr(start, pos - start));
  return out;
}

// A possibly schema-qualified name: the parts joined by dots outside quotes.
// The last part is the name, the ones before it the schema.
struct QualifiedName {
  std::optional<std::string> schema;
  std::string name;
};

QualifiedName read_qualified_name(std::string_view text, std::size_t& pos) {
  QualifiedName out;
  out.name = read_identifier(text, pos);
  while (pos + 1 < text.size() && text[pos] == '.' &&
         !util::is_white_space(util::decode_utf8(text, pos + 1).scalar)) {
    ++pos;
    out.schema = out.schema ? *out.schema + "." + out.name : out.name;
    out.name = read_identifier(text, pos);
  }
  return out;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  return pos + util::leading_white_space_bytes(text.substr(pos));
}

// An identifier and what follows it, or absent where the text is blank.
std::optional<std::string> next_identifier(std::string_view text, std::size_t& pos) {
  pos = skip_white_space(text, pos);
  if (pos >= text.size()) return std::nullopt;
  return read_identifier(text, pos);
}

bool is_node_header(std::string_view line) {
  if (line.starts_with("->")) line = util::trim_start(line.substr(2));
  return model::classify_node_header(line).has_value();
}

// A modify node over several relations lists each target relation on its own
// line under its header, worded like a header but without an arrow.
bool is_modify_target_line(std::string_view line) {
  for (std::string_view prefix :
       {"Insert on ", "Update on ", "Delete on ", "Merge on ", "Foreign Insert on ",
        "Foreign Update on ", "Foreign Delete on "}) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Servers before 9.1 printed "InitPlan" and "SubPlan" with no name after them.
bool is_subplan_line(std::string_view line) {
  return line.starts_with("CTE ") || line.starts_with("InitPlan ") ||
         line.starts_with("SubPlan ") || line == "InitPlan" || line == "SubPlan";
}

// Bytes of white space at the start of a line. Plan lines are indented with
// spaces, often a hundred of them, so those are skipped before the general test.
std::size_t indent_of(std::string_view line) {
  const std::size_t i = util::count_leading_spaces(line);
  return i + util::leading_white_space_bytes(line.substr(i));
}

// One line as the tree is read from it: a wrapped property line has its
// continuation lines appended. The text is trimmed; the key is what
// property_key finds in it.
struct LogicalLine {
  std::uint64_t number = 0;
  std::string_view text;
  std::size_t indent = 0;
  std::optional<std::string_view> key;
};

// The logical lines of a text, one at a time as the reading asks for them:
// a big plan is read in one pass and no list of its lines is made.
class LogicalLineReader {
 public:
  explicit LogicalLineReader(std::string_view text) : text_(text) {}

  // Puts the next line that is not blank in `out`; false at the end of the text.
  bool next(LogicalLine& out) {
    // The lines are read into members, in place: a line handed about by
    // value on every step costs more than the reading of it.
    Physical& line = current_;
    while (true) {
      if (has_ahead_) {
        std::swap(line, ahead_);
        has_ahead_ = false;
      } else if (!read_physical(line)) {
        return false;
      }
      if (!line.text.empty()) break;
    }
    out.number = line.number;
    out.text = line.text;
    out.indent = line.indent;
    out.key = line.key;
    if (!line.key) return true;
    std::string* joined = nullptr;
    while (read_physical(ahead_)) {
      if (!is_continuation(ahead_, line.indent)) {
        has_ahead_ = true;
        break;
      }
      // The first line keeps what trails it, as the two lines read when
      // put back together.
      if (joined == nullptr) joined = &joined_.emplace_back(line.raw.substr(line.indent));
      *joined += ' ';
      *joined += ahead_.text;
    }
    if (joined != nullptr) {
      out.text = *joined;
      out.key = property_key(out.text);
    }
    return true;
  }

 private:
  struct Physical {
    std::uint64_t number = 0;
    std::string_view raw;
    std::string_view text;  // trimmed
    std::size_t indent = 0;
    std::optional<std::string_view> key;
  };

  // Reads the next line into `line` as util::split_lines cuts it: at "\n",
  // one "\r" before it dropped, no empty line after a final line feed. False
  // at the end of the text.
  bool read_physical(Physical& line) {
    if (pos_ >= text_.size()) return false;
    if (pos_ >= let_go_at_) {
      // A large plan read from a mapped file gives up the pages it has read,
      // a margin behind the line at hand, so that the file and the plan
      // made from it are not held whole at once.
      util::let_mapped_pages_go_before(text_.data() + pos_ - KEPT_BEHIND);
      let_go_at_ = pos_ + LET_GO_EVERY;
    }
    std::size_t end = text_.find('\n', pos_);
    const bool last = end == std::string_view::npos;
    if (last) end = text_.size();
    std::string_view raw = text_.substr(pos_, end - pos_);
    if (!last && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos_ = end + 1;
    line.number = ++number_;
    line.raw = raw;
    line.indent = indent_of(raw);
    line.text = util::trim_end(raw.substr(line.indent));
    if (line.text.empty()) {
      line.key.reset();
    } else {
      line.key = property_key(line.text);
    }
    return true;
  }

  // A line that goes on the keyed line above it: indented further, with no
  // key of its own and nothing else it could be.
  static bool is_continuation(const Physical& line, std::size_t kept_indent) {
    return !line.text.empty() && line.indent > kept_indent && !line.key &&
           !is_node_header(line.text) && !is_subplan_line(line.text);
  }

  static constexpr std::size_t KEPT_BEHIND = std::size_t{1} << 20;
  static constexpr std::size_t LET_GO_EVERY = std::size_t{4} << 20;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t let_go_at_ = KEPT_BEHIND + LET_GO_EVERY;
  std::uint64_t number_ = 0;
  Physical current_;
  Physical ahead_;
  bool has_ahead_ = false;
  // The joined lines: a deque, so that the texts given out stay where they are.
  std::deque<std::string> joined_;
};

// How many lines begin with an arrow after their indentation, each a node:
// counted first so that the nodes are placed once.
std::size_t count_arrow_lines(std::string_view text) {
  constexpr std::uint64_t SPACES = 0x2020202020202020;
  auto spaces_before = [&](std::size_t end) {
    std::uint64_t word = 0;
    return end >= 8 && (std::memcpy(&word, text.data() + end - 8, 8), word == SPACES);
  };
  std::size_t count = 0;
  for (std::size_t at = text.find("->"); at != std::string_view::npos;
       at = text.find("->", at + 2)) {
    // The indentation is stepped over eight spaces at a time where it can be.
    std::size_t before = at;
    while (true) {
      while (spaces_before(before)) before -= 8;
      if (before == 0 || (text[before - 1] != ' ' && text[before - 1] != '\t')) break;
      --before;
    }
    if (before == 0 || text[before - 1] == '\n') ++count;
  }
  return count;
}

constexpr std::size_t NO_WORKER = SIZE_MAX;

struct OpenNode {
  std::size_t indent = 0;
  model::NodeId id = 0;
  std::size_t worker_indent = NO_WORKER;  // indent of the node's latest "Worker N:" line
  // Whether a child was made the outer one: children come only to open
  // nodes, so this stands for a look over all of them.
  bool has_outer_child = false;
};

bool is_worker_key(std::string_view key) {
  if (!key.starts_with("Worker ") || key.size() == 7) return false;
  return std::all_of(key.begin() + 7, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A property line for the innermost open node. The lines indented under one
// of its "Worker N:" lines give that worker's own figures: read as the node's
// they would replace its totals, so they are kept aside as they are.
void apply_to_node(OpenNode& open, model::PlanNode& node, const LogicalLine& line) {
  if (open.worker_indent != NO_WORKER && line.indent > open.worker_indent) {
    keep_unkeyed_line(node, line.text);
    return;
  }
  open.worker_indent = line.key && is_worker_key(*line.key) ? line.indent : NO_WORKER;
  apply_property_line(node, line.text, line.key);
}

// The place of a child that no CTE, InitPlan or SubPlan line announced.
// Those announced ones are printed first and take no slot: the first
// ordinary child is the outer one.
model::Relationship ordinary_child_relationship(const model::PlanNode& parent, bool has_outer) {
  using model::NodeKind;
  using model::RelationshipKind;
  switch (parent.kind) {
    case NodeKind::append:
    case NodeKind::merge_append:
    case NodeKind::custom_scan:
      return {RelationshipKind::member};
    case NodeKind::subquery_scan:
      return {RelationshipKind::subquery};
    default:
      break;
  }
  if (parent.raw_type == "BitmapAnd" || parent.raw_type == "BitmapOr") {
    return {RelationshipKind::member};
  }
  return {has_outer ? RelationshipKind::inner : RelationshipKind::outer};
}

// What a terminal or a copy can leave in front of a line: control characters
// and the escape sequences that set its colours ("ESC[0m").
std::string_view without_leading_controls(std::string_view t) {
  std::size_t at = 0;
  while (at < t.size()) {
    const auto c = static_cast<unsigned char>(t[at]);
    if (c == 0x1B && at + 1 < t.size() && t[at + 1] == '[') {
      at += 2;
      while (at < t.size() && t[at] >= 0x20 && t[at] <= 0x3F) ++at;
      if (at < t.size() && t[at] >= 0x40 && t[at] <= 0x7E) ++at;
    } else if (c < 0x20 || c == 0x7F || c == ' ') {
      ++at;
    } else {
      break;
    }
  }
  return util::trim_start(t.substr(at));
}

// Whether a line shows the figures of a node header: its cost or actual
// part, or what is left of one whose start was cut off ("00 rows=1 width=4)").
bool holds_node_figures(std::string_view t) {
  for (const std::string_view part : {"(cost=", "(actual ", "(never executed)"}) {
    if (t.find(part) != std::string_view::npos) return true;
  }
  constexpr auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = t.find("rows="); at != std::string_view::npos;
       at = t.find("rows=", at + 1)) {
    Cursor cursor{t, at + 5};
    if (!cursor.take_figure()) continue;
    const std::size_t after_rows = cursor.pos;
    if (cursor.take(" width=") && cursor.take_run(is_digit) && cursor.take(")")) return true;
    cursor.pos = after_rows;
    if (cursor.take(" loops=") && cursor.take_figure() && cursor.take(")")) return true;
  }
  return false;
}

// A line above the tree that holds a node's figures but no node type that
// can be read: the plan's first node, damaged (cut short, quoted, a control
// character in front), or of a type no server prints.
model::PlanInputError unreadable_first_node_at(std::uint64_t line) {
  return model::PlanInputError::AtLine(
      line,
      "this line holds the figures of a plan node, but what stands before them is no node type "
      "trob knows (a line cut short, a stray character in front of it), so the plan's first node "
      "cannot be read; paste the plan again from the start of its first line, as EXPLAIN printed "
      "it");
}

model::PlanInputError second_plan_at(std::uint64_t line) {
  return model::PlanInputError::AtLine(
      line, "a second plan begins here; trob reads one plan at a time, so paste each on its own");
}

// A line that is neither a node, a property nor a summary line, with more of
// the tree after it: what a terminal or an editor leaves of long lines it
// wrapped, which no reading can put back together for certain.
model::PlanInputError broken_tree_at(std::uint64_t line) {
  return model::PlanInputError::AtLine(
      line,
      "this line is not part of the plan, yet more of the plan's tree follows it; long lines seem "
      "to have been wrapped by a terminal or an editor: save the plan to a file (psql's \\o FILE, "
      "or psql -o FILE) and give trob that file");
}

model::PlanInputError beginning_missing_at(std::uint64_t line) {
  return model::PlanInputError::AtLine(
      line,
      "the plan's beginning seems to be missing: this line belongs to a node whose own lines are "
      "not there; copy the plan from its first line");
}

}  // namespace

std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Decoded d = util::decode_utf8(text, pos);
    if (util::is_white_space(d.scalar)) return {text.substr(0, pos), text.substr(pos)};
    pos += d.length;
  }
  return {text, std::string_view()};
}

std::optional<NodeHeader> parse_node_header(std::string_view line) {
  if (line.starts_with("->")) line = util::trim_start(line.substr(2));
  const auto node_type = model::classify_node_header(line);
  if (!node_type) return std::nullopt;
  const std::size_t type_end =
      static_cast<std::size_t>(node_type->data() - line.data()) + node_type->size();
  const std::string_view rest = line.substr(type_end);

  NodeHeader header;
  header.node_type = *node_type;

  if (const auto cost = first_part(rest, "(cost=", cost_part_at)) {
    header.startup_cost = read_figure(cost->cost.low);
    header.total_cost = read_figure(cost->cost.high);
    header.rows = read_figure(cost->rows);
    header.width = util::parse_u64(cost->width);
  }

  if (rest.find("(never executed)") != std::string_view::npos) {
    header.actual = model::Actual{std::nullopt, std::nullopt, 0, 0, true};
  } else if (const auto actual = first_part(rest, "(actual ", actual_part_at)) {
    model::Actual a;
    if (actual->time) {
      a.startup_ms = read_figure(actual->time->low);
      a.total_ms = read_figure(actual->time->high);
    }
    a.rows = read_figure(actual->rows).value_or(0);
    a.loops = read_figure(actual->loops).value_or(1);
    header.actual = a;
  }

  header.detail = util::trim(rest.substr(0, detail_end(rest)));
  return header;
}

std::optional<std::pair<model::Relationship, std::string>> parse_subplan_header(
    std::string_view line) {
  using model::RelationshipKind;
  // A CTE is an InitPlan named "CTE name", as the structured forms say.
  if (line.starts_with("InitPlan ") || line.starts_with("CTE ") || line == "InitPlan") {
    return std::pair{model::Relationship{RelationshipKind::init_plan}, std::string(line)};
  }
  if (line.starts_with("SubPlan ") || line == "SubPlan") {
    return std::pair{model::Relationship{RelationshipKind::sub_plan}, std::string(line)};
  }
  return std::nullopt;
}

std::optional<model::Target> read_node_target(std::string_view detail, model::NodeKind kind) {
  if (detail.empty() || kind == model::NodeKind::set_op) return std::nullopt;
  model::Target target;
  std::size_t pos = 0;
  // A custom scan names its provider in parentheses before its relation.
  if (kind == model::NodeKind::custom_scan && detail.starts_with('(')) {
    const std::size_t close = detail.find(')');
    if (close != std::string_view::npos) pos = skip_white_space(detail, close + 1);
  }
  if (detail.substr(pos).starts_with("using ")) {
    pos += 6;
    target.index = next_identifier(detail, pos);
    pos = skip_white_space(detail, pos);
  }
  const bool on = detail.substr(pos).starts_with("on ");
  if (on) pos = skip_white_space(detail, pos + 3);
  if ((on || !target.index) && pos < detail.size()) {
    QualifiedName relation = read_qualified_name(detail, pos);
    target.schema = std::move(relation.schema);
    if (!relation.name.empty()) target.name = std::move(relation.name);
    target.alias = next_identifier(detail, pos);
  }
  if (kind == model::NodeKind::bitmap_index_scan && !target.index) {
    target.index = std::move(target.name);
    target.name.reset();
    target.schema.reset();
  } else if (kind == model::NodeKind::subquery_scan || kind == model::NodeKind::values_scan) {
    // These scan no named object: the one word after "on" is their alias.
    if (!target.alias) target.alias = std::move(target.name);
    target.name.reset();
  } else if (target.name && !target.alias) {
    // EXPLAIN leaves out an alias that equals the name.
    target.alias = target.name;
  }
  if (!target.schema && !target.name && !target.alias && !target.index) return std::nullopt;
  return target;
}

std::expected<model::Plan, model::PlanInputError> parse_text_plan(std::string_view text) {
  model::Plan plan;
  plan.source_format = model::SourceFormat::text;
  std::vector<model::PlanNode>& nodes = plan.nodes;
  util::reserve_preferring_huge_pages(nodes, count_arrow_lines(text) + 1);
  std::vector<OpenNode> open;
  std::optional<std::pair<model::Relationship, std::string>> pending;
  std::vector<SummaryLine> summary;
  bool in_summary = false;
  std::optional<std::uint64_t> first_property;
  // Where a first node drawn under an arrow stands: a subtree copied on its
  // own, unless the tree goes on to the left of it.
  std::optional<std::pair<std::uint64_t, std::size_t>> arrow_root;

  LogicalLineReader lines(text);
  LogicalLine line;
  while (lines.next(line)) {
    std::string_view t = line.text;
    const auto& key = line.key;
    if (in_summary) {
      if (!t.starts_with("->") && !(key && is_text_property_key(*key)) && parse_node_header(t)) {
        return std::unexpected(second_plan_at(line.number));
      }
      if (t.starts_with("->") && parse_node_header(t)) {
        return std::unexpected(broken_tree_at(summary.front().number));
      }
      summary.push_back({line.number, t});
      continue;
    }
    // What stands above the first node (the EXPLAIN statement itself, a
    // psql prompt, a column name, a note) is no part of the plan. A line that
    // could be the first node is never passed over: its child would be read
    // as the root, and the plan's costliest node lost without a word.
    // A property line ("Hash Cond: ...", "Sort Key: ...") is none, though
    // its first word may name a node type.
    if (nodes.empty() && ((key && is_text_property_key(*key)) || !parse_node_header(t))) {
      const std::string_view behind = without_leading_controls(t);
      if (behind.size() < t.size() && parse_node_header(behind)) {
        t = behind;
      } else if (holds_node_figures(t)) {
        return std::unexpected(unreadable_first_node_at(line.number));
      } else {
        if (!first_property && line.indent > 0 && key && is_text_property_key(*key)) {
          first_property = line.number;
        }
        continue;
      }
    }
    // A node's property lines above the first node are what is left of a
    // plan whose first lines were not copied: read from here it would be a
    // smaller plan than the one that ran.
    if (nodes.empty() && first_property) {
      return std::unexpected(beginning_missing_at(*first_property));
    }
    if (nodes.empty() && t.starts_with("->")) arrow_root = {line.number, line.indent};
    const std::size_t indent = line.indent;
    const bool under_top = !open.empty() && indent > open.back().indent;

    if (under_top) {
      model::PlanNode& top = nodes[open.back().id];
      if ((key && is_text_property_key(*key)) ||
          (top.kind == model::NodeKind::modify_table && is_modify_target_line(t))) {
        apply_to_node(open.back(), top, line);
        continue;
      }
    }

    if (const auto header = parse_node_header(t)) {
      // Only the root stands without an arrow at the left edge of a plan.
      // An arrow at or left of the root's column belongs to a root whose
      // first line was pasted further right than the rest; another header
      // there begins a second plan, which no reading of one plan can show.
      const bool arrow = t.starts_with("->");
      // A node beside or left of a first node drawn under an arrow shows
      // that the first had a parent, whose lines are not there.
      if (arrow_root && !nodes.empty() && indent <= arrow_root->second) {
        return std::unexpected(beginning_missing_at(arrow_root->first));
      }
      if (!open.empty() && open.front().indent >= indent && !arrow) {
        return std::unexpected(second_plan_at(line.number));
      }
      while (open.size() > 1 && open.back().indent >= indent) open.pop_back();
      if (open.size() >= MAX_NESTING_LEVELS) {
        return std::unexpected(model::PlanInputError::AtLine(
            line.number,
            fmt::format("the plan nests more than {} levels deep; no EXPLAIN plan is shaped "
                        "like this",
                        MAX_NESTING_LEVELS)));
      }
      const auto id = static_cast<model::NodeId>(nodes.size());
      model::PlanNode node = model::new_plan_node(id, header->node_type);
      node.estimate = {header->startup_cost, header->total_cost, header->rows, header->width};
      node.actual = header->actual;
      node.target = read_node_target(header->detail, node.kind);
      // "HashSetOp Except": the word after a set operation is its command.
      if (node.kind == model::NodeKind::set_op && !header->detail.empty()) {
        node.raw_type = fmt::format("{} {}", std::string_view(*node.raw_type), header->detail);
      }
      if (!open.empty()) node.parent = open.back().id;
      if (!node.parent) {
        // A subplan line above a top-level node cannot make it anything but a root.
        node.relationship = {model::RelationshipKind::root};
        pending.reset();
      } else if (pending) {
        node.relationship = std::move(pending->first);
        node.detail->rare->label = std::move(pending->second);
        pending.reset();
      } else {
        node.relationship =
            ordinary_child_relationship(nodes[*node.parent], open.back().has_outer_child);
        if (node.relationship.kind == model::RelationshipKind::outer) {
          open.back().has_outer_child = true;
        }
      }
      if (node.parent) nodes[*node.parent].children.push_back(id);
      nodes.push_back(std::move(node));
      open.push_back({indent, id, NO_WORKER, false});
      continue;
    }

    if (auto subplan = parse_subplan_header(t)) {
      // The label stands where the arrows of its parent's children do, so a
      // sibling that ended above it is closed here, not under the label's node.
      while (open.size() > 1 && open.back().indent >= indent) open.pop_back();
      pending = std::move(subplan);
      continue;
    }

    if (under_top) {
      apply_to_node(open.back(), nodes[open.back().id], line);
      continue;
    }

    summary.push_back({line.number, t});
    in_summary = true;
  }

  if (nodes.empty()) return std::unexpected(model::PlanInputError::Message("no plan nodes found"));

  Summary read = read_summary_lines(summary);
  plan.root = 0;
  plan.planning_time_ms = read.planning_time_ms;
  plan.execution_time_ms = read.execution_time_ms;
  plan.triggers = std::move(read.triggers);
  plan.jit = read.jit;
  plan.planning = std::move(read.planning);
  plan.serialization = std::move(read.serialization);
  plan.settings = std::move(read.settings);
  plan.extra = std::move(read.extra);
  return plan;
}

}  // namespace trob::parse_text
