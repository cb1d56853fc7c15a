#include "anonymize/anonymize.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "anonymize/frame.h"
#include "anonymize/literal_walk.h"
#include "anonymize/own_words.h"
#include "anonymize/server_log.h"
#include "anonymize/sql_text.h"
#include "anonymize/value_table.h"
#include "clean/plan_input.h"
#include "model/node_properties.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/value.h"
#include "pgquery/parse.h"
#include "pgquery/walk.h"
#include "util/huge_pages.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

using Replacements = decltype(PlaceholderMap::map);

struct ExpressionNames {
  std::vector<std::string> literals;
  std::vector<std::string> identifiers;
};

bool is_ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of a reference to another part of the plan at `pos` ("hashed
// SubPlan 2", "SubPlan 1", "InitPlan 3"), or 0.
std::size_t plan_reference_length(std::string_view text, std::size_t pos) {
  if (pos > 0 && is_ascii_word_byte(text[pos - 1])) return 0;
  std::size_t end = pos;
  if (text.substr(end).starts_with("hashed ")) end += 7;
  if (text.substr(end).starts_with("SubPlan ")) {
    end += 8;
  } else if (text.substr(end).starts_with("InitPlan ")) {
    end += 9;
  } else {
    return 0;
  }
  const std::size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits || (end < text.size() && is_ascii_word_byte(text[end]))) return 0;
  return end - pos;
}

// The server writes the result of a subplan inside an expression as a
// reference to it: "(hashed SubPlan 1)" for every NOT IN, "(SubPlan 2)" for a
// correlated EXISTS, "(alternatives: SubPlan 1 or hashed SubPlan 2)" where it
// chose at run time. Each stands where a value would, so it is read as a
// parameter, which is neither a constant nor a name; quoted text is left as
// it is.
std::string plan_references_as_parameters(std::string_view expression) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < expression.size()) {
    const char c = expression[pos];
    if (c == '\'' || c == '"') {
      const std::size_t close = expression.find(c, pos + 1);
      pos = close == std::string_view::npos ? expression.size() : close + 1;
      continue;
    }
    std::size_t length = plan_reference_length(expression, pos);
    const char* replacement = "$0";
    if (length == 0 && expression.substr(pos).starts_with("alternatives: ") &&
        (pos == 0 || !is_ascii_word_byte(expression[pos - 1]))) {
      length = 14;
      replacement = "";
    }
    if (length == 0) {
      ++pos;
      continue;
    }
    out.append(expression.substr(copied, pos - copied));
    out += replacement;
    pos += length;
    copied = pos;
  }
  out.append(expression.substr(copied));
  return out;
}

// Conditions read as a WHERE clause; output items as a select list; sort
// keys, which may end in NULLS FIRST or USING <, as an ORDER BY.
std::optional<pgquery::ParsedQuery> parse_expression(std::string_view expression) {
  const std::string readable = plan_references_as_parameters(expression);
  for (const char* wrapper : {"select 1 where {}", "select {}", "select 1 order by {}"}) {
    if (auto parsed = pgquery::parse_sql(fmt::format(fmt::runtime(wrapper), readable))) {
      return parsed;
    }
  }
  return std::nullopt;
}

void add_literal(std::vector<std::string>& literals, std::string value) {
  if (!value.empty()) literals.push_back(std::move(value));
}

// An expression no wrapper makes readable still gives up its literals and
// names, found by the lexer alone: what cannot be understood is masked, never
// passed through.
ExpressionNames read_expression(std::string_view expression) {
  ExpressionNames names;
  const auto parsed = parse_expression(expression);
  if (!parsed) {
    for (QuotedRun& run : scan_string_constants(expression)) {
      add_literal(names.literals, std::move(run.value));
    }
    names.identifiers = scan_names(expression);
    return names;
  }
  for (const auto& walked : pgquery::walk_parse_tree(parsed->result())) {
    if (const auto* constant = walked.get<pg_query::A_Const>()) {
      if (constant->has_sval()) add_literal(names.literals, constant->sval().sval());
    } else if (const auto* column = walked.get<pg_query::ColumnRef>()) {
      for (const pg_query::Node& field : column->fields()) {
        if (field.has_string()) names.identifiers.push_back(field.string().sval());
      }
    }
  }
  return names;
}

// What the tree walk of one shape of expression gives: each literal as the
// index of the expression's constant it is, or as a text the grammar made of
// a keyword (EXTRACT(year FROM t) holds "year"); and the names.
struct ExpressionShape {
  static constexpr std::size_t OWN_TEXT = SIZE_MAX;
  std::vector<std::pair<std::size_t, std::string>> literals;
  std::vector<std::string> identifiers;
};

// What the tree walk of one term of a chain gives, with the depth at which
// each literal and name stands: the walk of the whole chain is breadth
// first, so it meets the terms' literals depth by depth, and within one
// depth term after term.
struct TermShape {
  struct Literal {
    std::uint32_t depth = 0;
    std::size_t index = ExpressionShape::OWN_TEXT;
    std::string own;
  };
  std::vector<Literal> literals;
  std::vector<std::pair<std::uint32_t, std::string>> identifiers;
};

using ExpressionShapes =
    std::unordered_map<std::string, ExpressionShape, util::TextHash, std::equal_to<>>;

// Names in the order they first come, each once: a later copy could only
// come after the first in the longest-first order, which changes nothing.
class NameList {
 public:
  void add(std::string_view name) {
    if (seen_.find(name) != seen_.end()) return;
    seen_.emplace(name);
    list_.emplace_back(name);
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
  std::unordered_set<std::string, util::TextHash, std::equal_to<>> seen_;
};

// What one plan tells about the texts to replace, in the order the
// placeholders are handed out: expressions node by node, then the texts the
// readers kept aside, the query text and the triggers. The names are only
// gathered when they are to be replaced.
struct PlanTexts {
  PlanTexts(std::string_view input, WithIdentifiers identifiers)
      : values(input), with_names(identifiers == WithIdentifiers::yes) {}
  ValueTable values;
  bool with_names;
  NameList targets;
  NameList names;
  ExpressionShapes shapes;
  // The shapes of the terms of long chains, with their depths.
  std::unordered_map<std::string, TermShape, util::TextHash, std::equal_to<>> term_shapes;
  // Reused from one expression to the next.
  std::string shape_key;
  std::vector<QuotedRun> term_runs;
  std::string scratch;

  void add(const ExpressionNames& read) {
    for (const std::string& literal : read.literals) values.add(literal);
    if (!with_names) return;
    for (const std::string& name : read.identifiers) names.add(name);
  }
};

// Whether the expression's constants can be swapped for others without
// changing its tree: plain '...' constants only, each closed, and no line
// break that could join two of them into one.
bool has_plain_constants(std::string_view expression, const std::vector<QuotedRun>& runs) {
  for (const char c : {'\n', '\0', '\x01'}) {
    if (expression.find(c) != std::string_view::npos) return false;
  }
  return std::all_of(runs.begin(), runs.end(), [&](const QuotedRun& run) {
    return expression[run.begin] == '\'' && run.end > run.begin + 1 &&
           closing_quote(expression, run.begin, false) == run.end - 1;
  });
}

// What a plain constant stands for: its text, but for a doubled quote.
std::string_view plain_constant_value(std::string_view expression, const QuotedRun& run,
                                      std::string& scratch) {
  const std::string_view quoted = expression.substr(run.begin, run.end - run.begin);
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (body.find('\'') == std::string_view::npos) return body;
  scratch = quoted_value(quoted, false);
  return scratch;
}

// How long an expression must be before it is read term by term where it
// can be (below): the parse tree of one expression costs a few kilobytes per
// constant, and a filter of a few hundred thousand terms would need gigabytes
// where its terms, most of a few shapes, need one small tree each.
constexpr std::size_t LONG_EXPRESSION_BYTES = std::size_t{64} << 10;

// The terms of an expression that is one chain of whole parenthesized terms
// joined by one operator, as the server prints a long AND or OR:
// "((a = 'x'::text) OR (a = 'y'::text) OR ...)". Absent for any other shape,
// and where the first term is a chain of the same operator itself, which the
// grammar would merge into the outer chain. `runs` are the expression's
// string constants.
std::optional<std::vector<std::string_view>> chain_terms(std::string_view expression,
                                                         const std::vector<QuotedRun>& runs) {
  if (expression.size() < 2 || expression.front() != '(' || expression.back() != ')') {
    return std::nullopt;
  }
  std::vector<std::string_view> terms;
  std::string_view op;
  std::size_t next_run = 0;
  std::size_t depth = 0;
  std::size_t term_start = 0;
  bool term_expected = true;
  for (std::size_t pos = 0; pos < expression.size();) {
    const char c = expression[pos];
    if (next_run < runs.size() && runs[next_run].begin == pos) {
      if (depth < 2) return std::nullopt;
      pos = runs[next_run++].end;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t close = expression.find(c, pos + 1);
      if (depth < 2 || c == '\'' || close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
      continue;
    }
    if (c == '(') {
      if (++depth == 2) {
        if (!term_expected) return std::nullopt;
        term_start = pos;
        term_expected = false;
      }
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (--depth == 1) {
        terms.push_back(expression.substr(term_start, pos + 1 - term_start));
      } else if (depth == 0 && pos + 1 != expression.size()) {
        return std::nullopt;
      }
    } else if (depth == 1) {
      const std::string_view rest = expression.substr(pos);
      const std::string_view sep = rest.starts_with(" OR ")    ? " OR "
                                   : rest.starts_with(" AND ") ? " AND "
                                                               : "";
      if (sep.empty() || term_expected || (!op.empty() && op != sep)) return std::nullopt;
      op = sep;
      term_expected = true;
      pos += sep.size();
      continue;
    } else if (depth == 0) {
      return std::nullopt;
    }
    ++pos;
  }
  if (depth != 0 || term_expected || terms.size() < 2) return std::nullopt;
  if (terms.front().find(op) != std::string_view::npos) return std::nullopt;
  return terms;
}

// The shape of a term with its constants numbered, as a condition; absent
// when it does not read as one.
std::optional<TermShape> read_term_shape(std::string_view numbered, std::size_t constants) {
  const auto parsed =
      pgquery::parse_sql(fmt::format("select 1 where {}", plan_references_as_parameters(numbered)));
  if (!parsed) return std::nullopt;
  TermShape shape;
  for (const auto& walked : pgquery::walk_parse_tree(parsed->result())) {
    if (const auto* constant = walked.get<pg_query::A_Const>()) {
      if (!constant->has_sval() || constant->sval().sval().empty()) continue;
      const std::string& literal = constant->sval().sval();
      std::size_t index = ExpressionShape::OWN_TEXT;
      if (literal.size() > 1 && literal[0] == '#' &&
          literal.find_first_not_of("0123456789", 1) == std::string::npos) {
        std::from_chars(literal.data() + 1, literal.data() + literal.size(), index);
      }
      if (index < constants) {
        shape.literals.push_back({walked.depth, index, {}});
      } else {
        shape.literals.push_back({walked.depth, ExpressionShape::OWN_TEXT, literal});
      }
    } else if (const auto* column = walked.get<pg_query::ColumnRef>()) {
      for (const pg_query::Node& field : column->fields()) {
        if (field.has_string()) shape.identifiers.emplace_back(walked.depth, field.string().sval());
      }
    }
  }
  return shape;
}

// `key` becomes the text with every constant a \x01, which all texts of one
// shape share; `numbered`, where given, gets the text with its constants
// numbered '#0', '#1', ... in place.
void number_constants(std::string_view text, const std::vector<QuotedRun>& runs, std::string& key,
                      std::string* numbered = nullptr) {
  key.clear();
  std::size_t copied = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    key.append(text.substr(copied, runs[i].begin - copied));
    key += '\x01';
    if (numbered != nullptr) {
      numbered->append(text.substr(copied, runs[i].begin - copied));
      fmt::format_to(std::back_inserter(*numbered), "'#{}'", i);
    }
    copied = runs[i].end;
  }
  key.append(text.substr(copied));
  if (numbered != nullptr) numbered->append(text.substr(copied));
}

// Reads a long chain term by term, each shape of term parsed once, and adds
// its literals and names in the order the walk of the whole chain would meet
// them. False, with nothing added, where a term does not read as a condition.
bool read_chain(std::string_view expression, const std::vector<QuotedRun>& runs,
                const std::vector<std::string_view>& terms, PlanTexts& texts) {
  struct Met {
    std::uint32_t depth;
    std::string_view text;
  };
  std::vector<Met> literals;
  std::vector<Met> names;
  // Values with a doubled quote, made anew; the others stand in the input.
  std::deque<std::string> made;
  std::size_t run = 0;
  for (const std::string_view term : terms) {
    const std::size_t offset = static_cast<std::size_t>(term.data() - expression.data());
    const std::size_t first = run;
    while (run < runs.size() && runs[run].begin < offset + term.size()) ++run;
    // The term's runs, at offsets into the term.
    std::vector<QuotedRun>& local = texts.term_runs;
    local.clear();
    for (std::size_t i = first; i < run; ++i) {
      local.push_back({runs[i].begin - offset, runs[i].end - offset, {}});
    }
    number_constants(term, local, texts.shape_key);
    auto shape = texts.term_shapes.find(texts.shape_key);
    if (shape == texts.term_shapes.end()) {
      std::string numbered;
      std::string key;
      number_constants(term, local, key, &numbered);
      auto read = read_term_shape(numbered, local.size());
      if (!read) return false;
      shape = texts.term_shapes.emplace(std::move(key), std::move(*read)).first;
    }
    for (const auto& literal : shape->second.literals) {
      if (literal.index == ExpressionShape::OWN_TEXT) {
        literals.push_back({literal.depth, literal.own});
      } else {
        const std::string_view value =
            plain_constant_value(term, local[literal.index], texts.scratch);
        literals.push_back({literal.depth, value.data() == texts.scratch.data()
                                               ? std::string_view(made.emplace_back(value))
                                               : value});
      }
    }
    if (texts.with_names) {
      for (const auto& [depth, name] : shape->second.identifiers) names.push_back({depth, name});
    }
  }
  const auto by_depth = [](const Met& a, const Met& b) { return a.depth < b.depth; };
  std::stable_sort(literals.begin(), literals.end(), by_depth);
  std::stable_sort(names.begin(), names.end(), by_depth);
  for (const Met& literal : literals) texts.values.add(literal.text);
  for (const Met& name : names) texts.names.add(name.text);
  return true;
}

// Expressions that differ only in their constants parse alike: every
// partition prints one filter with other values, a long IN list becomes ORs
// of one shape. The first of a shape is read with its constants numbered
// ('#0', '#1', ...), which tells for all the others which constant the walk
// meets when, and which names they hold, without parsing each. An
// expression that must be parsed on its own is parsed once if it is in
// `parsed`, which holds views that outlive it: a repeat could only add texts
// that already came earlier, which changes no placeholder.
void read_expression(std::string_view expression, PlanTexts& texts,
                     std::unordered_set<std::string_view>* parsed = nullptr) {
  const std::vector<QuotedRun> runs = scan_string_constants(expression, RunValues::none);
  if (runs.empty() || !has_plain_constants(expression, runs)) {
    if (!parsed || parsed->insert(expression).second) texts.add(read_expression(expression));
    return;
  }
  if (expression.size() >= LONG_EXPRESSION_BYTES) {
    const auto terms = chain_terms(expression, runs);
    if (terms && read_chain(expression, runs, *terms, texts)) return;
  }
  std::string& key = texts.shape_key;
  number_constants(expression, runs, key);
  auto shape = texts.shapes.find(key);
  if (shape == texts.shapes.end()) {
    std::string numbered;
    std::string ignored;
    number_constants(expression, runs, ignored, &numbered);
    ExpressionNames read = read_expression(numbered);
    ExpressionShape read_shape;
    for (std::string& literal : read.literals) {
      std::size_t index = ExpressionShape::OWN_TEXT;
      if (literal.size() > 1 && literal[0] == '#' &&
          literal.find_first_not_of("0123456789", 1) == std::string::npos) {
        std::from_chars(literal.data() + 1, literal.data() + literal.size(), index);
      }
      if (index < runs.size()) {
        literal.clear();
      } else {
        index = ExpressionShape::OWN_TEXT;
      }
      read_shape.literals.emplace_back(index, std::move(literal));
    }
    read_shape.identifiers = std::move(read.identifiers);
    shape = texts.shapes.emplace(key, std::move(read_shape)).first;
  }
  for (const auto& [index, own] : shape->second.literals) {
    texts.values.add(index == ExpressionShape::OWN_TEXT
                         ? std::string_view(own)
                         : plain_constant_value(expression, runs[index], texts.scratch));
  }
  if (!texts.with_names) return;
  for (const std::string& name : shape->second.identifiers) texts.names.add(name);
}

// The names a query text holds: its relations, aliases and columns; its
// literals all, found by the lexer, since a query's constants need not be
// conditions the plan kept.
ExpressionNames read_query(std::string_view query) {
  ExpressionNames names;
  for (QuotedRun& run : scan_string_constants(query)) {
    add_literal(names.literals, std::move(run.value));
  }
  const auto parsed = pgquery::parse_sql(query);
  if (!parsed) {
    names.identifiers = scan_names(query);
    return names;
  }
  for (const auto& walked : pgquery::walk_parse_tree(parsed->result())) {
    if (const auto* column = walked.get<pg_query::ColumnRef>()) {
      for (const pg_query::Node& field : column->fields()) {
        if (field.has_string()) names.identifiers.push_back(field.string().sval());
      }
    } else if (const auto* relation = walked.get<pg_query::RangeVar>()) {
      for (const std::string* name :
           {&relation->catalogname(), &relation->schemaname(), &relation->relname()}) {
        if (!name->empty()) names.identifiers.push_back(*name);
      }
    } else if (const auto* alias = walked.get<pg_query::Alias>()) {
      names.identifiers.push_back(alias->aliasname());
      for (const pg_query::Node& column : alias->colnames()) {
        if (column.has_string()) names.identifiers.push_back(column.string().sval());
      }
    } else if (const auto* cte = walked.get<pg_query::CommonTableExpr>()) {
      names.identifiers.push_back(cte->ctename());
    } else if (const auto* target = walked.get<pg_query::ResTarget>()) {
      if (!target->name().empty()) names.identifiers.push_back(target->name());
    }
  }
  return names;
}

// Keys the plan readers keep aside whose values are expressions: an ordering
// operator ("Order By: (location <-> '(52.52,13.405)'::point)"), function
// calls, conflict filters and the keys of hashed grouping sets.
bool holds_expression(std::string_view key) {
  const model::NodeProperty* p = model::find_property(key);
  return p != nullptr && p->expression;
}

// Their keys in either form, each once: the lines of a text plan that the
// reader keeps only the last of under one node are read from the text too.
constexpr std::size_t count_expression_keys() {
  std::size_t n = 0;
  for (const model::NodeProperty& p : model::NODE_PROPERTIES) {
    if (!p.expression) continue;
    n += p.text_key.empty() ? 0 : 1;
    n += p.structured_key.empty() || p.structured_key == p.text_key ? 0 : 1;
  }
  return n;
}
constexpr auto EXPRESSION_KEYS = [] {
  std::array<std::string_view, count_expression_keys()> keys{};
  std::size_t at = 0;
  for (const model::NodeProperty& p : model::NODE_PROPERTIES) {
    if (!p.expression) continue;
    if (!p.text_key.empty()) keys[at++] = p.text_key;
    if (!p.structured_key.empty() && p.structured_key != p.text_key) keys[at++] = p.structured_key;
  }
  return keys;
}();

void add_name_parts(NameList& names, std::string_view name);

// Keys of a plan node in the structured forms, as they stand in a plan that
// a node holds inside its own (a Citus task's remote plan): the names of its
// target, and expressions alone or in lists.
bool names_target(std::string_view key) {
  const model::NodeProperty* p = model::find_structured_property(key);
  return p != nullptr && p->place == model::PropertyPlace::target && !p->own_words;
}

bool holds_node_expression(std::string_view key) {
  const model::NodeProperty* p = model::find_structured_property(key);
  return p != nullptr && (p->kind == model::PropertyKind::condition ||
                          p->kind == model::PropertyKind::key_list || p->expression);
}

void read_side_text(std::string_view key, std::string_view value, PlanTexts& texts);

// A value the readers kept aside as JSON text (an object or list under a key
// they do not read) can hold a whole plan: its names and expressions are
// read as the node's own are, and every other string as a side text.
void read_nested_document(std::string_view json, PlanTexts& texts) {
  const auto document = parse_structured::parse_json_value(json);
  if (!document) {
    for (const QuotedRun& run : scan_string_constants(json)) texts.values.add(run.value);
    return;
  }
  std::vector<std::pair<std::string_view, const parse_structured::Value*>> stack = {
      {"", &*document}};
  while (!stack.empty()) {
    const auto [key, value] = stack.back();
    stack.pop_back();
    if (value->is_object()) {
      for (const parse_structured::Member& member : value->as_object()) {
        stack.emplace_back(member.key, &member.value);
      }
    } else if (value->is_array()) {
      for (const parse_structured::Value& item : value->as_array()) stack.emplace_back(key, &item);
    } else if (value->is_text()) {
      const std::string& text = value->as_text();
      if (names_target(key)) {
        if (texts.with_names) add_name_parts(texts.targets, text);
      } else if (holds_node_expression(key)) {
        read_expression(text, texts);
      } else {
        read_side_text(key, text, texts);
      }
    }
  }
}

// A text kept aside may be anything; its literals still count.
void read_side_text(std::string_view key, std::string_view value, PlanTexts& texts) {
  // The structured readers keep a list of grouping sets as JSON text.
  if (key == "Grouping Sets") {
    for (const std::string& item : json_string_values(value))
      read_side_text("Hash Key", item, texts);
    return;
  }
  if (holds_expression(key)) {
    read_expression(value, texts);
    return;
  }
  // The statement a foreign scan sends (postgres_fdw's "Remote SQL") names
  // the remote tables and columns.
  if (key == "Remote SQL") {
    texts.add(read_query(value));
    return;
  }
  const std::string_view trimmed = util::trim_start(value);
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    read_nested_document(value, texts);
    return;
  }
  for (const QuotedRun& run : scan_string_constants(value)) texts.values.add(run.value);
}

// The schemas a search_path setting names ("\"$user\", public, hr"): the
// "$user" that stands for the role is none.
void add_search_path(NameList& names, std::string_view value) {
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view part = util::trim(value.substr(start, comma - start));
    if (!part.empty() && part != "\"$user\"" && part != "$user") add_name_parts(names, part);
    start = comma + 1;
  }
}

// Where a text plan's expressions stand in the text it was read from. The
// reader keeps each one as a copy of its line (or of its part of a list), so
// most are found again a little after those of the node before: a view of
// the text outlives the plan, and a node whose texts are all found so can go
// at once. An expression that is not found within reach (a frame cut it, a
// line went on over the next) is read from the plan as it is.
class InputPlaces {
 public:
  explicit InputPlaces(std::string_view input) : input_(input) {}

  // The next node's lines come after everything found so far.
  void next_node() { node_from_ = found_end_; }

  // The same bytes in the input, looked for from the node's first line, or
  // right after the text found before it (the items of a list); absent when
  // they are not within reach.
  std::optional<std::string_view> find(std::string_view expression, bool follows_previous) {
    if (follows_previous) {
      if (auto found = find_from(expression, previous_end_, LIST_GAP)) return found;
    }
    return find_from(expression, node_from_, NODE_REACH);
  }

 private:
  // A list's items are two bytes apart (", "); a node prints a few lines of
  // figures before its conditions.
  static constexpr std::size_t LIST_GAP = 8;
  static constexpr std::size_t NODE_REACH = 4096;
  static constexpr std::size_t GIVE_UP_MISSES = 256;

  std::optional<std::string_view> find_from(std::string_view expression, std::size_t from,
                                            std::size_t reach) {
    // A text that is mostly not found (a framed paste wraps its long lines)
    // is not searched on: the plan's copies serve as they always did.
    if (from > input_.size() || missed_ > found_ + GIVE_UP_MISSES) return std::nullopt;
    const std::string_view area = input_.substr(from, expression.size() + reach);
    // memmem is linear, where a plain search can take the product of the
    // lengths on repetitive text.
    const void* at = memmem(area.data(), area.size(), expression.data(), expression.size());
    if (at == nullptr || expression.empty()) {
      ++missed_;
      return std::nullopt;
    }
    ++found_;
    const auto begin = static_cast<std::size_t>(static_cast<const char*>(at) - input_.data());
    previous_end_ = begin + expression.size();
    found_end_ = std::max(found_end_, previous_end_);
    return input_.substr(begin, expression.size());
  }

  std::string_view input_;
  std::size_t node_from_ = 0;
  std::size_t found_end_ = 0;
  std::size_t previous_end_ = 0;
  std::size_t found_ = 0;
  std::size_t missed_ = 0;
};

// The expression texts of the plan, node by node. A text that repeats (every
// partition of a scan prints the same filter) is parsed once. With `owned`
// (the plan itself, which the caller gives up), each node's part of it is let
// go once it has been read and nothing read from it points into it: the
// texts gathered take the room the plan gives back, instead of adding to it.
void read_plan(std::string_view text, const model::Plan& plan, PlanTexts& texts,
               model::Plan* owned = nullptr) {
  std::unordered_set<std::string_view> parsed;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const model::PlanNode& node = plan.nodes[i];
    if (node.target && texts.with_names) {
      const model::Target& target = *node.target;
      for (const std::optional<std::string_view> name :
           {target.name.view(), target.alias.view(), target.index.view(), target.schema.view()}) {
        if (name) add_name_parts(texts.targets, *name);
      }
    }
    if (owned) owned->nodes[i].target.reset();
  }
  std::optional<InputPlaces> places;
  if (plan.source_format == model::SourceFormat::text) places.emplace(text);
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const model::PlanNode& node = plan.nodes[i];
    if (!node.detail.made()) continue;
    if (places) places->next_node();
    bool all_found = places.has_value();
    auto add = [&](std::string_view expression, bool follows_previous) {
      std::optional<std::string_view> found;
      if (places) found = places->find(expression, follows_previous);
      if (!found) all_found = false;
      read_expression(found.value_or(expression), texts, &parsed);
    };
    const model::NodeDetail& detail = *node.detail;
    const model::RareDetail& rare = *detail.rare;
    for (const auto field : model::CONDITION_FIELDS) {
      if (const auto& condition = field.of(detail, rare)) add(*condition, false);
    }
    for (const auto field : model::KEY_LIST_FIELDS) {
      bool follows_previous = false;
      for (const std::string& item : *(field.of(detail, rare))) {
        add(item, follows_previous);
        follows_previous = true;
      }
    }
    // What `parsed` and the values keep of a node found in the input are
    // views of the input.
    if (owned && all_found) owned->nodes[i].detail = {};
  }
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    for (const auto& [key, value] : plan.nodes[i].extra) read_side_text(key, value, texts);
    if (owned) owned->nodes[i].extra = {};
  }
  for (const auto& [key, value] : plan.extra) read_side_text(key, value, texts);
  // A key that repeats under one node ("Hash Key" once per grouping set)
  // keeps only its last value in the node.
  if (plan.source_format == model::SourceFormat::text) {
    for (const TextProperty& property : text_properties(text, EXPRESSION_KEYS)) {
      read_side_text(property.key, property.value, texts);
    }
  }
  if (plan.query_text) texts.add(read_query(*plan.query_text));
  if (!texts.with_names) return;
  if (const auto path = plan.settings.find("search_path"); path != plan.settings.end()) {
    add_search_path(texts.names, path->second);
  }
  for (const model::Trigger& trigger : plan.triggers) {
    std::string_view name = trigger.name;
    if (name.starts_with("for constraint ")) name.remove_prefix(15);
    add_name_parts(texts.names, name);
    if (trigger.relation) add_name_parts(texts.names, *trigger.relation);
  }
}

// The structured forms name a trigger's constraint under a key of its own,
// which the readers pass over.
void read_constraint_names(std::string_view text, std::vector<std::string>& names) {
  for (const std::string_view key :
       {std::string_view("\"Constraint Name\": \""), std::string_view("Constraint Name: \""),
        std::string_view("<Constraint-Name>")}) {
    for (std::size_t at = text.find(key); at != std::string_view::npos;
         at = text.find(key, at + key.size())) {
      const std::size_t begin = at + key.size();
      const std::size_t end = text.find_first_of("\"<\n", begin);
      if (end != std::string_view::npos) names.emplace_back(text.substr(begin, end - begin));
    }
  }
}

// Longest first, so that a text contained in a longer one comes after it;
// equal lengths keep their order, and a repeat keeps its first place.
std::vector<std::string> distinct_longest_first(std::vector<std::string> texts) {
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (std::string& text : texts) {
    if (seen.insert(text).second) distinct.push_back(std::move(text));
  }
  return distinct;
}

bool is_word_char(char32_t c) { return c == U'_' || util::is_alphanumeric(c); }

// A name that can be found again as a word of its own.
bool is_replaceable_name(std::string_view name) {
  // A name that begins with a digit ("2024", a quoted identifier) stands
  // alone wherever the same number does, and figures are never touched.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const util::Decoded decoded = util::decode_utf8(name, pos);
    if (!is_word_char(decoded.scalar)) return false;
    pos += decoded.length;
  }
  return true;
}

// A text plan writes its figures as key=value ("rows=10", "hit=18"), some
// behind a label ("actual time=0.1..0.2", "temp read=4"). A column that
// shares the name of such a key or label must not rename it, or the
// rewritten plan no longer reads.
bool is_figure_key(std::string_view word, std::string_view after) {
  static constexpr std::array<std::string_view, 28> KEYS = {
      "allocated", "bytes", "calls",   "capacity", "cost",     "deleted", "dirtied",
      "exact",     "fpi",   "full",    "hit",      "inserted", "keys",    "lookups",
      "loops",     "lossy", "output",  "percent",  "read",     "records", "rows",
      "skipped",   "time",  "updated", "used",     "width",    "write",   "written"};
  return std::find(KEYS.begin(), KEYS.end(), word) != KEYS.end() && after.size() >= 2 &&
         after[0] == '=' && after[1] >= '0' && after[1] <= '9';
}

std::string_view leading_lower_word(std::string_view text) {
  return text.substr(0,
                     std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), text.size()));
}

bool is_figure_word(std::string_view text, std::size_t begin, std::size_t end) {
  static constexpr std::array<std::string_view, 7> LABELS = {"actual", "buffers", "distinct", "hit",
                                                             "local",  "shared",  "temp"};
  const auto is_label = [](std::string_view word) {
    return std::find(LABELS.begin(), LABELS.end(), word) != LABELS.end();
  };
  const std::string_view word = text.substr(begin, end - begin);
  std::string_view after = text.substr(end);
  if (is_figure_key(word, after)) return true;
  if (!is_label(word)) return false;
  // Older servers print one label for two kinds of buffers: "shared/local read=".
  while (after.starts_with('/') && is_label(leading_lower_word(after.substr(1)))) {
    after.remove_prefix(1 + leading_lower_word(after.substr(1)).size());
  }
  if (!after.starts_with(' ')) return false;
  const std::string_view next = after.substr(1);
  const std::string_view key = leading_lower_word(next);
  return is_figure_key(key, next.substr(key.size()));
}

// The end of the XML tag, declaration or processing instruction that starts
// at `pos`, or `pos` itself when no markup starts there. Comments and CDATA
// hold text and are read as text.
std::size_t end_of_xml_markup(std::string_view text, std::size_t pos) {
  if (text[pos] != '<' || pos + 1 == text.size()) return pos;
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) return pos;
  const char next = rest[1];
  if (next != '/' && next != '?' && next != '!' && next != '_' && !(next >= 'A' && next <= 'Z') &&
      !(next >= 'a' && next <= 'z')) {
    return pos;
  }
  const std::size_t close = text.find('>', pos);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// Replaces every word of the text (a run of letters, digits and "_" with no
// such character on either side) that is a name to replace, except where
// EXPLAIN wrote it. In XML only the text between the tags can hold a name: an
// element or attribute renamed after a column ("version" in the declaration,
// a relation named "explain") would leave a document that no longer reads as
// a plan.
using WordAction = std::function<std::optional<std::string>(std::string_view word)>;

// Where the value of a search_path setting stands: the settings are
// EXPLAIN's own words, but the schemas this one names are the user's. The
// value ends where its quotes close, as each form writes them: in single
// quotes in a text plan ('hr, "Sales Team", public', a quote doubled), in
// double quotes in JSON and YAML (a quote escaped), between the tags in XML,
// or at the end of the line.
std::vector<Span> search_path_values(std::string_view text) {
  constexpr std::string_view KEY = "search_path";
  std::vector<Span> spans;
  for (std::size_t at = text.find(KEY); at != std::string_view::npos;
       at = text.find(KEY, at + KEY.size())) {
    std::size_t begin = at + KEY.size();
    // Past the key's own closing quote, and the "=" or ":" after it.
    while (begin < text.size() && (text[begin] == '"' || text[begin] == '\\')) ++begin;
    while (begin < text.size() &&
           std::string_view(" =:").find(text[begin]) != std::string_view::npos) {
      ++begin;
    }
    char open = 0;
    if (begin < text.size() &&
        std::string_view("'\">").find(text[begin]) != std::string_view::npos) {
      open = text[begin++];
    }
    std::size_t end = begin;
    while (end < text.size() && text[end] != '\n') {
      const char c = text[end];
      if (open == '\'' && c == '\'') {
        if (end + 1 < text.size() && text[end + 1] == '\'') {
          end += 2;
          continue;
        }
        break;
      }
      if (open == '"' && c == '\\') {
        end += 2;
        continue;
      }
      if ((open == '"' && c == '"') || (open == '>' && c == '<')) break;
      ++end;
    }
    spans.push_back({begin, std::min(end, text.size())});
  }
  return spans;
}

// Whether the bytes [begin, end) are EXPLAIN's own words, asked of spans
// in ascending order: the words `own` finds, but for the schemas of a
// search_path setting.
class OwnWords {
 public:
  OwnWords(std::string_view text, std::optional<model::SourceFormat> format)
      : own_(format ? explain_own_words(text, *format) : std::vector<Span>()),
        search_paths_(format ? search_path_values(text) : std::vector<Span>()) {}

  bool at(std::size_t begin, std::size_t end) {
    while (next_own_ < own_.size() && own_[next_own_].end <= begin) ++next_own_;
    while (next_path_ < search_paths_.size() && search_paths_[next_path_].end <= begin) {
      ++next_path_;
    }
    if (next_path_ < search_paths_.size() && search_paths_[next_path_].begin <= begin) {
      return false;
    }
    return next_own_ < own_.size() && own_[next_own_].begin < end;
  }

 private:
  std::vector<Span> own_;
  std::vector<Span> search_paths_;
  std::size_t next_own_ = 0;
  std::size_t next_path_ = 0;
};

std::string replace_identifiers(std::string_view text, const WordAction& action,
                                std::optional<model::SourceFormat> format) {
  const bool text_form = format == model::SourceFormat::text;
  const bool xml_form = format == model::SourceFormat::xml;
  OwnWords own_words(text, format);
  const auto is_own_word = [&](std::size_t begin, std::size_t end) {
    return own_words.at(begin, end);
  };
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (xml_form) {
      if (const std::size_t markup_end = end_of_xml_markup(text, pos); markup_end != pos) {
        pos = markup_end;
        continue;
      }
    }
    util::Decoded decoded = util::decode_utf8(text, pos);
    if (!is_word_char(decoded.scalar)) {
      pos += decoded.length;
      continue;
    }
    const std::size_t begin = pos;
    while (pos < text.size()) {
      decoded = util::decode_utf8(text, pos);
      if (!is_word_char(decoded.scalar)) break;
      pos += decoded.length;
    }
    if ((text_form && is_figure_word(text, begin, pos)) || is_own_word(begin, pos)) continue;
    auto replacement = action(text.substr(begin, pos - begin));
    if (!replacement) continue;
    out.append(text.substr(copied, begin - copied));
    out += *replacement;
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

// A name that is no word of its own ("patient-records", "Oncology Ward",
// "2024") stands in a plan where the server quoted it, between double
// quotes, or as a whole value of the structured forms: between an XML
// element's tags, after a YAML key, between a single-quoted YAML scalar's
// quotes. Its occurrences are found there, and only there: found anywhere,
// a name such as "a b" would rewrite the plan's own text.
bool is_delimited_name(std::string_view name) {
  bool alphanumeric = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const util::Decoded decoded = util::decode_utf8(name, pos);
    if (decoded.scalar < 0x20 || decoded.scalar == U'"' || decoded.scalar == U'\\' ||
        decoded.scalar == U'<' || decoded.scalar == U'>' || decoded.scalar == U'&' ||
        decoded.scalar == U'\'') {
      return false;
    }
    alphanumeric = alphanumeric || util::is_alphanumeric(decoded.scalar);
    pos += decoded.length;
  }
  return alphanumeric;
}

// PostgreSQL cuts a name at 63 bytes; a delimited name is looked for no
// further than this from its opening delimiter, which keeps the scan linear.
constexpr std::size_t MAX_DELIMITED_NAME = 256;

std::string replace_delimited_names(std::string_view text, const WordAction& action,
                                    std::optional<model::SourceFormat> format) {
  OwnWords own_words(text, format);
  const auto is_own_word = [&](std::size_t begin, std::size_t end) {
    return own_words.at(begin, end);
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = text.find_first_of("\"'>:"); pos != std::string_view::npos;
       pos = text.find_first_of("\"'>:", pos + 1)) {
    const char open = text[pos];
    std::size_t begin = pos + 1;
    const std::string_view window = text.substr(begin, MAX_DELIMITED_NAME);
    std::size_t length = std::string_view::npos;
    bool numbers_too = true;
    if (open == '"' || open == '\'') {
      length = window.find(open);
      // JSON escapes the quotes of a name inside an expression: \"name\".
      if (open == '"' && length != std::string_view::npos && length > 0 &&
          window[length - 1] == '\\') {
        --length;
      }
    } else if (open == '>') {
      length = window.find('<');
      numbers_too = false;
    } else if (window.starts_with(' ') && format == model::SourceFormat::yaml) {
      ++begin;
      const std::string_view rest = window.substr(1);
      length = std::min(rest.find('\n'), rest.size());
      if (length > 0 && rest[length - 1] == '\r') --length;
      numbers_too = false;
    }
    if (length == std::string_view::npos || length == 0 || begin + length > text.size()) continue;
    const std::string_view name = text.substr(begin, length);
    if (!numbers_too && name.front() >= '0' && name.front() <= '9') continue;
    if (begin < copied || is_own_word(begin, begin + length)) continue;
    auto replacement = action(name);
    if (!replacement) continue;
    out.append(text.substr(copied, begin - copied));
    out += *replacement;
    copied = begin + length;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// A text plan prints a name in double quotes where it needs them ("User",
// public."Order"), and the plan keeps them; the names are the parts inside.
// Taken with its quotes, such a name would never count as a word and would be
// left in the clear.
void add_name_parts(NameList& names, std::string_view name) {
  if (name.find('"') == std::string_view::npos) {
    names.add(name);
    return;
  }
  std::string part;
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (quoted && c == '"' && i + 1 < name.size() && name[i + 1] == '"') {
      part += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '.') {
      names.add(part);
      part.clear();
    } else {
      part += c;
    }
  }
  names.add(part);
}

// Everything a server log holds beside the plan that was read: the plans of
// its further auto_explain entries, and its other entries, whose statements
// carry literals and names of their own (a password set, a failed query).
void read_server_log(std::string_view text, PlanTexts& texts) {
  const ServerLog log = split_server_log(text);
  for (std::size_t i = 1; i < log.plan_entries.size(); ++i) {
    if (const auto plan = clean::parse_plan_input(log.plan_entries[i], clean::InputFormat::auto_)) {
      read_plan(log.plan_entries[i], *plan, texts);
    }
  }
  for (const ServerLog::Entry& entry : log.other_entries) {
    if (entry.sql) {
      texts.add(read_query(entry.text));
    } else {
      for (const QuotedRun& run : scan_string_constants(entry.text)) texts.values.add(run.value);
    }
  }
}

// All that the plan tells, so that the plan can go before the text is
// rewritten.
PlanTexts read_input(std::string_view text, const model::Plan& plan, WithIdentifiers identifiers,
                     model::Plan* owned = nullptr) {
  PlanTexts texts(text, identifiers);
  // A plan full of literals quotes one in about every 60 bytes: a table
  // taken at that size at once is not grown through a million of them, and
  // costs a plan without any a byte for every 32 of its text. A text plan
  // that gives itself up as it is read leaves the table to grow into the
  // room it gives back, rather than take more at once on top of it.
  if (!owned || plan.source_format != model::SourceFormat::text) {
    texts.values.reserve(text.size() / 64);
  }
  read_plan(text, plan, texts, owned);
  read_server_log(text, texts);
  return texts;
}

// Numbers the values marked in `numbers` 1, 2, ..., longest first and those
// of one length in the order they came, as the placeholders go; returns how
// many there are.
std::size_t number_longest_first(const ValueTable& values, std::vector<std::uint32_t>& numbers) {
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  for (std::uint32_t value = 0; value < numbers.size(); ++value) {
    if (numbers[value] != 0) order.emplace_back(values.text(value).size(), value);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t i = 0; i < order.size(); ++i) {
    numbers[order[i].second] = static_cast<std::uint32_t>(i + 1);
  }
  return order.size();
}

AnonymizedPlan rewrite_input(std::string_view text, model::SourceFormat format, PlanTexts texts,
                             WithIdentifiers identifiers, std::optional<std::string_view> query) {
  ValueTable& values = texts.values;
  const std::vector<Span> structure = walk_structure(text, format);
  cast_literals(text, format, structure, [&](std::string_view value) { values.add(value); });
  ExpressionNames query_names;
  if (query) query_names = read_query(*query);
  for (const std::string& literal : query_names.literals) values.add(literal);

  // Placeholders go to the values the text really holds, longest first: the
  // text is walked once to see which occur, then once to replace them, so
  // that the count says what was replaced.
  std::vector<std::uint32_t> numbers(values.size(), 0);
  const LiteralAction note = [&](std::string_view value, bool) -> std::optional<std::string> {
    const std::uint32_t found = values.find(value);
    if (found == ValueTable::ABSENT) return std::nullopt;
    numbers[found] = 1;
    return std::string();
  };
  visit_literals(text, format, note, structure);
  if (query) walk_sql_literals(*query, note);
  const std::size_t value_count = number_longest_first(values, numbers);
  const LiteralAction replace = [&](std::string_view value, bool) -> std::optional<std::string> {
    const std::uint32_t found = values.find(value);
    if (found == ValueTable::ABSENT || numbers[found] == 0) return std::nullopt;
    return fmt::format("value{}", numbers[found]);
  };

  AnonymizedPlan result;
  result.text = walk_literals(text, format, replace, structure);
  if (query) result.query_text = walk_sql_literals(*query, replace).value_or(std::string(*query));
  result.value_count = value_count;
  // A number stands in a query text where the plan quoted it ('-5'::integer):
  // left, it would undo the plan's placeholder.
  const ValuePlaceholder number = [&](std::string_view value) { return replace(value, false); };
  const SqlRewrite mask = [&](std::string_view sql) {
    MaskedSql masked = mask_sql_text(sql, number);
    result.dropped_comments += masked.comments;
    return std::move(masked.text);
  };
  result.text = rewrite_query_texts(std::move(result.text), format, mask);
  if (result.query_text) result.query_text = mask(*result.query_text);
  if (identifiers == WithIdentifiers::no) {
    result.text = keep_frame_widths(text, std::move(result.text));
    return result;
  }

  std::vector<std::string> candidates = texts.targets.list();
  candidates.insert(candidates.end(), texts.names.list().begin(), texts.names.list().end());
  read_constraint_names(text, candidates);
  candidates.insert(candidates.end(), std::make_move_iterator(query_names.identifiers.begin()),
                    std::make_move_iterator(query_names.identifiers.end()));
  std::vector<std::string> names;
  for (std::string& candidate : distinct_longest_first(std::move(candidates))) {
    if (candidate.empty()) continue;
    if (is_replaceable_name(candidate) || is_delimited_name(candidate)) {
      names.push_back(std::move(candidate));
    } else {
      result.unplaced_names.push_back(std::move(candidate));
    }
  }
  // Words are found as words, the others only where they stand delimited.
  std::unordered_set<std::string_view> known_names;
  std::unordered_set<std::string_view> delimited_names;
  for (const std::string& name : names) {
    (is_replaceable_name(name) ? known_names : delimited_names).insert(name);
  }
  std::unordered_set<std::string_view> met_names;
  const auto noting = [&](const std::unordered_set<std::string_view>& among) {
    return WordAction([&](std::string_view word) -> std::optional<std::string> {
      const auto found = among.find(word);
      if (found == among.end()) return std::nullopt;
      met_names.insert(*found);
      return std::string();
    });
  };
  const WordAction note_name = noting(known_names);
  const WordAction note_delimited = noting(delimited_names);
  replace_identifiers(result.text, note_name, format);
  if (result.query_text) replace_identifiers(*result.query_text, note_name, std::nullopt);
  if (!delimited_names.empty()) {
    replace_delimited_names(result.text, note_delimited, format);
    if (result.query_text)
      replace_delimited_names(*result.query_text, note_delimited, std::nullopt);
  }
  PlaceholderMap identifier_map{"ident", {}};
  for (const std::string& name : names) {
    if (met_names.contains(name)) assign_placeholder(identifier_map, name);
  }
  const auto renaming = [&](const std::unordered_set<std::string_view>& among) {
    return WordAction([&](std::string_view word) -> std::optional<std::string> {
      if (!among.contains(word)) return std::nullopt;
      const auto found = identifier_map.map.find(word);
      if (found == identifier_map.map.end()) return std::nullopt;
      return found->second;
    });
  };
  const WordAction rename = renaming(known_names);
  const WordAction rename_delimited = renaming(delimited_names);
  // The names that are no words go first: a word inside one of them
  // ("records" in "patient-records") would otherwise be renamed alone.
  if (!delimited_names.empty()) {
    result.text = replace_delimited_names(result.text, rename_delimited, format);
    if (result.query_text) {
      result.query_text =
          replace_delimited_names(*result.query_text, rename_delimited, std::nullopt);
    }
  }
  result.text = replace_identifiers(result.text, rename, format);
  if (result.query_text) {
    result.query_text = replace_identifiers(*result.query_text, rename, std::nullopt);
  }
  result.text = keep_frame_widths(text, std::move(result.text));
  result.identifier_count = identifier_map.map.size();
  return result;
}

}  // namespace

std::string assign_placeholder(PlaceholderMap& placeholders, std::string_view text) {
  if (const auto found = placeholders.map.find(text); found != placeholders.map.end()) {
    return found->second;
  }
  std::string placeholder = fmt::format("{}{}", placeholders.prefix, placeholders.map.size() + 1);
  placeholders.map.emplace(std::string(text), placeholder);
  return placeholder;
}

std::vector<std::string> expression_string_literals(std::string_view expression) {
  return read_expression(expression).literals;
}

std::vector<std::string> expression_identifiers(std::string_view expression) {
  return read_expression(expression).identifiers;
}

AnonymizedPlan anonymize_plan(std::string_view text, const model::Plan& plan,
                              WithIdentifiers identifiers, std::optional<std::string_view> query) {
  return rewrite_input(text, plan.source_format, read_input(text, plan, identifiers), identifiers,
                       query);
}

AnonymizedPlan anonymize_plan(std::string_view text, model::Plan&& plan,
                              WithIdentifiers identifiers, std::optional<std::string_view> query) {
  const model::SourceFormat format = plan.source_format;
  PlanTexts texts = read_input(text, plan, identifiers, &plan);
  // The plan of a big text takes several times its size; the rewriting does
  // not need it.
  { const model::Plan done = std::move(plan); }
  util::give_back_freed_heap();
  return rewrite_input(text, format, std::move(texts), identifiers, query);
}

}  // namespace trob::anonymize
