#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anonymize/own_words.h"
#include "model/plan.h"

namespace trob::anonymize {

// What to do with one string literal met in a plan text, given its value and
// whether a cast follows it ('x'::text): the text to put between its quotes,
// or nothing to leave it. The quotes stay where they were (an escape string's
// E goes), so the rewritten text pairs them as the original did.
// The value is only valid during the call.
using LiteralAction =
    std::function<std::optional<std::string>(std::string_view value, bool cast_follows)>;

// Goes over every string literal of a plan text in the form it was read as
// and lets `action` replace it. A structured document holds its expressions
// inside its own strings, escaped (JSON's \u00e9, XML's &#39;): those strings
// are decoded, read, and written back escaped when they changed. Every text
// is read quote by quote, since it need not be SQL at all and a paste may
// have mangled what was: the quote that closes one run is tried again as the
// opening of the next, so a stray apostrophe costs only the text up to the
// next literal, and never hides that literal.
std::string walk_literals(std::string_view text, model::SourceFormat format,
                          const LiteralAction& action);

// What the walks over a plan text need to know of it beforehand (EXPLAIN's
// own words, in a text plan), found once for a text walked several times.
std::vector<Span> walk_structure(std::string_view text, model::SourceFormat format);

// The same walk, with the text's structure found beforehand.
std::string walk_literals(std::string_view text, model::SourceFormat format,
                          const LiteralAction& action, const std::vector<Span>& structure);

// The same walk for what the action learns alone: makes no rewritten text.
void visit_literals(std::string_view text, model::SourceFormat format, const LiteralAction& action,
                    const std::vector<Span>& structure);

// The same over a text that is SQL throughout (a query): absent when nothing
// in it was replaced.
std::optional<std::string> walk_sql_literals(std::string_view sql, const LiteralAction& action);

// The string values of a JSON text (strings that are no keys), decoded.
std::vector<std::string> json_string_values(std::string_view json);

// Gives each literal of a plan text that the server printed with a cast
// behind it ('x'::text): whatever field holds an expression, its constants
// show this way, also where the plan reader kept no expression (a key it does
// not know, a literal holding a line break, a second plan in the paste).
void cast_literals(std::string_view text, model::SourceFormat format,
                   const std::vector<Span>& structure,
                   const std::function<void(std::string_view value)>& found);

// The end of the JSON string opening at `open`: past its closing quote, or at
// the end of the line when it has none.
std::size_t json_string_end(std::string_view text, std::size_t open);

// Rewrites every query text that a plan text holds: auto_explain's "Query
// Text" in each form (decoded from the form's escapes and written back in
// them) and the statements a server log holds around the plan.
using SqlRewrite = std::function<std::string(std::string_view sql)>;
std::string rewrite_query_texts(std::string text, model::SourceFormat format,
                                const SqlRewrite& rewrite);

}  // namespace trob::anonymize
