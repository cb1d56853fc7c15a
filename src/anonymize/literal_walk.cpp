#include "anonymize/literal_walk.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "anonymize/own_words.h"
#include "anonymize/server_log.h"
#include "anonymize/sql_text.h"
#include "model/node_kind.h"
#include "util/huge_pages.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace trob::anonymize {

namespace {

std::optional<std::uint32_t> hex_digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The contents of a JSON string (or a YAML double-quoted scalar, whose escapes
// are a superset), without its quotes; an escape it does not know stays as
// written.
std::string decode_json_string(std::string_view body, bool* ascii_escapes) {
  std::string out;
  for (std::size_t pos = 0; pos < body.size();) {
    if (body[pos] != '\\' || pos + 1 >= body.size()) {
      out += body[pos++];
      continue;
    }
    const char e = body[pos + 1];
    std::size_t used = 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case '\'':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        auto scalar = hex_digits(body, pos + 2, count);
        if (!scalar) {
          out += body.substr(pos, 2);
          break;
        }
        used = 2 + count;
        if (*scalar >= 0xD800 && *scalar <= 0xDBFF && body.substr(pos + used, 2) == "\\u") {
          if (const auto low = hex_digits(body, pos + used + 2, 4);
              low && *low >= 0xDC00 && *low <= 0xDFFF) {
            *scalar = 0x10000 + ((*scalar - 0xD800) << 10) + (*low - 0xDC00);
            used += 6;
          }
        }
        if (*scalar >= 0x80 && ascii_escapes) *ascii_escapes = true;
        append_scalar(out, *scalar);
        break;
      }
      default:
        out += body.substr(pos, 2);
    }
    pos += used;
  }
  return out;
}

// Written back as the server escapes its JSON strings; non-ASCII characters
// as \u escapes when the document wrote them so.
void append_json_string(std::string& out, std::string_view text, bool ascii_escapes) {
  if (!ascii_escapes) {
    util::append_json_escaped(out, text);
    return;
  }
  std::size_t plain = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    util::append_json_escaped(out, text.substr(plain, pos - plain));
    const util::Decoded decoded = util::decode_utf8(text, pos);
    const auto scalar = static_cast<std::uint32_t>(decoded.scalar);
    if (scalar >= 0x10000) {
      const std::uint32_t v = scalar - 0x10000;
      fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10),
                     0xDC00 + (v & 0x3FF));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", scalar);
    }
    pos += decoded.length;
    plain = pos;
  }
  util::append_json_escaped(out, text.substr(plain));
}

// XML text with its references resolved; an entity it does not know stays as
// written.
std::string decode_xml_text(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] != '&') {
      out += text[pos++];
      continue;
    }
    const std::size_t semicolon = text.find(';', pos);
    if (semicolon == std::string_view::npos || semicolon - pos > 12) {
      out += text[pos++];
      continue;
    }
    const std::string_view name = text.substr(pos + 1, semicolon - pos - 1);
    std::optional<std::uint32_t> scalar;
    if (name == "lt") scalar = '<';
    if (name == "gt") scalar = '>';
    if (name == "amp") scalar = '&';
    if (name == "quot") scalar = '"';
    if (name == "apos") scalar = '\'';
    if (name.size() >= 2 && name[0] == '#') {
      if (name[1] == 'x' || name[1] == 'X') {
        scalar = hex_digits(name, 2, name.size() - 2);
      } else {
        std::uint32_t value = 0;
        bool digits = true;
        for (const char c : name.substr(1)) {
          if (c < '0' || c > '9') digits = false;
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (digits) scalar = value;
      }
    }
    if (!scalar) {
      out += text[pos++];
      continue;
    }
    append_scalar(out, *scalar);
    pos = semicolon + 1;
  }
  return out;
}

std::string encode_xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#x0d;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the next `what` is at or after a position. The text is searched
// again only for a position past what the last search found, so a walk that
// asks in order reads it once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view what) : text_(text), what_(what) {}
  std::size_t from(std::size_t pos) {
    if (!searched_ || pos < searched_from_ || (found_ != std::string_view::npos && pos > found_)) {
      searched_ = true;
      searched_from_ = pos;
      found_ = text_.find(what_, pos);
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view what_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// The next quote or dollar sign at or after a position.
class NextQuote {
 public:
  explicit NextQuote(std::string_view text) : quote_(text, "'"), dollar_(text, "$") {}
  std::size_t from(std::size_t pos) { return std::min(quote_.from(pos), dollar_.from(pos)); }

 private:
  NextOf quote_;
  NextOf dollar_;
};

// Where each dollar quote's closing tag is next: a tag that never closes
// would otherwise be looked for to the end of the text at every opening.
class NextTag {
 public:
  explicit NextTag(std::string_view text) : text_(text) {}
  std::size_t from(std::string_view tag, std::size_t pos) {
    return tags_.try_emplace(tag, text_, tag).first->second.from(pos);
  }

 private:
  std::string_view text_;
  std::unordered_map<std::string_view, NextOf> tags_;
};

// The value of a single-quoted run as quoted_value reads it: a view of the
// run itself where it holds nothing to decode, else `scratch`.
std::string_view run_value(std::string_view run, bool escapes, std::string& scratch) {
  if (run.size() < 2) return {};
  const std::string_view body = run.substr(1, run.size() - (run.back() == '\'' ? 2 : 1));
  if (body.find('\'') == std::string_view::npos &&
      (!escapes || body.find('\\') == std::string_view::npos)) {
    return body;
  }
  scratch = quoted_value(run, escapes);
  return scratch;
}

// Reads a text quote by quote, since it need not be SQL at all (a text plan,
// the noise around a document) and, where it should be, a paste may have
// mangled it. A stray apostrophe shifts the pairing: the text from it to the
// next quote reads as a literal, and the literal that quote opens seems to be
// text between literals. So the quote that closes a run is tried again as the
// opening of the next one, and a replacement keeps the closing quote in place:
// the rewritten text pairs its quotes exactly as the original did, and no
// value is left standing between two of them. A run that goes on over any of
// `structure` (the plan's own words, in a text plan) on a later line is no
// literal: a literal may hold a line break, but never the next node or the
// summary. Writes the rewritten text to `out` unless that is null; returns
// whether anything was replaced.
bool walk_quoted(std::string_view text, const LiteralAction& action, std::string* out,
                 const std::vector<Span>& structure = {}) {
  std::size_t next_structure = 0;
  const auto holds_structure = [&](std::size_t begin, std::size_t end) {
    while (next_structure < structure.size() && structure[next_structure].end <= begin) {
      ++next_structure;
    }
    return next_structure < structure.size() && structure[next_structure].begin < end;
  };
  NextQuote next_quote(text);
  NextOf next_feed(text, "\n");
  NextTag next_tag(text);
  std::string scratch;
  bool changed = false;
  std::size_t copied = 0;
  // Puts `replacement` between quotes where the text from `begin` was.
  const auto replace = [&](std::size_t begin, std::string_view replacement) {
    changed = true;
    if (!out) return;
    out->append(text.substr(copied, begin - copied));
    *out += '\'';
    out->append(replacement);
  };
  std::size_t open = next_quote.from(0);
  // Set when `open` is the closing quote of a run that was replaced.
  bool shared = false;
  while (open != std::string_view::npos) {
    if (text[open] == '$') {
      shared = false;
      // Dollar quoting ($$...$$, $tag$...$tag$) but never a parameter ($1).
      const std::string_view opening = dollar_tag(text, open);
      if (opening.empty()) {
        open = next_quote.from(open + 1);
        continue;
      }
      const std::size_t tag_end = open + opening.size() - 1;
      const std::size_t close = next_tag.from(opening, tag_end + 1);
      if (close == std::string_view::npos) {
        open = next_quote.from(tag_end + 1);
        continue;
      }
      const std::string_view value = text.substr(tag_end + 1, close - tag_end - 1);
      if (auto replacement = action(value, false)) {
        replace(open, *replacement);
        if (out) *out += '\'';
        copied = close + opening.size();
        open = next_quote.from(copied);
      } else {
        open = next_quote.from(tag_end + 1);
      }
      continue;
    }
    bool escapes = !shared && is_escape_string_prefix(text, open);
    std::size_t close = closing_quote(text, open, escapes);
    if (close == std::string_view::npos && escapes) {
      // An "E'" in prose, not an escape string.
      escapes = false;
      close = closing_quote(text, open, false);
    }
    // A literal that never closes runs to the end, as the server's lexer
    // reads a text cut short inside one.
    const std::size_t body_end = close == std::string_view::npos ? text.size() : close;
    const std::size_t begin = escapes ? open - 1 : open;
    // The text between a literal and the next quote is no literal of its
    // own, whatever follows that quote.
    const bool cast =
        !shared && close != std::string_view::npos && text.substr(close + 1, 2) == "::";
    const std::size_t feed = next_feed.from(open);
    const bool spans_lines = feed < body_end;
    std::optional<std::string> replacement;
    if (!spans_lines || !holds_structure(open, body_end + 1)) {
      replacement =
          action(run_value(text.substr(open, body_end + 1 - open), escapes, scratch), cast);
    }
    if (replacement) {
      replace(begin, *replacement);
      // A literal that spans lines leaves as many: the lines around it, and
      // the frame psql drew around them, stay where they were.
      if (out && spans_lines) append_line_breaks(*out, text.substr(feed, body_end - feed));
      copied = body_end;
      shared = true;
      open = close;
      continue;
    }
    // The reader keeps a condition to the end of its line, and so a literal
    // that a mangled paste cut there: the run to the next quote is then no
    // literal, but its part on the opening line is. What opens where a
    // replaced literal closed is text between literals, never one cut short.
    if (spans_lines && !shared) {
      const std::size_t line_end = feed > open + 1 && text[feed - 1] == '\r' ? feed - 1 : feed;
      if (auto cut =
              action(run_value(text.substr(open, line_end - open), escapes, scratch), false)) {
        replace(begin, *cut);
        copied = line_end;
      }
    }
    if (shared) {
      // What follows a literal is mostly no literal: go on from the next
      // quote, which may open one with a doubled quote in front ('''a''').
      shared = false;
      open = next_quote.from(open + 1);
    } else {
      open = close;
    }
  }
  if (out) out->append(text.substr(copied));
  return changed;
}

void walk_json(std::string_view text, const LiteralAction& action, std::string* out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('"', pos);
    walk_quoted(
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos),
        action, out);
    if (open == std::string_view::npos) return;
    const std::size_t end = json_string_end(text, open);
    const bool closed = end > open + 1 && text[end - 1] == '"';
    const std::string_view body = text.substr(open + 1, end - open - 1 - (closed ? 1 : 0));
    bool ascii_escapes = false;
    const std::string decoded = decode_json_string(body, &ascii_escapes);
    if (!out) {
      walk_quoted(decoded, action, nullptr);
    } else if (auto changed = walk_sql_literals(decoded, action)) {
      *out += '"';
      append_json_string(*out, *changed, ascii_escapes);
      if (closed) *out += '"';
    } else {
      out->append(text.substr(open, end - open));
    }
    pos = end;
  }
}

// One scalar of a YAML document: its bytes in the text, its style, and the
// text it stands for.
struct YamlScalar {
  std::size_t begin = 0;
  std::size_t end = 0;
  yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
  std::string value;
};

// Whether a YAML text holds a scalar that the server never writes: one
// single-quoted, a block, or one that goes on over the next line. The
// server's own YAML (each scalar plain or double-quoted, on its line) reads
// quote by quote as JSON does, and far faster than through the parser.
bool needs_yaml_parser(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::trim(text.substr(start, end - start));
    start = end + 1;
    bool item = false;
    while (line.starts_with("- ") || line == "-") {
      item = true;
      line = util::trim_start(line.substr(1));
    }
    if (line.empty() || line.starts_with('#') || line == "---" || line == "...") continue;
    std::string_view value = line;
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos && !line.starts_with('"')) {
      value = line.substr(colon + 2);
    } else if (line.ends_with(':')) {
      continue;
    } else if (!item) {
      // Neither a key nor a list item: the rest of a scalar above.
      return true;
    }
    value = util::trim(value);
    if (value.empty()) continue;
    // The server writes a list of grouping sets in flow style, each item
    // double-quoted.
    if (value.front() == '[' || value.front() == '{') {
      const std::size_t first = value.find_first_not_of("[{ ");
      if (first != std::string_view::npos && value[first] == '"') continue;
      return true;
    }
    if (value.front() == '\'' || value.front() == '|' || value.front() == '>') return true;
    if (value.front() == '"' && (value.size() < 2 || json_string_end(value, 0) != value.size())) {
      return true;
    }
  }
  return false;
}

// The scalars of a text that is one well-formed YAML stream as it stands;
// absent for any other (a paste framed by psql, cut short, or not YAML at
// all), which the quote-by-quote walk reads instead.
std::optional<std::vector<YamlScalar>> yaml_scalars(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<YamlScalar> scalars;
  // The parser counts characters; the walk needs bytes. Marks come in
  // order, so one pass over the text turns them.
  std::size_t characters = 0;
  std::size_t bytes = 0;
  const auto byte_at = [&](std::size_t character) {
    while (characters < character && bytes < text.size()) {
      bytes += util::decode_utf8(text, bytes).length;
      ++characters;
    }
    return bytes;
  };
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    if (event.type == YAML_SCALAR_EVENT) {
      YamlScalar scalar;
      scalar.begin = byte_at(event.start_mark.index);
      scalar.end = byte_at(event.end_mark.index);
      scalar.style = event.data.scalar.style;
      scalar.value.assign(reinterpret_cast<const char*>(event.data.scalar.value),
                          event.data.scalar.length);
      scalars.push_back(std::move(scalar));
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  if (!ok) return std::nullopt;
  return scalars;
}

// A changed YAML scalar written back. One that stood on one line keeps its
// style; one that a writer wrapped over several lines, or gave as a block,
// becomes one double-quoted line, which needs no folding to read back as
// the text it stands for.
// Whether a text reads back as itself written as a plain scalar.
bool is_plain_safe(std::string_view value) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos) {
    return false;
  }
  return value.find('\n') == std::string_view::npos && value.find(": ") == std::string_view::npos &&
         value.find(" #") == std::string_view::npos && !value.ends_with(':');
}

void append_yaml_scalar(std::string& out, const YamlScalar& scalar, std::string_view original,
                        std::string_view value) {
  const bool one_line = original.find('\n') == std::string_view::npos;
  if (one_line && scalar.style == YAML_PLAIN_SCALAR_STYLE && is_plain_safe(value)) {
    out.append(value);
  } else if (one_line && scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE) {
    out += '\'';
    for (const char c : value) {
      out += c;
      if (c == '\'') out += '\'';
    }
    out += '\'';
  } else {
    out += '"';
    util::append_json_escaped(out, value);
    out += '"';
    // A block scalar's last line break is the one that ends its line.
    if (original.ends_with('\n')) out += '\n';
  }
}

// A YAML document read as the YAML reader reads it: every scalar, whatever
// its style, is decoded, walked as SQL and written back where it changed;
// what lies between them (indicators, comments) is walked as it stands.
bool walk_yaml(std::string_view text, const LiteralAction& action, std::string* out) {
  if (!needs_yaml_parser(text)) return false;
  const auto scalars = yaml_scalars(text);
  if (!scalars) return false;
  std::size_t copied = 0;
  for (const YamlScalar& scalar : *scalars) {
    if (scalar.begin < copied || scalar.end < scalar.begin) continue;
    walk_quoted(text.substr(copied, scalar.begin - copied), action, out);
    const std::string_view original = text.substr(scalar.begin, scalar.end - scalar.begin);
    if (!out) {
      walk_quoted(scalar.value, action, nullptr);
    } else if (auto changed = walk_sql_literals(scalar.value, action)) {
      append_yaml_scalar(*out, scalar, original, *changed);
    } else {
      out->append(original);
    }
    copied = scalar.end;
  }
  walk_quoted(text.substr(copied), action, out);
  return true;
}

void walk_xml(std::string_view text, const LiteralAction& action, std::string* out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('<', pos);
    const std::string_view segment =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!out) {
      walk_quoted(decode_xml_text(segment), action, nullptr);
    } else if (auto changed = walk_sql_literals(decode_xml_text(segment), action)) {
      *out += encode_xml_text(*changed);
    } else {
      out->append(segment);
    }
    if (open == std::string_view::npos) return;
    if (text.substr(open, 9) == "<![CDATA[") {
      const std::size_t close = text.find("]]>", open);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      if (out) out->append(text.substr(open, 9));
      walk_quoted(text.substr(open + 9, end - open - 9), action, out);
      pos = end;
      continue;
    }
    const std::size_t close = text.find('>', open);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    if (out) out->append(text.substr(open, end - open));
    pos = end;
  }
}

void walk_any(std::string_view text, model::SourceFormat format, const LiteralAction& action,
              const std::vector<Span>& structure, std::string* out) {
  switch (format) {
    case model::SourceFormat::yaml:
      if (walk_yaml(text, action, out)) break;
      // The server's own YAML, and a paste the YAML parser cannot read as
      // it stands (psql's frame around it), hold scalars plain or
      // double-quoted, each on its line, which the JSON walk reads.
      walk_json(text, action, out);
      break;
    case model::SourceFormat::json:
      walk_json(text, action, out);
      break;
    case model::SourceFormat::xml:
      walk_xml(text, action, out);
      break;
    case model::SourceFormat::text:
      walk_quoted(text, action, out, structure);
      break;
  }
}

}  // namespace

// The end of the JSON string opening at `open`: past its closing quote, or at
// the end of the line when it has none.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  std::size_t pos = open + 1;
  while (pos < text.size() && text[pos] != '"' && text[pos] != '\n') {
    pos += text[pos] == '\\' ? 2 : 1;
  }
  if (pos < text.size() && text[pos] == '"') return pos + 1;
  return std::min(pos, text.size());
}

std::optional<std::string> walk_sql_literals(std::string_view sql, const LiteralAction& action) {
  std::string out;
  if (!walk_quoted(sql, action, &out)) return std::nullopt;
  return out;
}

std::vector<Span> walk_structure(std::string_view text, model::SourceFormat format) {
  if (format != model::SourceFormat::text) return {};
  return explain_own_words(text, format);
}

std::string walk_literals(std::string_view text, model::SourceFormat format,
                          const LiteralAction& action, const std::vector<Span>& structure) {
  std::string out;
  out.reserve(text.size());
  util::prefer_huge_pages(out.data(), out.capacity());
  walk_any(text, format, action, structure, &out);
  return out;
}

std::string walk_literals(std::string_view text, model::SourceFormat format,
                          const LiteralAction& action) {
  return walk_literals(text, format, action, walk_structure(text, format));
}

void visit_literals(std::string_view text, model::SourceFormat format, const LiteralAction& action,
                    const std::vector<Span>& structure) {
  walk_any(text, format, action, structure, nullptr);
}

std::vector<std::string> json_string_values(std::string_view json) {
  std::vector<std::string> values;
  for (std::size_t open = json.find('"'); open != std::string_view::npos;) {
    const std::size_t end = json_string_end(json, open);
    std::size_t next = end;
    while (next < json.size() && json[next] == ' ') ++next;
    if (next >= json.size() || json[next] != ':') {
      const bool closed = end > open + 1 && json[end - 1] == '"';
      values.push_back(
          decode_json_string(json.substr(open + 1, end - open - 1 - (closed ? 1 : 0)), nullptr));
    }
    open = json.find('"', end);
  }
  return values;
}

void cast_literals(std::string_view text, model::SourceFormat format,
                   const std::vector<Span>& structure,
                   const std::function<void(std::string_view value)>& found) {
  visit_literals(
      text, format,
      [&](std::string_view value, bool cast_follows) -> std::optional<std::string> {
        if (!cast_follows) return std::nullopt;
        found(value);
        return std::string();
      },
      structure);
}

namespace {

// A part of a text to be given in place of [begin, end).
struct Rewritten {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// Whether a line of a text plan starts its tree: the query text above it
// ends there, as the plan reader ends it.
bool starts_tree(std::string_view line) {
  std::string_view t = util::trim(line);
  if (t.starts_with("->")) t = util::trim_start(t.substr(2));
  return model::classify_node_header(t).has_value();
}

// The end of the line that holds `pos`.
std::size_t line_end(std::string_view text, std::size_t pos) {
  const std::size_t feed = text.find('\n', pos);
  if (feed == std::string_view::npos) return text.size();
  return feed > pos && text[feed - 1] == '\r' ? feed - 1 : feed;
}

void text_query_texts(std::string_view text, const SqlRewrite& rewrite,
                      std::vector<Rewritten>& parts) {
  constexpr std::string_view KEY = "Query Text:";
  for (std::size_t at = text.find(KEY); at != std::string_view::npos; at = text.find(KEY, at + 1)) {
    std::size_t begin = at + KEY.size();
    while (begin < text.size() && text[begin] == ' ') ++begin;
    std::size_t end = line_end(text, begin);
    // The statement goes on over the lines up to the tree, or up to the
    // next entry of a log.
    while (end < text.size()) {
      const std::size_t next = text.find('\n', end) + 1;
      if (next == 0 || next >= text.size()) break;
      const std::size_t next_end = line_end(text, next);
      const std::string_view line = text.substr(next, next_end - next);
      if (starts_tree(line) || is_log_line(line) || line.find(KEY) != std::string_view::npos) {
        break;
      }
      end = next_end;
    }
    parts.push_back({begin, end, rewrite(text.substr(begin, end - begin))});
    at = end;
  }
}

void json_query_texts(std::string_view text, const SqlRewrite& rewrite,
                      std::vector<Rewritten>& parts) {
  constexpr std::string_view KEY = "\"Query Text\"";
  for (std::size_t at = text.find(KEY); at != std::string_view::npos; at = text.find(KEY, at + 1)) {
    std::size_t open = at + KEY.size();
    while (open < text.size() && (text[open] == ' ' || text[open] == ':')) ++open;
    if (open >= text.size() || text[open] != '"') continue;
    const std::size_t end = json_string_end(text, open);
    const bool closed = end > open + 1 && text[end - 1] == '"';
    bool ascii_escapes = false;
    const std::string sql = decode_json_string(
        text.substr(open + 1, end - open - 1 - (closed ? 1 : 0)), &ascii_escapes);
    const std::string rewritten = rewrite(sql);
    if (rewritten == sql) continue;
    std::string written = "\"";
    append_json_string(written, rewritten, ascii_escapes);
    if (closed) written += '"';
    parts.push_back({open, end, std::move(written)});
    at = end;
  }
}

// A YAML scalar on the rest of one line: double-quoted, single-quoted or
// plain, as EXPLAIN and the writers that re-emit it give a query text.
void yaml_query_texts(std::string_view text, const SqlRewrite& rewrite,
                      std::vector<Rewritten>& parts) {
  if (const auto scalars = needs_yaml_parser(text) ? yaml_scalars(text) : std::nullopt) {
    for (std::size_t i = 1; i < scalars->size(); ++i) {
      const YamlScalar& key = (*scalars)[i - 1];
      const YamlScalar& scalar = (*scalars)[i];
      if (key.value != "Query Text" || key.style != YAML_PLAIN_SCALAR_STYLE) continue;
      const std::string_view original = text.substr(scalar.begin, scalar.end - scalar.begin);
      const std::string sql = rewrite(scalar.value);
      if (sql == scalar.value) continue;
      std::string written;
      append_yaml_scalar(written, scalar, original, sql);
      parts.push_back({scalar.begin, scalar.end, std::move(written)});
    }
    return;
  }
  constexpr std::string_view KEY = "Query Text:";
  for (std::size_t at = text.find(KEY); at != std::string_view::npos; at = text.find(KEY, at + 1)) {
    std::size_t open = at + KEY.size();
    while (open < text.size() && text[open] == ' ') ++open;
    const std::size_t end_of_line = line_end(text, open);
    if (open >= end_of_line) continue;
    if (text[open] == '"') {
      const std::size_t end = json_string_end(text, open);
      const bool closed = end > open + 1 && text[end - 1] == '"';
      const std::string sql =
          decode_json_string(text.substr(open + 1, end - open - 1 - (closed ? 1 : 0)), nullptr);
      std::string written = "\"";
      util::append_json_escaped(written, rewrite(sql));
      if (closed) written += '"';
      parts.push_back({open, end, std::move(written)});
    } else if (text[open] == '\'') {
      const std::size_t close = closing_quote(text.substr(0, end_of_line), open, false);
      if (close == std::string_view::npos) continue;
      const std::string sql = quoted_value(text.substr(open, close + 1 - open), false);
      std::string written = "'";
      for (const char c : rewrite(sql))
        written += c == '\'' ? std::string("''") : std::string(1, c);
      written += '\'';
      parts.push_back({open, close + 1, std::move(written)});
    } else if (text[open] != '|' && text[open] != '>') {
      const std::string_view sql = text.substr(open, end_of_line - open);
      std::string written = rewrite(sql);
      // Emptied comments and quoted placeholders keep a plain scalar plain
      // only where they open nothing YAML reads otherwise.
      if (written.find(" #") != std::string::npos || written.find(": ") != std::string::npos ||
          written.starts_with('\'')) {
        std::string quoted = "\"";
        util::append_json_escaped(quoted, written);
        quoted += '"';
        written = std::move(quoted);
      }
      parts.push_back({open, end_of_line, std::move(written)});
    }
  }
}

void xml_query_texts(std::string_view text, const SqlRewrite& rewrite,
                     std::vector<Rewritten>& parts) {
  constexpr std::string_view OPEN = "<Query-Text>";
  constexpr std::string_view CLOSE = "</Query-Text>";
  for (std::size_t at = text.find(OPEN); at != std::string_view::npos;
       at = text.find(OPEN, at + 1)) {
    const std::size_t begin = at + OPEN.size();
    const std::size_t end = text.find(CLOSE, begin);
    if (end == std::string_view::npos) break;
    parts.push_back(
        {begin, end, encode_xml_text(rewrite(decode_xml_text(text.substr(begin, end - begin))))});
    at = end;
  }
}

}  // namespace

std::string rewrite_query_texts(std::string given, model::SourceFormat format,
                                const SqlRewrite& rewrite) {
  const std::string_view text = given;
  std::vector<Rewritten> parts;
  switch (format) {
    case model::SourceFormat::text:
      text_query_texts(text, rewrite, parts);
      break;
    case model::SourceFormat::json:
      json_query_texts(text, rewrite, parts);
      break;
    case model::SourceFormat::yaml:
      yaml_query_texts(text, rewrite, parts);
      break;
    case model::SourceFormat::xml:
      xml_query_texts(text, rewrite, parts);
      break;
  }
  for (const ServerLog::Entry& entry : split_server_log(text).other_entries) {
    if (!entry.sql) continue;
    const auto begin = static_cast<std::size_t>(entry.text.data() - text.data());
    parts.push_back({begin, begin + entry.text.size(), rewrite(entry.text)});
  }
  if (parts.empty()) return given;
  std::sort(parts.begin(), parts.end(),
            [](const Rewritten& a, const Rewritten& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Rewritten& part : parts) {
    // A statement a log entry holds may also be the query text found by its
    // key: each part of the text is rewritten once.
    if (part.begin < copied) continue;
    out.append(text.substr(copied, part.begin - copied));
    out += part.text;
    copied = part.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace trob::anonymize
