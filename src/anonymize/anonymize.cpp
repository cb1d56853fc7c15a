#include "anonymize/anonymize.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "anonymize/frame.h"
#include "anonymize/own_words.h"
#include "pgquery/parse.h"
#include "pgquery/walk.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

using Replacements = decltype(PlaceholderMap::map);

struct ExpressionNames {
  std::vector<std::string> literals;
  std::vector<std::string> identifiers;
};

// Conditions read as a WHERE clause; sort keys and output items are no
// conditions and read only as a select list.
std::optional<pgquery::ParsedQuery> parse_expression(std::string_view expression) {
  if (auto parsed = pgquery::parse_sql(fmt::format("select 1 where {}", expression))) {
    return parsed;
  }
  return pgquery::parse_sql(fmt::format("select {}", expression));
}

ExpressionNames read_expression(std::string_view expression) {
  ExpressionNames names;
  const auto parsed = parse_expression(expression);
  if (!parsed) return names;
  for (const auto& walked : pgquery::walk_parse_tree(parsed->result())) {
    if (const auto* constant = walked.get<pg_query::A_Const>()) {
      if (constant->has_sval() && !constant->sval().sval().empty()) {
        names.literals.push_back(constant->sval().sval());
      }
    } else if (const auto* column = walked.get<pg_query::ColumnRef>()) {
      for (const pg_query::Node& field : column->fields()) {
        if (field.has_string()) names.identifiers.push_back(field.string().sval());
      }
    }
  }
  return names;
}

// The expression texts of the plan, node by node. A text that repeats (every
// partition of a scan prints the same filter) is parsed once: it could only
// add texts that already came earlier, which changes no placeholder.
std::vector<ExpressionNames> read_plan_expressions(const model::Plan& plan) {
  std::vector<ExpressionNames> read;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view expression) {
    if (seen.insert(expression).second) read.push_back(read_expression(expression));
  };
  for (const model::PlanNode& node : plan.nodes) {
    const model::NodeDetail& detail = node.detail;
    for (const auto* condition : {&detail.filter, &detail.index_cond, &detail.recheck_cond,
                                  &detail.join_filter, &detail.hash_cond, &detail.merge_cond,
                                  &detail.tid_cond, &detail.one_time_filter, &detail.cache_key}) {
      if (*condition) add(**condition);
    }
    for (const auto* items :
         {&detail.sort_key, &detail.group_key, &detail.presorted_key, &detail.output}) {
      for (const std::string& item : *items) add(item);
    }
  }
  return read;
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

// As the plan prints a string constant: O'Brien is 'O''Brien'.
std::string sql_quoted(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return quoted;
}

// The escaping the server applies inside JSON strings (and the double-quoted
// strings of its YAML).
std::string json_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          escaped += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// The escaping the server applies to XML text.
std::string xml_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\r':
        escaped += "&#x0d;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Every spelling under which a value can stand in the text, to its
// replacement. A structured document holds its strings escaped, so a literal
// with a quote, a backslash or an angle bracket in it is found only through
// its escaped spelling; YAML and XML also allow the raw one. The escaped
// spellings are entered first, so that they win where a raw spelling of
// another value reads the same.
Replacements literal_forms(const Replacements& placeholders, model::SourceFormat format) {
  Replacements forms;
  for (const auto& [value, placeholder] : placeholders) {
    std::string quoted = sql_quoted(value);
    switch (format) {
      case model::SourceFormat::json:
      case model::SourceFormat::yaml:
        quoted = json_escaped(quoted);
        break;
      case model::SourceFormat::xml:
        quoted = xml_escaped(quoted);
        break;
      case model::SourceFormat::text:
        break;
    }
    forms.emplace(std::move(quoted), fmt::format("'{}'", placeholder));
  }
  if (format == model::SourceFormat::yaml || format == model::SourceFormat::xml) {
    for (const auto& [value, placeholder] : placeholders) {
      forms.emplace(sql_quoted(value), fmt::format("'{}'", placeholder));
    }
  }
  return forms;
}

// The position of the quote that closes a literal whose content starts at
// `from` (a doubled quote is part of the content), or npos.
std::size_t closing_quote(std::string_view text, std::size_t from) {
  while (true) {
    const std::size_t quote = text.find('\'', from);
    if (quote == std::string_view::npos) return quote;
    if (quote + 1 < text.size() && text[quote + 1] == '\'') {
      from = quote + 2;
      continue;
    }
    return quote;
  }
}

// One pass from the left over the quoted literals of the text. When the
// literal at a quote is not one to replace, its closing quote is tried as an
// opening one: an apostrophe outside SQL (in a comment, a query text) then
// costs no more than the text up to the next literal.
std::string replace_literals(std::string_view text, const Replacements& forms) {
  if (forms.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t open = text.find('\'');
  while (open != std::string_view::npos) {
    const std::size_t close = closing_quote(text, open + 1);
    if (close == std::string_view::npos) break;
    const auto found = forms.find(text.substr(open, close - open + 1));
    if (found == forms.end()) {
      open = close;
      continue;
    }
    out.append(text.substr(copied, open - copied));
    out += found->second;
    copied = close + 1;
    open = text.find('\'', copied);
  }
  out.append(text.substr(copied));
  return out;
}

bool is_word_char(char32_t c) { return c == U'_' || util::is_alphanumeric(c); }

// A name that can be found again as a word of its own.
bool is_replaceable_name(std::string_view name) {
  if (name.empty()) return false;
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
std::string replace_identifiers(std::string_view text, const Replacements& placeholders,
                                model::SourceFormat format) {
  if (placeholders.empty()) return std::string(text);
  const bool text_form = format == model::SourceFormat::text;
  const bool xml_form = format == model::SourceFormat::xml;
  const std::vector<Span> own_words = explain_own_words(text, format);
  std::size_t next_own = 0;
  const auto is_own_word = [&](std::size_t begin, std::size_t end) {
    while (next_own < own_words.size() && own_words[next_own].end <= begin) ++next_own;
    return next_own < own_words.size() && own_words[next_own].begin < end;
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
    const auto found = placeholders.find(text.substr(begin, pos - begin));
    if (found == placeholders.end() || (text_form && is_figure_word(text, begin, pos)) ||
        is_own_word(begin, pos)) {
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out += found->second;
    copied = pos;
  }
  out.append(text.substr(copied));
  return out;
}

// A text plan prints a name in double quotes where it needs them ("User",
// public."Order"), and the plan keeps them; the names are the parts inside.
// Taken with its quotes, such a name would never count as a word and would be
// left in the clear.
void add_name_parts(std::vector<std::string>& candidates, std::string_view name) {
  if (name.find('"') == std::string_view::npos) {
    candidates.emplace_back(name);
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
      candidates.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  candidates.push_back(std::move(part));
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
                              WithIdentifiers identifiers) {
  const std::vector<ExpressionNames> expressions = read_plan_expressions(plan);

  std::vector<std::string> values;
  for (const ExpressionNames& expression : expressions) {
    values.insert(values.end(), expression.literals.begin(), expression.literals.end());
  }
  PlaceholderMap value_map{"value", {}};
  for (const std::string& value : distinct_longest_first(std::move(values))) {
    assign_placeholder(value_map, value);
  }

  AnonymizedPlan result;
  result.text = replace_literals(text, literal_forms(value_map.map, plan.source_format));
  result.value_count = value_map.map.size();
  if (identifiers == WithIdentifiers::no) {
    result.text = keep_frame_widths(text, result.text);
    return result;
  }

  std::vector<std::string> candidates;
  for (const model::PlanNode& node : plan.nodes) {
    if (!node.target) continue;
    const model::Target& target = *node.target;
    for (const auto* name : {&target.name, &target.alias, &target.index, &target.schema}) {
      if (*name) add_name_parts(candidates, **name);
    }
  }
  for (const ExpressionNames& expression : expressions) {
    candidates.insert(candidates.end(), expression.identifiers.begin(),
                      expression.identifiers.end());
  }
  PlaceholderMap identifier_map{"ident", {}};
  for (const std::string& candidate : distinct_longest_first(std::move(candidates))) {
    if (is_replaceable_name(candidate)) assign_placeholder(identifier_map, candidate);
  }
  result.text = replace_identifiers(result.text, identifier_map.map, plan.source_format);
  result.text = keep_frame_widths(text, result.text);
  result.identifier_count = identifier_map.map.size();
  return result;
}

}  // namespace trob::anonymize
