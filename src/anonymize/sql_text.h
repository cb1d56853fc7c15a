#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trob::anonymize {

// A quoted run of a text: its bytes [begin, end) and what it stands for.
struct QuotedRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string value;
  bool operator==(const QuotedRun&) const = default;
};

// Whether a scan decodes what each run stands for, or only finds the runs
// (leaving their values empty) for a caller that reads the few it needs.
enum class RunValues { decoded, none };

// The string constants of a SQL text as the server's lexer sees them, without
// needing the text to parse: '...' with doubled quotes, E'...' with backslash
// escapes, U&'...' and $tag$...$tag$, passing over comments, quoted names and
// bit strings. A constant that never closes runs to the end of the text, so
// that a text cut short inside a literal still gives the literal up.
std::vector<QuotedRun> scan_string_constants(std::string_view sql,
                                             RunValues values = RunValues::decoded);

// The names of a SQL text that no parser could read: its quoted names, and
// its bare words other than keywords, function names (a word before "(") and
// type names (the words after "::").
std::vector<std::string> scan_names(std::string_view sql);

// The opening tag of a dollar-quoted string at `pos` ("$$", "$body$",
// "$é$"), or empty when none starts there. As in the server's lexer, a tag
// is a letter, "_" or any byte of a non-ASCII character, then those or
// digits; a "$" that ends a word ("a$") or opens a parameter ("$1") opens
// none. Every reader of SQL text here asks this one.
std::string_view dollar_tag(std::string_view text, std::size_t pos);

// The value of the single-quoted run [open, close] of a text (both quotes
// included), read as an escape string when `escapes` is set.
std::string quoted_value(std::string_view run, bool escapes);

// Whether an "E" (or "e") right before `quote` makes the literal there an
// escape string: it must not end a longer word.
bool is_escape_string_prefix(std::string_view text, std::size_t quote);

// Appends the character an escape named; a value that no character has
// becomes the replacement character.
void append_scalar(std::string& out, std::uint32_t scalar);

// The position of the quote that closes the single-quoted literal opened at
// `open`, doubled quotes (and, in an escape string, backslashed characters)
// being part of it; npos when it does not close.
std::size_t closing_quote(std::string_view text, std::size_t open, bool escapes);

// Appends each line break of the text with the spaces and tabs that start
// the line after it: a part of a text replaced by something shorter leaves
// its lines, and the indentation a log or a paste gave each of them, where
// they were.
void append_line_breaks(std::string& out, std::string_view text);

// A query text made fit to share, read as the server's lexer reads it: each
// comment emptied (its markers and line breaks stay, with the indentation
// after each break), since a comment says anything in any form ("-- ssn
// 078-05-1120"); each string constant and each number for which
// `placeholder` gives one (a number is a value masked where the plan printed
// it quoted, '-5'::integer) written as that placeholder in quotes. A
// constant that already reads as a placeholder ('value3') stays, so that
// one given its placeholder before is not given another. `comments` counts
// the comments that held something.
struct MaskedSql {
  std::string text;
  std::size_t comments = 0;
};
using ValuePlaceholder = std::function<std::optional<std::string>(std::string_view value)>;
MaskedSql mask_sql_text(std::string_view sql, const ValuePlaceholder& placeholder);

}  // namespace trob::anonymize
