#include "anonymize/own_words.h"

#include <algorithm>
#include <array>
#include <optional>

#include "anonymize/literal_walk.h"
#include "clean/clean.h"
#include "model/node_kind.h"
#include "model/node_properties.h"
#include "parse/text/properties.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

// The serialization's "Format" ("text", "binary"), the one plan-wide key of
// the structured forms whose value is a word EXPLAIN chooses.
constexpr std::string_view SERIALIZATION_FORMAT = "Format";

// Whether the value of a structured key is EXPLAIN's own: a word it chooses
// from a fixed set ("Hashed", "Inner") or a figure.
bool takes_fixed_words(std::string_view key) {
  if (key == SERIALIZATION_FORMAT) return true;
  const model::NodeProperty* p = model::find_structured_property(key);
  return p != nullptr && p->own_words;
}

// XML writes a key's spaces as hyphens ("Node-Type").
bool takes_fixed_words_xml(std::string_view element) {
  std::array<char, 64> key{};
  if (element.size() > key.size()) return false;
  std::ranges::transform(element, key.begin(), [](char c) { return c == '-' ? ' ' : c; });
  return takes_fixed_words(std::string_view(key.data(), element.size()));
}

constexpr std::array<std::string_view, 3> BORDERS = {"|", "\u2502", "\u2551"};

// What a pasted line shows once the paste's own marks are set aside: mail
// quoting, a line-number gutter, psql's borders, its expanded display's column
// name and its wrap markers. Leading white space is kept, so that the offset
// within the line still tells the indentation.
std::string_view line_content(std::string_view line) {
  for (std::string_view before; before != line;) {
    before = line;
    line = clean::strip_quote_marker(line);
  }
  line = clean::strip_gutter_line(line);
  for (bool stripped = true; stripped;) {
    stripped = false;
    const std::string_view t = util::trim_start(line);
    for (const std::string_view border : BORDERS) {
      if (t.starts_with(border)) {
        line = t.substr(border.size());
        stripped = true;
      }
    }
  }
  if (const std::string_view t = util::trim_start(line);
      util::starts_with_ascii_ci(t, "QUERY PLAN | ")) {
    line = t.substr(13);
  }
  for (bool stripped = true; stripped;) {
    stripped = false;
    const std::string_view t = util::trim_end(line);
    for (const std::string_view mark :
         {std::string_view("+"), BORDERS[0], BORDERS[1], BORDERS[2]}) {
      if (t.ends_with(mark)) {
        line = t.substr(0, t.size() - mark.size());
        stripped = true;
      }
    }
  }
  return util::trim_end(line);
}

std::size_t offset_in(std::string_view whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

// Keys of a text plan whose values are figures and EXPLAIN's own words
// ("Sort Method: external merge  Disk: 2kB", "Buckets: 1024  Batches: 1
// Memory Usage: 9kB"): a column named "external" or "batches" must not
// rename them. A node property's row in the catalogue says whether it is
// one; these are the plan-wide keys and the names within a node's lines.
// A key not listed may hold the user's names.
constexpr auto FIXED_LINE_KEYS = std::to_array<std::string_view>({
    "Average",
    "Disk Usage",
    "Execution Time",
    "Functions",
    "JIT",
    "Memory",
    "Memory Usage",
    "Options",
    "Peak Memory",
    "Planning",
    "Planning Time",
    "Serialization",
    "Settings",
    "Timing",
    "Total runtime",
});

bool is_fixed_line_key(std::string_view key) {
  if (key.starts_with("Worker ")) return true;
  if (const model::NodeProperty* p = model::find_text_property(key)) return p->own_words;
  return std::find(FIXED_LINE_KEYS.begin(), FIXED_LINE_KEYS.end(), key) != FIXED_LINE_KEYS.end();
}

// psql's frame around a result: its column title, the "(2 rows)" footer and
// the record title of the expanded display.
bool is_psql_frame_line(std::string_view line) {
  std::string_view t = util::trim(line);
  for (const std::string_view border : BORDERS) {
    if (t.starts_with(border)) t = util::trim(t.substr(border.size()));
    if (t.ends_with(border)) t = util::trim(t.substr(0, t.size() - border.size()));
  }
  if (t == "QUERY PLAN" || t.starts_with("-[ RECORD ")) return true;
  if (!t.starts_with('(') || !t.ends_with(')')) return false;
  t = t.substr(1, t.size() - 2);
  const std::size_t digits = t.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  const std::string_view word = t.substr(digits);
  return word == " row" || word == " rows" || word == " ligne" || word == " lignes";
}

// The end of the name at `pos` (one in double quotes, or a run up to a space).
std::size_t name_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '"') {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] != '"') continue;
      if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return text.size();
  }
  const std::size_t space = text.find(' ', pos);
  return space == std::string_view::npos ? text.size() : space;
}

// The words of a node header around its names: "Backward", "using", "on"
// and "(never executed)" ("Index Scan Backward using idx on t  (cost=...)").
void header_words(std::string_view rest, std::size_t begin, std::size_t type_end,
                  std::vector<Span>& spans) {
  std::size_t pos = type_end;
  const auto word_at = [&](std::string_view word) {
    if (rest.substr(pos).starts_with(word)) {
      spans.push_back({begin + pos + 1, begin + pos + word.size()});
      pos += word.size();
      return true;
    }
    return false;
  };
  word_at(" Backward");
  if (word_at(" using ")) pos = name_end(rest, pos);
  if (word_at(" on ")) pos = name_end(rest, pos);
  // The figures in parentheses are EXPLAIN's whatever they hold: the reader
  // takes "rows=e" for a figure too, so a name "e" must not rename it.
  std::vector<Span> groups;
  for (const std::string_view group : {"(cost=", "(actual ", "(never executed)"}) {
    const std::size_t at = rest.find(group, pos);
    if (at == std::string_view::npos) continue;
    const std::size_t close = rest.find(')', at);
    groups.push_back(
        {begin + at, begin + (close == std::string_view::npos ? rest.size() : close + 1)});
  }
  std::sort(groups.begin(), groups.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (const Span& group : groups) {
    if (spans.empty() || spans.back().end <= group.begin) spans.push_back(group);
  }
}

// One line of a text plan. The reader takes a line that starts with a node
// type as a header, and the text before ": " of any other as its key; the
// values after them hold the names, except where the key takes figures and
// fixed words only.
void text_line_words(std::string_view line, std::size_t line_start, std::vector<Span>& spans) {
  if (is_psql_frame_line(line)) {
    spans.push_back({line_start, line_start + line.size()});
    return;
  }
  const std::string_view content = line_content(line);
  std::string_view rest = util::trim_start(content);
  if (const std::string_view t = util::trim_start(line); t.starts_with("QUERY PLAN | ")) {
    const std::size_t at = offset_in(line, t);
    spans.push_back({line_start + at, line_start + at + 10});
  }
  if (rest.starts_with("->")) rest = util::trim_start(rest.substr(2));
  if (rest.empty()) return;
  const std::size_t begin = line_start + offset_in(line, rest);
  // The trigger's own name and relation follow the label.
  if (rest.starts_with("Trigger ")) {
    const std::size_t label = rest.starts_with("Trigger for constraint ") ? 22 : 7;
    spans.push_back({begin, begin + label});
    const std::size_t colon = rest.find(": time=");
    const std::size_t on = rest.substr(0, colon).rfind(" on ");
    if (on != std::string_view::npos && on > label)
      spans.push_back({begin + on + 1, begin + on + 3});
    return;
  }
  constexpr std::array<std::string_view, 3> SUBPLAN_LABELS = {"CTE ", "InitPlan ", "SubPlan "};
  const bool labelled =
      std::any_of(SUBPLAN_LABELS.begin(), SUBPLAN_LABELS.end(),
                  [&](std::string_view label) { return rest.starts_with(label); });
  const auto key = parse_text::property_key(rest);
  // A line whose key takes fixed words, or names, is read the same whatever
  // node type it starts with; only a subplan's label comes before it.
  const bool fixed_key = key && is_fixed_line_key(*key);
  if (!labelled && (fixed_key || (key && parse_text::is_text_property_key(*key)))) {
    spans.push_back({begin, begin + (fixed_key ? rest.size() : key->size())});
    return;
  }
  const auto node_type = model::classify_node_header(rest);
  // The reader takes a line for a node's header before it takes it for a
  // subplan's label: "->  CTE Scan on init" is a node, "CTE init" a label.
  for (const std::string_view subplan : SUBPLAN_LABELS) {
    if (node_type || !rest.starts_with(subplan)) continue;
    spans.push_back({begin, begin + subplan.size() - 1});
    if (const std::size_t returns = rest.find("(returns "); returns != std::string_view::npos) {
      spans.push_back({begin + returns + 1, begin + returns + 8});
    }
    return;
  }
  if (fixed_key) {
    spans.push_back({begin, begin + rest.size()});
    return;
  }
  if (key && parse_text::is_text_property_key(*key)) {
    spans.push_back({begin, begin + key->size()});
    return;
  }
  std::size_t length = 0;
  if (node_type) length = offset_in(rest, *node_type) + node_type->size();
  if (key) length = std::max(length, key->size());
  if (length == 0) return;
  spans.push_back({begin, begin + length});
  if (node_type && (!key || length > key->size())) header_words(rest, begin, length, spans);
}

std::vector<Span> text_words(std::string_view text) {
  std::vector<Span> spans;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    text_line_words(text.substr(start, end - start), start, spans);
    start = end + 1;
  }
  return spans;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// A JSON string followed by a colon is a key.
std::vector<Span> json_words(std::string_view text) {
  std::vector<Span> spans;
  std::size_t pos = text.find('"');
  while (pos != std::string_view::npos) {
    const std::size_t end = json_string_end(text, pos);
    std::size_t next = skip_blanks(text, end);
    if (end > pos + 1 && text[end - 1] == '"' && next < text.size() && text[next] == ':') {
      spans.push_back({pos, end});
      next = skip_blanks(text, next + 1);
      if (takes_fixed_words(text.substr(pos + 1, end - pos - 2)) && next < text.size() &&
          text[next] == '"') {
        const std::size_t value_end = json_string_end(text, next);
        spans.push_back({next, value_end});
        next = value_end;
      }
    } else {
      next = end;
    }
    pos = text.find('"', next);
  }
  return spans;
}

// The end of the quoted YAML scalar that opens at `open` within the line, or
// npos when it does not close there.
std::size_t yaml_quoted_end(std::string_view line, std::size_t open) {
  const char quote = line[open];
  for (std::size_t pos = open + 1; pos < line.size(); ++pos) {
    if (quote == '"' && line[pos] == '\\') {
      ++pos;
    } else if (line[pos] == quote) {
      if (quote == '\'' && pos + 1 < line.size() && line[pos + 1] == '\'') {
        ++pos;
        continue;
      }
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

// The key of a "key: value" line, after any "- " entry markers, with the
// value when the key takes fixed words.
void yaml_line_words(std::string_view line, std::size_t line_start, std::vector<Span>& spans) {
  std::string_view rest = util::trim_start(line_content(line));
  while (rest.starts_with("- ") || rest == "-") rest = util::trim_start(rest.substr(1));
  if (rest.empty()) return;
  std::size_t key_end = std::string_view::npos;
  std::size_t colon = std::string_view::npos;
  std::string_view key;
  if (rest.front() == '"' || rest.front() == '\'') {
    const std::size_t close = yaml_quoted_end(rest, 0);
    if (close == std::string_view::npos) return;
    colon = skip_blanks(rest, close);
    key_end = close;
    key = rest.substr(1, close - 2);
  } else {
    colon = rest.find(": ");
    if (colon == std::string_view::npos && rest.ends_with(':')) colon = rest.size() - 1;
    key_end = colon;
    if (colon != std::string_view::npos) key = rest.substr(0, colon);
  }
  if (colon >= rest.size() || rest[colon] != ':' ||
      (colon + 1 < rest.size() && rest[colon + 1] != ' ')) {
    return;
  }
  const std::size_t begin = line_start + offset_in(line, rest);
  spans.push_back({begin, begin + key_end});
  if (takes_fixed_words(key) && colon + 1 < rest.size()) {
    spans.push_back({begin + colon + 1, begin + rest.size()});
  }
}

std::vector<Span> yaml_words(std::string_view text) {
  std::vector<Span> spans;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    yaml_line_words(text.substr(start, end - start), start, spans);
    start = end + 1;
  }
  return spans;
}

// XML keys are markup, which is never renamed; only the text of the elements
// that take fixed words is EXPLAIN's.
std::vector<Span> xml_words(std::string_view text) {
  std::vector<Span> spans;
  for (std::size_t open = text.find('<'); open != std::string_view::npos;
       open = text.find('<', open + 1)) {
    const std::size_t name_begin = open + 1;
    std::size_t name_end = name_begin;
    while (name_end < text.size() && text[name_end] != '>' && text[name_end] != '/' &&
           text[name_end] != ' ' && text[name_end] != '\t' && text[name_end] != '\n' &&
           text[name_end] != '\r') {
      ++name_end;
    }
    if (!takes_fixed_words_xml(text.substr(name_begin, name_end - name_begin))) continue;
    const std::size_t close = text.find('>', name_end);
    if (close == std::string_view::npos) break;
    if (text[close - 1] == '/') continue;
    const std::size_t next = text.find('<', close + 1);
    spans.push_back({close + 1, next == std::string_view::npos ? text.size() : next});
    open = close;
  }
  return spans;
}

// Whether the line holds "<key>: " for one of the keys: the property a line
// holds is its text before its first ": ", so it must.
bool holds_key_before_colon(std::string_view line, std::span<const std::string_view> keys) {
  for (std::size_t colon = line.find(": "); colon != std::string_view::npos;
       colon = line.find(": ", colon + 1)) {
    const std::string_view before = line.substr(0, colon);
    if (std::any_of(keys.begin(), keys.end(),
                    [&](std::string_view key) { return before.ends_with(key); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<TextProperty> text_properties(std::string_view text,
                                          std::span<const std::string_view> keys) {
  std::vector<TextProperty> properties;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    // A line is only taken apart where one of the keys stands before a ": ".
    if (!holds_key_before_colon(line, keys)) continue;
    std::string_view rest = util::trim_start(line_content(line));
    const auto key = parse_text::property_key(rest);
    if (!key || rest.size() < key->size() + 2) continue;
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) continue;
    properties.push_back({*key, rest.substr(key->size() + 2)});
  }
  return properties;
}

std::vector<Span> explain_own_words(std::string_view text, model::SourceFormat format) {
  switch (format) {
    case model::SourceFormat::text:
      return text_words(text);
    case model::SourceFormat::json:
      return json_words(text);
    case model::SourceFormat::yaml:
      return yaml_words(text);
    case model::SourceFormat::xml:
      return xml_words(text);
  }
  return {};
}

}  // namespace trob::anonymize
