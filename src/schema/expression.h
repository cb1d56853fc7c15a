#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pgquery/nodes.h"

namespace trob::schema {

enum class ExpressionStyle {
  // As the server writes an expression back: every operator application in
  // parentheses, casts kept.
  display,
  // For comparison only: the same, without the casts of constants and the
  // casts to a text type, and a number the server writes as a cast string
  // ('-1.5'::numeric) written as the number.
  canonical,
};

// The SQL text of an expression from its parse tree, in the forms the server
// itself writes for an index key, an index predicate or a check (IN as
// = ANY (ARRAY[...]), BETWEEN as two comparisons). Absent when the tree holds
// a form this does not render faithfully: the caller must then treat the
// expression as unknown, never as something smaller.
std::optional<std::string> deparse_expression(const pg_query::Node& expr,
                                              ExpressionStyle style = ExpressionStyle::display);

// An SQL expression text parsed and rendered in the canonical style; absent
// when it does not parse as one expression or holds a form not rendered.
std::optional<std::string> canonical_expression(std::string_view sql);

// The operands an expression is rendered from, in the order they are
// rendered; a form that is not rendered has none and renders as nothing.
std::vector<const pg_query::Node*> expression_operands(const pg_query::Node& node);

// A name as the server writes it: as it stands when it is a plain lower-case
// identifier, else in double quotes with its quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace trob::schema
