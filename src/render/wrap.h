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

}  // namespace trob::render
