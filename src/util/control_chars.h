#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from the input (a relation name, a literal, a server's message) shown
// on a terminal: its control characters written out, never sent raw.
namespace trob::util {

// Whether the text holds a C0 control (line feed and tab included), DEL or
// a C1 control (U+0080 to U+009F): any of them can move the cursor, set a
// terminal's title or start a line that looks like the program's own.
bool has_control_chars(std::string_view text);

// Rewrites `out` from byte `from` on with each control character written as
// an escape: "\x1b" for a C0 control or DEL, "\u009b" for a C1 control.
// Text without any is left as it is, at the cost of one scan.
void escape_control_chars(std::string& out, std::size_t from = 0);

// Appends the text with its control characters escaped.
void append_control_escaped(std::string& out, std::string_view text);

// The text with its control characters escaped.
std::string control_escaped(std::string_view text);

// The text itself where it holds no control character, else its escaped
// form, made in `room`.
std::string_view control_escaped(std::string_view text, std::string& room);

// The same for a message of several lines: its line feeds stay.
std::string control_escaped_lines(std::string_view text);

// Escapes the text's control characters in place but for those that lay a
// text out: line feeds, tabs and a carriage return before a line feed. A
// text plan written back (anonymized) keeps its lines and the tabs a log
// starts them with.
void escape_control_chars_but_layout(std::string& text);

}  // namespace trob::util
