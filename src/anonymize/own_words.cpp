#include "anonymize/own_words.h"

#include <algorithm>
#include <array>
#include <optional>

#include "clean/clean.h"
#include "model/node_kind.h"
#include "parse/text/properties.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

// Keys whose values are words EXPLAIN chooses from a fixed set.
constexpr std::array<std::string_view, 12> FIXED_WORD_KEYS = {
    "Node Type",    "Parent Relationship", "Join Type",  "Strategy",
    "Partial Mode", "Operation",           "Command",    "Scan Direction",
    "Sort Method",  "Sort Space Type",     "Cache Mode", "Format"};

bool takes_fixed_words(std::string_view key) {
  return std::find(FIXED_WORD_KEYS.begin(), FIXED_WORD_KEYS.end(), key) != FIXED_WORD_KEYS.end();
}

// XML writes a key's spaces as hyphens ("Node-Type").
bool takes_fixed_words_xml(std::string_view element) {
  return std::any_of(FIXED_WORD_KEYS.begin(), FIXED_WORD_KEYS.end(), [&](std::string_view key) {
    if (key.size() != element.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (element[i] != (key[i] == ' ' ? '-' : key[i])) return false;
    }
    return true;
  });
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

// One line of a text plan. The reader takes a line that starts with a node
// type as a header, and the text before ": " of any other as its key; the
// values after them hold the names.
std::optional<Span> text_line_words(std::string_view line) {
  std::string_view rest = util::trim_start(line_content(line));
  if (rest.starts_with("->")) rest = util::trim_start(rest.substr(2));
  if (rest.empty()) return std::nullopt;
  const std::size_t begin = offset_in(line, rest);
  // The trigger's own name and relation follow the label.
  if (rest.starts_with("Trigger ")) return Span{begin, begin + 7};
  for (const std::string_view subplan : {"CTE ", "InitPlan ", "SubPlan "}) {
    if (rest.starts_with(subplan)) return Span{begin, begin + subplan.size() - 1};
  }
  const auto key = parse_text::property_key(rest);
  if (key && parse_text::is_text_property_key(*key)) return Span{begin, begin + key->size()};
  std::size_t length = 0;
  if (const auto node_type = model::classify_node_header(rest)) {
    length = offset_in(rest, *node_type) + node_type->size();
  }
  if (key) length = std::max(length, key->size());
  if (length == 0) return std::nullopt;
  return Span{begin, begin + length};
}

std::vector<Span> text_words(std::string_view text) {
  std::vector<Span> spans;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (const auto span = text_line_words(text.substr(start, end - start))) {
      spans.push_back({start + span->begin, start + span->end});
    }
    start = end + 1;
  }
  return spans;
}

// The end of the JSON string that opens at `open`: past its closing quote, or
// at the end of the line when it has none.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  std::size_t pos = open + 1;
  while (pos < text.size() && text[pos] != '"' && text[pos] != '\n') {
    pos += text[pos] == '\\' ? 2 : 1;
  }
  if (pos < text.size() && text[pos] == '"') return pos + 1;
  return std::min(pos, text.size());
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

}  // namespace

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
