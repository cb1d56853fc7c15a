#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/plan.h"
#include "model/plan_input_error.h"

namespace trob::clean {

// Which reader reads the cleaned plan: the detected form's, or the one named.
// (`auto` is a keyword, hence the underscore.)
enum class InputFormat { auto_, text, json, yaml, xml };

// The word the command line uses: "auto", "text", "json", "yaml", "xml".
std::string_view word(InputFormat format);
std::optional<InputFormat> parse_input_format(std::string_view word);

// The one entry for plan text: cleans it, detects its form and reads it with
// the chosen reader. Input of no recognisable form is refused whatever reader
// is named.
std::expected<model::Plan, model::PlanInputError> parse_plan_input(std::string_view text,
                                                                   InputFormat format);

// A "trob: " line for standard error about how the input was read (a log
// of several plans of which only the first was read), or empty.
std::string reading_notice(std::string_view text);

// The number of the text's last line that holds more than blanks, from 1.
std::uint64_t last_filled_line(std::string_view text);

// A "trob: " line for standard error about a text plan read from `text` that
// seems to have lost its last lines, or empty: a node on the way from the
// root to the plan's last node lacks an input that its kind always has. It
// names the text's last filled line, which is counted only then. Empty where
// the plan's timing lines, which come last, are there, and for the structured
// forms, which are refused when cut.
std::string cut_tree_notice(const model::Plan& plan, std::string_view text);

}  // namespace trob::clean
