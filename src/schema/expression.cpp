/*
 * Turns expression trees from the PostgreSQL parser back into SQL text. expression_operands lists
 * a node's direct operands, deparse_expression walks the tree over a stack of its own, and
 * render_node builds each node's text from the finished texts of its operands. The listing and the
 * rendering must agree on the operand order, as texts are matched to their places by position
 * alone. canonical_expression starts from SQL text instead: it parses the text and renders it in
 * the style meant for comparison. A form that cannot be written faithfully gives no text, and that
 * makes the whole expression absent.
 */
#include "schema/expression.h"

#include <fmt/format.h>

#include <vector>

#include "pgquery/parse.h"

namespace trob::schema {

namespace {

using google::protobuf::RepeatedPtrField;
using pg_query::Node;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// A quote inside the text is doubled, so it's becomes 'it''s'. Backslashes are copied as they are.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Accepts an optional minus, then digits with at most one point and at least one digit: "-1.5",
// ".5" and "5." pass, while "", "-", ".", "+1" and "1e5" do not.
bool is_plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// The names of a qualified name, each as the server writes it; pg_catalog is
// left out, as the server leaves it out of what it writes.
std::optional<std::string> dotted_names(const RepeatedPtrField<Node>& names) {
  std::vector<std::string> parts;
  for (const auto& name : names) {
    if (!name.has_string()) return std::nullopt;
    // Only a leading pg_catalog with something after it is dropped: pg_catalog.int4 becomes int4,
    // but a name that is just pg_catalog stays.
    if (name.string().sval() == "pg_catalog" && parts.empty() && names.size() > 1) continue;
    parts.push_back(quote_identifier(name.string().sval()));
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, ".");
}

// Builds name, modifiers and brackets in that order, so numeric(10,2)[] comes back as
// numeric(10,2)[]. The parser turns integer into pg_catalog.int4, which is written int4 here.
// Array sizes are not kept: int4[3] gives int4[].
std::optional<std::string> type_text(const pg_query::TypeName& type) {
  if (type.setof() || type.pct_type()) return std::nullopt;
  auto name = dotted_names(type.names());
  if (!name) return std::nullopt;
  std::vector<std::string> modifiers;
  for (const auto& modifier : type.typmods()) {
    // Modifiers other than integer constants make the type unknown rather than being dropped,
    // since the type without them would be a different one.
    if (!modifier.has_a_const() || !modifier.a_const().has_ival()) return std::nullopt;
    modifiers.push_back(fmt::format("{}", modifier.a_const().ival().ival()));
  }
  std::string text = *name;
  if (!modifiers.empty()) text += "(" + join(modifiers, ",") + ")";
  for (int i = 0; i < type.array_bounds_size(); ++i) text += "[]";
  return text;
}

std::optional<std::string> constant_text(const pg_query::A_Const& constant) {
  // Tested before the switch, because a NULL has no value set and would otherwise end in the
  // default branch as unknown.
  if (constant.isnull()) return "NULL";
  switch (constant.val_case()) {
    case pg_query::A_Const::kIval:
      return fmt::format("{}", constant.ival().ival());
    case pg_query::A_Const::kFval:
      // The parser keeps such a number as text, so a fraction or an integer too large for ival is
      // written back digit for digit, without rounding.
      return constant.fval().fval();
    case pg_query::A_Const::kBoolval:
      return constant.boolval().boolval() ? "true" : "false";
    case pg_query::A_Const::kSval:
      return quote_literal(constant.sval().sval());
    case pg_query::A_Const::kBsval: {
      // The parser keeps the letter of B'101' and X'1F' in front of the digits.
      const std::string& bits = constant.bsval().bsval();
      // Without this check bits[0] and substr(1) below would have no letter to work on. With it,
      // b101 gives B'101' and x1F gives X'1F'.
      if (bits.empty()) return std::nullopt;
      return fmt::format("{}{}", bits[0] == 'x' ? 'X' : 'B',
                         quote_literal(std::string_view(bits).substr(1)));
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> value_function_text(pg_query::SQLValueFunctionOp op) {
  switch (op) {
    case pg_query::SVFOP_CURRENT_DATE:
      return "CURRENT_DATE";
    case pg_query::SVFOP_CURRENT_TIME:
      return "CURRENT_TIME";
    case pg_query::SVFOP_CURRENT_TIMESTAMP:
      return "CURRENT_TIMESTAMP";
    case pg_query::SVFOP_LOCALTIME:
      return "LOCALTIME";
    case pg_query::SVFOP_LOCALTIMESTAMP:
      return "LOCALTIMESTAMP";
    case pg_query::SVFOP_CURRENT_USER:
      return "CURRENT_USER";
    case pg_query::SVFOP_SESSION_USER:
      return "SESSION_USER";
    case pg_query::SVFOP_USER:
      return "USER";
    // The forms with a precision, such as CURRENT_TIMESTAMP(3), have operation codes of their own
    // and end here as unknown.
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> boolean_test_text(pg_query::BoolTestType type) {
  switch (type) {
    case pg_query::IS_TRUE:
      return "IS TRUE";
    case pg_query::IS_NOT_TRUE:
      return "IS NOT TRUE";
    case pg_query::IS_FALSE:
      return "IS FALSE";
    case pg_query::IS_NOT_FALSE:
      return "IS NOT FALSE";
    case pg_query::IS_UNKNOWN:
      return "IS UNKNOWN";
    case pg_query::IS_NOT_UNKNOWN:
      return "IS NOT UNKNOWN";
    default:
      return std::nullopt;
  }
}

// The operator's own name, the schema of OPERATOR(schema.op) left out.
std::optional<std::string> operator_name(const pg_query::A_Expr& expr) {
  if (expr.name().empty()) return std::nullopt;
  const Node& last = expr.name(expr.name_size() - 1);
  if (!last.has_string()) return std::nullopt;
  return last.string().sval();
}

// Null when the node is not a list, which lets the caller tell the right side of IN or BETWEEN
// from a single operand.
const RepeatedPtrField<Node>* list_items(const Node& node) {
  return node.has_list() ? &node.list().items() : nullptr;
}

}  // namespace

// The order of this list is a contract with render_node, which takes the operand texts one after
// another. An operand added, dropped or moved here needs the same change there, or the later texts
// land in the wrong places. The pointers refer into the given node, so the tree must outlive them.
// Leaves and unhandled kinds both give an empty list; render_node then decides whether there is a
// text.
std::vector<const Node*> expression_operands(const Node& node) {
  std::vector<const Node*> out;
  const auto all = [&](const RepeatedPtrField<Node>& nodes) {
    for (const auto& n : nodes) out.push_back(&n);
  };
  switch (node.node_case()) {
    case Node::kAExpr: {
      const auto& expr = node.a_expr();
      // A prefix operator, as in -x, has no left side, so its right operand comes first in the
      // list.
      if (expr.has_lexpr()) out.push_back(&expr.lexpr());
      if (!expr.has_rexpr()) break;
      // The list is flattened into its items: a IN (1, 2) yields a, 1, 2, and a BETWEEN 1 AND 5
      // yields a, 1, 5. The list node itself is never rendered, since render_node has no case for
      // it.
      if (const auto* items = list_items(expr.rexpr())) {
        all(*items);
      } else {
        out.push_back(&expr.rexpr());
      }
      break;
    }
    case Node::kTypeCast:
      if (node.type_cast().has_arg()) out.push_back(&node.type_cast().arg());
      break;
    case Node::kFuncCall:
      all(node.func_call().args());
      break;
    case Node::kNamedArgExpr:
      if (node.named_arg_expr().has_arg()) out.push_back(&node.named_arg_expr().arg());
      break;
    case Node::kBoolExpr:
      all(node.bool_expr().args());
      break;
    case Node::kNullTest:
      if (node.null_test().has_arg()) out.push_back(&node.null_test().arg());
      break;
    case Node::kBooleanTest:
      if (node.boolean_test().has_arg()) out.push_back(&node.boolean_test().arg());
      break;
    case Node::kCoalesceExpr:
      all(node.coalesce_expr().args());
      break;
    case Node::kMinMaxExpr:
      all(node.min_max_expr().args());
      break;
    case Node::kRowExpr:
      all(node.row_expr().args());
      break;
    case Node::kAArrayExpr:
      all(node.a_array_expr().elements());
      break;
    case Node::kCollateClause:
      if (node.collate_clause().has_arg()) out.push_back(&node.collate_clause().arg());
      break;
    // CASE x WHEN 1 THEN 'a' ELSE 'b' END yields x, 1, 'a', 'b': the tested value if there is one,
    // each condition followed by its result, then the ELSE value.
    case Node::kCaseExpr: {
      const auto& expr = node.case_expr();
      if (expr.has_arg()) out.push_back(&expr.arg());
      for (const auto& when : expr.args()) {
        if (!when.has_case_when()) continue;
        out.push_back(&when.case_when().expr());
        out.push_back(&when.case_when().result());
      }
      if (expr.has_defresult()) out.push_back(&expr.defresult());
      break;
    }
    // Yields the base, then the bounds of each subscript, lower before upper. Field names are not
    // expressions, so render_indirection reads them from the node itself.
    case Node::kAIndirection: {
      const auto& expr = node.a_indirection();
      out.push_back(&expr.arg());
      for (const auto& step : expr.indirection()) {
        if (!step.has_a_indices()) continue;
        if (step.a_indices().has_lidx()) out.push_back(&step.a_indices().lidx());
        if (step.a_indices().has_uidx()) out.push_back(&step.a_indices().uidx());
      }
      break;
    }
    default:
      break;
  }
  return out;
}

namespace {

// A cursor over the operand texts of one node. It refers to the vector without owning it, so it
// must not outlive it. take() does not check the range: take only as many texts as
// expression_operands listed for the node. rest() copies what is left and does not move the
// cursor.
struct Parts {
  const std::vector<std::string>& texts;
  std::size_t next = 0;
  const std::string& take() { return texts[next++]; }
  std::vector<std::string> rest() {
    return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(next), texts.end());
  }
};

// Operators come out in parentheses, so the result can be put inside any parent without regard to
// precedence. NULLIF needs none, being written like a function call. LIKE and its relatives appear
// under the operator name the parser gives them: a LIKE 'x%' becomes (a ~~ 'x%').
std::optional<std::string> render_a_expr(const pg_query::A_Expr& expr, Parts parts) {
  const auto op = operator_name(expr);
  if (!op) return std::nullopt;
  // A list on the right was flattened into several operand texts, so the kinds that expect a
  // single right operand refuse it and IN and BETWEEN require it.
  const bool listed = expr.has_rexpr() && expr.rexpr().has_list();
  switch (expr.kind()) {
    case pg_query::AEXPR_OP:
    case pg_query::AEXPR_LIKE:
    case pg_query::AEXPR_ILIKE:
    case pg_query::AEXPR_SIMILAR:
      if (listed || !expr.has_rexpr()) return std::nullopt;
      if (!expr.has_lexpr()) return fmt::format("({} {})", *op, parts.take());
      {
        // Taken in a statement of its own, because C++ does not fix the order in which call
        // arguments are evaluated: two take() calls in one format call could swap left and right.
        // The other cases follow the same rule.
        const std::string& left = parts.take();
        return fmt::format("({} {} {})", left, *op, parts.take());
      }
    case pg_query::AEXPR_OP_ANY:
    case pg_query::AEXPR_OP_ALL: {
      if (listed || !expr.has_lexpr()) return std::nullopt;
      const std::string& left = parts.take();
      return fmt::format("({} {} {} ({}))", left, *op,
                         expr.kind() == pg_query::AEXPR_OP_ANY ? "ANY" : "ALL", parts.take());
    }
    case pg_query::AEXPR_DISTINCT:
    case pg_query::AEXPR_NOT_DISTINCT: {
      if (listed || !expr.has_lexpr()) return std::nullopt;
      const std::string& left = parts.take();
      const std::string text = fmt::format("({} IS DISTINCT FROM {})", left, parts.take());
      // IS NOT DISTINCT FROM is written as the negation: (NOT (a IS DISTINCT FROM b)).
      return expr.kind() == pg_query::AEXPR_DISTINCT ? text : fmt::format("(NOT {})", text);
    }
    case pg_query::AEXPR_NULLIF: {
      if (listed || !expr.has_lexpr()) return std::nullopt;
      const std::string& left = parts.take();
      return fmt::format("NULLIF({}, {})", left, parts.take());
    }
    case pg_query::AEXPR_IN: {
      // Stored as a comparison with an array, and written back so.
      if (!listed || !expr.has_lexpr()) return std::nullopt;
      const std::string& left = parts.take();
      // The parser names the operator "=" for IN and "<>" for NOT IN. So a IN (1, 2) gives (a =
      // ANY (ARRAY[1, 2])) and a NOT IN (1, 2) gives (a <> ALL (ARRAY[1, 2])).
      const bool in = *op == "=";
      return fmt::format("({} {} {} (ARRAY[{}]))", left, *op, in ? "ANY" : "ALL",
                         join(parts.rest(), ", "));
    }
    case pg_query::AEXPR_BETWEEN:
    case pg_query::AEXPR_NOT_BETWEEN: {
      // Exactly value, low and high are needed for the three takes below.
      if (!listed || !expr.has_lexpr() || parts.texts.size() != 3) return std::nullopt;
      const std::string& value = parts.take();
      const std::string& low = parts.take();
      const std::string& high = parts.take();
      // Written as the two comparisons it stands for, with the value repeated: a BETWEEN 1 AND 5
      // gives ((a >= 1) AND (a <= 5)), and NOT BETWEEN gives ((a < 1) OR (a > 5)). The SYMMETRIC
      // kinds are not handled and fall to the default.
      if (expr.kind() == pg_query::AEXPR_BETWEEN) {
        return fmt::format("(({0} >= {1}) AND ({0} <= {2}))", value, low, high);
      }
      return fmt::format("(({0} < {1}) OR ({0} > {2}))", value, low, high);
    }
    default:
      return std::nullopt;
  }
}

// A string constant cast to a type, as the server writes a negative number
// ('-1.5'::numeric): the canonical style writes the number.
bool is_cast_number(const pg_query::TypeCast& cast) {
  return cast.has_arg() && cast.arg().has_a_const() && cast.arg().a_const().has_sval() &&
         is_plain_number(cast.arg().a_const().sval().sval());
}

// The casts that say nothing about what is compared: the type of a constant,
// and the casts to a text type that the server writes where a function takes
// text (lower((email)::text) for a varchar column).
bool drops_in_comparison(const pg_query::TypeCast& cast) {
  if (cast.arg().has_a_const()) return true;
  // Only the last name counts, so text and pg_catalog.text are treated alike. A cast to an array
  // such as text[] is kept.
  const auto& names = cast.type_name().names();
  if (names.empty() || !names[names.size() - 1].has_string()) return false;
  const std::string& type = names[names.size() - 1].string().sval();
  return cast.type_name().array_bounds_size() == 0 &&
         (type == "text" || type == "varchar" || type == "bpchar" || type == "name");
}

std::optional<std::string> render_indirection(const pg_query::A_Indirection& expr, Parts parts) {
  std::string text = parts.take();
  // A subscript can follow a bare column directly, as in a[1]; any other base is wrapped, as in
  // (f(x))[1].
  if (!expr.arg().has_column_ref()) text = "(" + text + ")";
  for (const auto& step : expr.indirection()) {
    if (step.has_a_indices()) {
      const auto& indices = step.a_indices();
      if (indices.is_slice()) {
        // An absent bound has no text in parts, so it must not be taken; it stays empty, and a[2:]
        // comes back as a[2:]. Lower is taken before upper, matching expression_operands.
        std::string low = indices.has_lidx() ? parts.take() : std::string();
        std::string high = indices.has_uidx() ? parts.take() : std::string();
        text += fmt::format("[{}:{}]", low, high);
      } else {
        // A plain subscript is held in the upper index; the lower one is used by slices only.
        if (!indices.has_uidx()) return std::nullopt;
        text += fmt::format("[{}]", parts.take());
      }
    } else if (step.has_string()) {
      // Without parentheses col.f would read as column f of table col, so it becomes (col).f. A
      // text that already starts with one is left alone, which keeps a longer path at (col).f.g.
      if (!text.starts_with('(')) text = "(" + text + ")";
      text += "." + quote_identifier(step.string().sval());
    } else {
      return std::nullopt;
    }
  }
  return text;
}

std::string without_outer_parens(std::string_view text);

// Whether one pair of parentheses wraps the whole text.
bool is_wrapped(std::string_view text) { return without_outer_parens(text).size() != text.size(); }

// Renders one node, given the texts of its operands in the order of expression_operands. An absent
// result means the form is not supported, and deparse_expression then gives up on the whole
// expression.
std::optional<std::string> render_node(const Node& node, const std::vector<std::string>& texts,
                                       ExpressionStyle style) {
  Parts parts{texts};
  switch (node.node_case()) {
    case Node::kColumnRef: {
      std::vector<std::string> names;
      for (const auto& field : node.column_ref().fields()) {
        // A star, as in t.*, is a field that is not a string, so it makes the reference unknown.
        if (!field.has_string()) return std::nullopt;
        names.push_back(quote_identifier(field.string().sval()));
      }
      if (names.empty()) return std::nullopt;
      return join(names, ".");
    }
    case Node::kAConst:
      return constant_text(node.a_const());
    case Node::kAExpr:
      return render_a_expr(node.a_expr(), parts);
    case Node::kTypeCast: {
      const auto& cast = node.type_cast();
      if (!cast.has_arg() || !cast.has_type_name()) return std::nullopt;
      const auto type = type_text(cast.type_name());
      if (!type) return std::nullopt;
      if (style == ExpressionStyle::canonical) {
        // Must come before the next test, which accepts every cast constant and would return the
        // quoted text: '-1.5'::numeric has to give -1.5, not '-1.5'.
        if (is_cast_number(cast)) return cast.arg().a_const().sval().sval();
        if (drops_in_comparison(cast)) return parts.take();
      }
      const std::string& arg = parts.take();
      // The cast binds tighter than the other operators, so its argument needs parentheses unless
      // it is a constant, a function call or already wrapped. A column gives (email)::text, a sum
      // (a + b)::int4, and a cast within a cast ((x)::text)::name.
      if (cast.arg().has_a_const() || cast.arg().has_func_call() || is_wrapped(arg)) {
        return fmt::format("{}::{}", arg, *type);
      }
      return fmt::format("({})::{}", arg, *type);
    }
    case Node::kFuncCall: {
      const auto& call = node.func_call();
      // Name and arguments alone would not show these parts: count(DISTINCT x) would come out as
      // count(x). Such calls are therefore unknown.
      if (call.agg_star() || call.agg_distinct() || call.func_variadic() ||
          !call.agg_order().empty() || call.has_agg_filter() || call.has_over()) {
        return std::nullopt;
      }
      const auto name = dotted_names(call.funcname());
      if (!name) return std::nullopt;
      return fmt::format("{}({})", *name, join(parts.rest(), ", "));
    }
    case Node::kNamedArgExpr:
      return fmt::format("{} => {}", quote_identifier(node.named_arg_expr().name()), parts.take());
    case Node::kBoolExpr: {
      const auto op = node.bool_expr().boolop();
      if (texts.empty()) return std::nullopt;
      if (op == pg_query::NOT_EXPR) {
        if (texts.size() != 1) return std::nullopt;
        return fmt::format("(NOT {})", parts.take());
      }
      if (op != pg_query::AND_EXPR && op != pg_query::OR_EXPR) return std::nullopt;
      // AND and OR hold any number of operands in one node, so a AND b AND c gives (a AND b AND c)
      // with a single pair of parentheses.
      return "(" + join(texts, op == pg_query::AND_EXPR ? " AND " : " OR ") + ")";
    }
    case Node::kNullTest: {
      const auto type = node.null_test().nulltesttype();
      if (type != pg_query::IS_NULL && type != pg_query::IS_NOT_NULL) return std::nullopt;
      return fmt::format("({} {})", parts.take(),
                         type == pg_query::IS_NULL ? "IS NULL" : "IS NOT NULL");
    }
    case Node::kBooleanTest: {
      const auto test = boolean_test_text(node.boolean_test().booltesttype());
      if (!test) return std::nullopt;
      return fmt::format("({} {})", parts.take(), *test);
    }
    case Node::kCoalesceExpr:
      return fmt::format("COALESCE({})", join(texts, ", "));
    case Node::kMinMaxExpr: {
      const auto op = node.min_max_expr().op();
      if (op != pg_query::IS_GREATEST && op != pg_query::IS_LEAST) return std::nullopt;
      return fmt::format("{}({})", op == pg_query::IS_GREATEST ? "GREATEST" : "LEAST",
                         join(texts, ", "));
    }
    case Node::kRowExpr:
      // The word ROW is always written, so (a, b) and ROW(a, b) give the same text.
      return fmt::format("ROW({})", join(texts, ", "));
    case Node::kAArrayExpr:
      return fmt::format("ARRAY[{}]", join(texts, ", "));
    case Node::kCollateClause:
      // The server's own reading of an index key leaves the collation out, so
      // nothing else could be compared with it.
      return std::nullopt;
    case Node::kCaseExpr: {
      const auto& expr = node.case_expr();
      std::string text = "CASE";
      if (expr.has_arg()) text += " " + parts.take();
      for (const auto& when : expr.args()) {
        if (!when.has_case_when()) return std::nullopt;
        // Condition and result are taken in separate steps to keep their order, as they lie next
        // to each other in the operand list.
        const std::string& condition = parts.take();
        text += fmt::format(" WHEN {} THEN {}", condition, parts.take());
      }
      if (expr.has_defresult()) text += " ELSE " + parts.take();
      return text + " END";
    }
    case Node::kAIndirection:
      return render_indirection(node.a_indirection(), parts);
    case Node::kSqlvalueFunction: {
      const auto& function = node.sqlvalue_function();
      // The parser sets -1 when no precision was written; a precision would be lost in the fixed
      // words below.
      if (function.typmod() >= 0) return std::nullopt;
      const auto text = value_function_text(function.op());
      if (!text) return std::nullopt;
      return std::string(*text);
    }
    default:
      return std::nullopt;
  }
}

// One pair of parentheses around the whole text, as the server leaves it off
// an index key and a predicate.
std::string without_outer_parens(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::string(text);
  int depth = 0;
  bool in_quote = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quote) {
      // Only the kind of quote that opened the text closes it, so a " within '...' changes
      // nothing. A doubled quote closes and reopens at once, which leaves the count right.
      if (c == quote) in_quote = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      in_quote = true;
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
      // The first parenthesis has closed with text still to come, so the outer two are not a pair.
      if (depth == 0 && i + 1 < text.size()) return std::string(text);
    }
  }
  return std::string(text.substr(1, text.size() - 2));
}

}  // namespace

// Leaves a name bare when it has only lower-case ASCII letters, digits and underscores and does
// not start with a digit. Others are quoted with inner quotes doubled: Order gives "Order", 1a
// gives "1a", and an empty name gives a pair of quotes.
std::string quote_identifier(std::string_view name) {
  bool plain =
      !name.empty() && ((name.front() >= 'a' && name.front() <= 'z') || name.front() == '_');
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Expressions nest as deep as the SQL does, so the rendering keeps its own
// stack: a node is rendered once all of its operands have been.
std::optional<std::string> deparse_expression(const Node& expr, ExpressionStyle style) {
  // The number of finished parts is also the index of the next operand to visit, so no separate
  // counter is needed. For lower(a) || 'x' the root waits while lower(a) and then 'x' are
  // rendered, and is rendered itself once it has both texts.
  struct Frame {
    const Node* node;
    std::vector<const Node*> operands;
    std::vector<std::string> parts;
  };
  std::vector<Frame> stack;
  stack.push_back({&expr, expression_operands(expr), {}});
  while (true) {
    // This reference is valid only until the stack changes: push_back may move the frames, so the
    // loop starts over and fetches it again.
    Frame& top = stack.back();
    if (top.parts.size() < top.operands.size()) {
      const Node* next = top.operands[top.parts.size()];
      stack.push_back({next, expression_operands(*next), {}});
      continue;
    }
    // The text has to be built before pop_back, which destroys the frame that top refers to.
    auto text = render_node(*top.node, top.parts, style);
    stack.pop_back();
    // One operand that does not render makes the whole expression unknown.
    if (!text) return std::nullopt;
    // Only the root loses its outer parentheses; a nested operand keeps them, as its parent relies
    // on them for precedence.
    if (stack.empty()) return without_outer_parens(*text);
    stack.back().parts.push_back(std::move(*text));
  }
}

// Brings different spellings of an expression to one text: lower(email) and (lower((email)::text))
// both give lower(email). The text is placed in a SELECT because the parser reads whole
// statements, not lone expressions. Absent when it does not parse or holds a form that cannot be
// rendered.
std::optional<std::string> canonical_expression(std::string_view sql) {
  const std::string statement = fmt::format("SELECT ({})", sql);
  const auto parsed = pgquery::parse_sql(statement);
  if (!parsed || parsed->result().stmts_size() != 1) return std::nullopt;
  const auto& raw = parsed->result().stmts(0);
  if (!raw.has_stmt() || !raw.stmt().has_select_stmt()) return std::nullopt;
  const auto& select = raw.stmt().select_stmt();
  // The added parentheses do not guarantee a single expression: the text "a), (b" would parse as
  // two targets. Requiring one target and no FROM refuses such input instead of rendering just a
  // part of it.
  if (select.target_list_size() != 1 || !select.from_clause().empty() ||
      !select.target_list(0).has_res_target() || !select.target_list(0).res_target().has_val()) {
    return std::nullopt;
  }
  return deparse_expression(select.target_list(0).res_target().val(), ExpressionStyle::canonical);
}

}  // namespace trob::schema
