#include "anonymize/literal_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "anonymize/sql_text.h"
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
std::string encode_json_string(std::string_view text, bool ascii_escapes) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && ascii_escapes) {
      const util::Decoded decoded = util::decode_utf8(text, pos);
      const auto scalar = static_cast<std::uint32_t>(decoded.scalar);
      if (scalar >= 0x10000) {
        const std::uint32_t v = scalar - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", scalar);
      }
      pos += decoded.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(byte));
        } else {
          out += c;
        }
    }
    ++pos;
  }
  return out;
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

// The literals of a decoded string, read as SQL; the string itself when
// nothing in it changed.
std::optional<std::string> walk_sql_body(std::string_view sql, const LiteralAction& action) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (const QuotedRun& run : scan_string_constants(sql)) {
    const bool cast = sql.substr(run.end, 2) == "::";
    auto replacement = action(run.value, cast);
    if (!replacement) continue;
    out.append(sql.substr(copied, run.begin - copied));
    out += *replacement;
    copied = run.end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(sql.substr(copied));
  return out;
}

bool is_tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Text that need not be SQL, read quote by quote.
void walk_raw(std::string_view text, const LiteralAction& action, std::string& out) {
  std::size_t copied = 0;
  std::size_t open = text.find_first_of("'$");
  while (open != std::string_view::npos) {
    if (text[open] == '$') {
      const std::size_t next = open + 1;
      // Dollar quoting ($$...$$, $tag$...$tag$) but never a parameter ($1).
      std::size_t tag_end = next;
      while (tag_end < text.size() && is_tag_byte(text[tag_end])) ++tag_end;
      const bool tag = tag_end < text.size() && text[tag_end] == '$' &&
                       !(next < text.size() && text[next] >= '0' && text[next] <= '9') &&
                       !(open > 0 && is_tag_byte(text[open - 1]));
      if (!tag) {
        open = text.find_first_of("'$", next);
        continue;
      }
      const std::string_view opening = text.substr(open, tag_end + 1 - open);
      const std::size_t close = text.find(opening, tag_end + 1);
      if (close == std::string_view::npos) {
        open = text.find_first_of("'$", tag_end + 1);
        continue;
      }
      const std::string value(text.substr(tag_end + 1, close - tag_end - 1));
      if (auto replacement = action(value, false)) {
        out.append(text.substr(copied, open - copied));
        out += *replacement;
        copied = close + opening.size();
        open = text.find_first_of("'$", copied);
      } else {
        open = text.find_first_of("'$", tag_end + 1);
      }
      continue;
    }
    bool escapes = is_escape_string_prefix(text, open);
    std::size_t close = closing_quote(text, open, escapes);
    if (close == std::string_view::npos && escapes) {
      // An "E'" in prose, not an escape string.
      escapes = false;
      close = closing_quote(text, open, false);
    }
    if (close == std::string_view::npos) break;
    const std::size_t begin = escapes ? open - 1 : open;
    const std::string value = quoted_value(text.substr(open, close - open + 1), escapes);
    const bool cast = text.substr(close + 1, 2) == "::";
    if (auto replacement = action(value, cast)) {
      out.append(text.substr(copied, begin - copied));
      // A literal that spans lines leaves as many: the lines around it, and
      // the frame psql drew around them, stay where they were.
      const auto breaks = std::count(text.begin() + static_cast<std::ptrdiff_t>(open),
                                     text.begin() + static_cast<std::ptrdiff_t>(close), '\n');
      if (breaks > 0 && replacement->ends_with('\'')) {
        replacement->insert(replacement->size() - 1, static_cast<std::size_t>(breaks), '\n');
      }
      out += *replacement;
      copied = close + 1;
      open = text.find_first_of("'$", copied);
    } else {
      open = close;
    }
  }
  out.append(text.substr(copied));
}

void walk_json(std::string_view text, const LiteralAction& action, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('"', pos);
    walk_raw(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos),
             action, out);
    if (open == std::string_view::npos) return;
    const std::size_t end = json_string_end(text, open);
    const bool closed = end > open + 1 && text[end - 1] == '"';
    const std::string_view body = text.substr(open + 1, end - open - 1 - (closed ? 1 : 0));
    bool ascii_escapes = false;
    const std::string decoded = decode_json_string(body, &ascii_escapes);
    if (auto changed = walk_sql_literals(decoded, action)) {
      out += '"';
      out += encode_json_string(*changed, ascii_escapes);
      if (closed) out += '"';
    } else {
      out.append(text.substr(open, end - open));
    }
    pos = end;
  }
}

void walk_xml(std::string_view text, const LiteralAction& action, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('<', pos);
    const std::string_view segment =
        text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (auto changed = walk_sql_literals(decode_xml_text(segment), action)) {
      out += encode_xml_text(*changed);
    } else {
      out.append(segment);
    }
    if (open == std::string_view::npos) return;
    if (text.substr(open, 9) == "<![CDATA[") {
      const std::size_t close = text.find("]]>", open);
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      out.append(text.substr(open, 9));
      walk_raw(text.substr(open + 9, end - open - 9), action, out);
      pos = end;
      continue;
    }
    const std::size_t close = text.find('>', open);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    out.append(text.substr(open, end - open));
    pos = end;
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
  return walk_sql_body(sql, action);
}

std::string walk_literals(std::string_view text, model::SourceFormat format,
                          const LiteralAction& action) {
  std::string out;
  out.reserve(text.size());
  switch (format) {
    case model::SourceFormat::json:
    case model::SourceFormat::yaml:
      walk_json(text, action, out);
      break;
    case model::SourceFormat::xml:
      walk_xml(text, action, out);
      break;
    case model::SourceFormat::text:
      walk_raw(text, action, out);
      break;
  }
  return out;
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

std::vector<std::string> cast_literals(std::string_view text, model::SourceFormat format) {
  std::vector<std::string> found;
  walk_literals(text, format,
                [&](const std::string& value, bool cast_follows) -> std::optional<std::string> {
                  if (!cast_follows) return std::nullopt;
                  found.push_back(value);
                  return std::string();
                });
  return found;
}

}  // namespace trob::anonymize
