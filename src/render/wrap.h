#pragma once

#include <string>
#include <string_view>

namespace trob::render {

// Re-flows the words of a text into lines of at most 78 characters, joined by
// a line feed and the indent. The first line carries no indent: the caller's
// template supplies it, with `first_line_lead` characters more than the
// indent (a label such as "fix: "), which the first line gives up. A word
// longer than a line stands alone, unbroken.
std::string wrap_text(std::string_view text, std::string_view indent,
                      std::size_t first_line_lead = 0);
// The same, appended to `out`.
void append_wrapped(std::string& out, std::string_view text, std::string_view indent,
                    std::size_t first_line_lead = 0);

// The width a text output fits in: a terminal's 80 columns.
inline constexpr std::size_t TEXT_WIDTH = 80;

// Appends the words of a text so that no line passes TEXT_WIDTH columns,
// counting the indent: the first line continues one that already holds
// `first_column` characters, each further line starts with the indent. Where
// the indent leaves fewer than MIN_TEXT_COLUMNS (a deep tree), lines may run
// past the width to keep that many for the text. A word longer than a line
// stands alone, unbroken.
inline constexpr std::size_t MIN_TEXT_COLUMNS = 40;
void append_fitted(std::string& out, std::string_view text, std::string_view indent,
                   std::size_t first_column);

// Appends the text as append_fitted would where that is the text itself: it
// is printable ASCII words one space apart (nothing to escape, nothing to
// re-flow) and fits after `first_column` on a line whose later lines would
// be indented by `indent_chars`. False, with nothing appended, otherwise.
bool append_if_it_fits(std::string& out, std::string_view text, std::size_t first_column,
                       std::size_t indent_chars);

}  // namespace trob::render
