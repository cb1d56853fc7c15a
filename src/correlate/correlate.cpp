#include "correlate/correlate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "correlate/newer_syntax.h"
#include "correlate/query_nodes.h"
#include "pgquery/parse.h"
#include "pgquery/scan.h"
#include "pgquery/split.h"
#include "pgquery/walk.h"
#include "util/text.h"
#include "util/valid_utf8.h"

namespace trob::correlate {

namespace {

using pgquery::Token;
using pgquery::WalkedNode;

// Tokens that end an expression when they stand outside its brackets: list
// and statement separators, the AND and OR between conditions, and the
// keywords that begin the next part of a statement.
bool ends_expression(pg_query::Token kind) {
  switch (kind) {
    case pg_query::ASCII_44:  // ,
    case pg_query::ASCII_59:  // ;
    case pg_query::AND:
    case pg_query::OR:
    case pg_query::FROM:
    case pg_query::WHERE:
    case pg_query::GROUP_P:
    case pg_query::HAVING:
    case pg_query::ORDER:
    case pg_query::LIMIT:
    case pg_query::OFFSET:
    case pg_query::FETCH:
    case pg_query::WINDOW:
    case pg_query::UNION:
    case pg_query::INTERSECT:
    case pg_query::EXCEPT:
    case pg_query::RETURNING:
    case pg_query::FOR:
    case pg_query::INTO:
    case pg_query::ON:
    case pg_query::USING:
    case pg_query::JOIN:
    case pg_query::INNER_P:
    case pg_query::LEFT:
    case pg_query::RIGHT:
    case pg_query::FULL:
    case pg_query::CROSS:
    case pg_query::NATURAL:
    case pg_query::WHEN:
    case pg_query::THEN:
    case pg_query::ELSE:
    case pg_query::END_P:
    case pg_query::SELECT:
    case pg_query::VALUES:
    case pg_query::SET:
      return true;
    default:
      return false;
  }
}

bool opens(pg_query::Token kind) {
  return kind == pg_query::ASCII_40 || kind == pg_query::ASCII_91;
}
bool closes(pg_query::Token kind) {
  return kind == pg_query::ASCII_41 || kind == pg_query::ASCII_93;
}

// The query's tokens, for finding where an expression ends: the parse tree
// records where its nodes begin, not where they end.
class QueryTokens {
 public:
  explicit QueryTokens(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const std::vector<Token>& all() const { return tokens_; }
  std::vector<Token> release() && { return std::move(tokens_); }

  // The bytes [start, end) of the expression whose recorded positions run from
  // `first` to `last`: from the token at `first` to the last token that still
  // belongs to it (IS NULL, DESC NULLS LAST and closing brackets have no
  // position of their own), with the brackets that it opens or closes
  // balanced.
  std::optional<std::pair<std::size_t, std::size_t>> span(
      std::uint64_t first, std::uint64_t last,
      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) const {
    const std::optional<std::size_t> begin = at(first);
    const std::optional<std::size_t> stop = at(last);
    if (!begin || !stop || *stop < *begin) return std::nullopt;
    std::size_t b = *begin;
    std::size_t e = *stop;
    std::ptrdiff_t depth = 0;
    std::ptrdiff_t lowest = 0;
    for (std::size_t i = b; i <= e; ++i) {
      if (opens(tokens_[i].kind)) ++depth;
      if (closes(tokens_[i].kind)) lowest = std::min(lowest, --depth);
    }
    // A bracket closed inside that opened before the first position: the
    // expression begins at its opening bracket.
    for (; lowest < 0 && b > 0 && opens(tokens_[b - 1].kind); ++lowest) {
      --b;
      ++depth;
    }
    while (e + 1 < tokens_.size() && tokens_[e + 1].start < limit) {
      const pg_query::Token kind = tokens_[e + 1].kind;
      if (depth == 0 && (closes(kind) || ends_expression(kind))) break;
      if (opens(kind)) ++depth;
      if (closes(kind)) --depth;
      ++e;
    }
    return std::pair{tokens_[b].start, tokens_[e].end};
  }

  // Whether a token of the kind begins in the bytes [start, end).
  bool holds_kind(std::size_t start, std::size_t end, pg_query::Token kind) const {
    auto it = std::ranges::lower_bound(tokens_, start, {}, &Token::start);
    for (; it != tokens_.end() && it->start < end; ++it) {
      if (it->kind == kind) return true;
    }
    return false;
  }

  // The bytes [start, end) of the query with every comment between its
  // tokens replaced by a blank.
  std::string without_comments(std::string_view query, std::size_t start, std::size_t end) const {
    std::string out;
    auto it = std::ranges::lower_bound(tokens_, start, {}, &Token::start);
    std::size_t previous_end = start;
    for (; it != tokens_.end() && it->end <= end; ++it) {
      const std::string_view gap = query.substr(previous_end, it->start - previous_end);
      if (!gap.empty()) out += util::is_blank(gap) ? std::string(gap) : std::string(" ");
      out += query.substr(it->start, it->end - it->start);
      previous_end = it->end;
    }
    return out;
  }

 private:
  // The token that holds the byte offset.
  std::optional<std::size_t> at(std::uint64_t offset) const {
    const auto it = std::ranges::upper_bound(tokens_, offset, {}, &Token::start);
    if (it == tokens_.begin()) return std::nullopt;
    const auto index = static_cast<std::size_t>(it - tokens_.begin() - 1);
    if (offset >= tokens_[index].end) return std::nullopt;
    return index;
  }

  std::vector<Token> tokens_;
};

// A clause and what attribution compares it by.
struct ClauseFacts {
  std::string op;
  std::set<std::string> constants;
};

struct Found {
  Clause clause;
  ClauseFacts facts;
};

// The text of an expression, or absent when its bounds are not known.
std::optional<std::pair<std::size_t, std::size_t>> expression_span(const QueryTokens& tokens,
                                                                   const ExpressionFacts& facts) {
  if (!facts.first || !facts.last) return std::nullopt;
  return tokens.span(*facts.first, *facts.last);
}

void add_clause(std::string_view query, const QueryTokens& tokens, ClauseKind kind,
                const pg_query::Node& node, std::vector<Found>& found) {
  ExpressionFacts facts = expression_facts(node);
  if (facts.columns.empty()) return;
  const auto span = expression_span(tokens, facts);
  if (!span) return;
  found.push_back(
      {.clause = {.kind = kind,
                  .text = std::string(query.substr(span->first, span->second - span->first)),
                  .columns = std::move(facts.columns),
                  .start = span->first},
       .facts = {.op = condition_operator(node), .constants = std::move(facts.constants)}});
}

void add_conjuncts(std::string_view query, const QueryTokens& tokens, ClauseKind kind,
                   const pg_query::Node& condition, std::vector<Found>& found) {
  for (const pg_query::Node* conjunct : conjuncts(condition)) {
    add_clause(query, tokens, kind, *conjunct, found);
  }
}

// Every conjunct of every WHERE, JOIN ... ON and HAVING condition and every
// ORDER BY item, in ascending order of start.
std::vector<Found> find_clauses(std::string_view query, const QueryTokens& tokens,
                                const std::vector<WalkedNode>& walked) {
  std::vector<Found> found;
  for (const WalkedNode& w : walked) {
    if (const auto* select = w.get<pg_query::SelectStmt>()) {
      if (select->has_where_clause()) {
        add_conjuncts(query, tokens, ClauseKind::where, select->where_clause(), found);
      }
      if (select->has_having_clause()) {
        add_conjuncts(query, tokens, ClauseKind::having, select->having_clause(), found);
      }
      for (const pg_query::Node& item : select->sort_clause()) {
        if (item.node_case() == pg_query::Node::kSortBy && item.sort_by().has_node()) {
          add_clause(query, tokens, ClauseKind::order_by, item, found);
        }
      }
    } else if (const auto* update = w.get<pg_query::UpdateStmt>()) {
      if (update->has_where_clause()) {
        add_conjuncts(query, tokens, ClauseKind::where, update->where_clause(), found);
      }
    } else if (const auto* remove = w.get<pg_query::DeleteStmt>()) {
      if (remove->has_where_clause()) {
        add_conjuncts(query, tokens, ClauseKind::where, remove->where_clause(), found);
      }
    } else if (const auto* join = w.get<pg_query::JoinExpr>()) {
      if (join->has_quals())
        add_conjuncts(query, tokens, ClauseKind::join_on, join->quals(), found);
    }
  }
  std::ranges::stable_sort(found, {}, [](const Found& f) { return f.clause.start; });
  const auto duplicates =
      std::ranges::unique(found, {}, [](const Found& f) { return f.clause.start; });
  found.erase(duplicates.begin(), duplicates.end());
  return found;
}

// The value of an OFFSET or LIMIT that is an integer constant.
std::optional<std::int64_t> integer_constant(bool present, const pg_query::Node& node) {
  if (!present || node.node_case() != pg_query::Node::kAConst || !node.a_const().has_ival()) {
    return std::nullopt;
  }
  return node.a_const().ival().ival();
}

// The string constant of a LIKE pattern, looking through casts and the
// like_escape() call that an ESCAPE clause becomes.
const std::string* pattern_constant(const pg_query::Node& pattern) {
  const pg_query::Node* node = &pattern;
  while (true) {
    if (node->node_case() == pg_query::Node::kTypeCast && node->type_cast().has_arg()) {
      node = &node->type_cast().arg();
    } else if (node->node_case() == pg_query::Node::kFuncCall &&
               node->func_call().args_size() > 0 && node->func_call().funcname_size() > 0 &&
               node->func_call().funcname(node->func_call().funcname_size() - 1).string().sval() ==
                   "like_escape") {
      node = &node->func_call().args(0);
    } else {
      break;
    }
  }
  if (node->node_case() != pg_query::Node::kAConst || !node->a_const().has_sval()) return nullptr;
  return &node->a_const().sval().sval();
}

bool is_like(const pg_query::A_Expr& expr) {
  if (expr.kind() == pg_query::AEXPR_LIKE || expr.kind() == pg_query::AEXPR_ILIKE) {
    return expr.name_size() > 0 && expr.name(0).node_case() == pg_query::Node::kString &&
           (expr.name(0).string().sval() == "~~" || expr.name(0).string().sval() == "~~*");
  }
  if (expr.kind() != pg_query::AEXPR_OP || expr.name_size() == 0) return false;
  const pg_query::Node& name = expr.name(expr.name_size() - 1);
  return name.node_case() == pg_query::Node::kString &&
         (name.string().sval() == "~~" || name.string().sval() == "~~*");
}

// A function call or cast with a column among what it wraps.
bool wraps_column(const pg_query::Node& operand) {
  if (operand.node_case() != pg_query::Node::kFuncCall &&
      operand.node_case() != pg_query::Node::kTypeCast) {
    return false;
  }
  return !expression_facts(operand).columns.empty();
}

// The names by which a FROM list's relations may be referred to, not looking
// into subqueries: each table's name and its alias, a subquery's alias.
void add_from_names(const google::protobuf::RepeatedPtrField<pg_query::Node>& from,
                    std::set<std::string>& names) {
  std::vector<const pg_query::Node*> stack;
  for (const pg_query::Node& item : from) stack.push_back(&item);
  while (!stack.empty()) {
    const pg_query::Node* item = stack.back();
    stack.pop_back();
    if (item->node_case() == pg_query::Node::kRangeVar) {
      names.insert(util::to_lower(item->range_var().relname()));
      if (item->range_var().has_alias()) {
        names.insert(util::to_lower(item->range_var().alias().aliasname()));
      }
    } else if (item->node_case() == pg_query::Node::kJoinExpr) {
      if (item->join_expr().has_larg()) stack.push_back(&item->join_expr().larg());
      if (item->join_expr().has_rarg()) stack.push_back(&item->join_expr().rarg());
    } else if (item->node_case() == pg_query::Node::kRangeSubselect &&
               item->range_subselect().has_alias()) {
      names.insert(util::to_lower(item->range_subselect().alias().aliasname()));
    }
  }
}

// The relations a select list's stars select: all of the FROM list for `*`,
// the named one for `t.*`.
void add_star_relations(const pg_query::SelectStmt& select, QueryShape& shape) {
  for (const pg_query::Node& entry : select.target_list()) {
    if (entry.node_case() != pg_query::Node::kResTarget || !entry.res_target().has_val()) continue;
    const pg_query::Node& value = entry.res_target().val();
    if (value.node_case() != pg_query::Node::kColumnRef) continue;
    const auto& fields = value.column_ref().fields();
    if (fields.empty() || fields.rbegin()->node_case() != pg_query::Node::kAStar) continue;
    shape.selects_star = true;
    if (fields.size() == 1) {
      add_from_names(select.from_clause(), shape.star_relations);
    } else if (const pg_query::Node& qualifier = fields.at(fields.size() - 2);
               qualifier.node_case() == pg_query::Node::kString) {
      shape.star_relations.insert(util::to_lower(qualifier.string().sval()));
    }
  }
}

std::string text_of(std::string_view query, const QueryTokens& tokens,
                    const ExpressionFacts& facts) {
  const auto span = expression_span(tokens, facts);
  if (!span) return {};
  return std::string(query.substr(span->first, span->second - span->first));
}

// The text of an operator's left operand for a statement of trob's own: its
// tokens with the
// blanks between them, a comment becoming one blank, so that no `--` comment
// in the query can swallow the rest of the statement's line.
std::string operand_text(std::string_view query, const QueryTokens& tokens,
                         const pg_query::A_Expr& expr) {
  const ExpressionFacts facts = expression_facts(expr.lexpr());
  if (!facts.first || !facts.last || expr.location() < 0) return {};
  // The operand ends before its operator.
  const auto span =
      tokens.span(*facts.first, *facts.last, static_cast<std::uint64_t>(expr.location()));
  if (!span) return {};
  return tokens.without_comments(query, span->first, span->second);
}

// The text of an operator expression, from the bounds of its operands and of
// the operator itself.
std::string text_of(std::string_view query, const QueryTokens& tokens,
                    const pg_query::A_Expr& expr) {
  ExpressionFacts bounds;
  const auto extend = [&](std::optional<std::uint64_t> first, std::optional<std::uint64_t> last) {
    if (first) bounds.first = bounds.first ? std::min(*bounds.first, *first) : *first;
    if (last) bounds.last = bounds.last ? std::max(*bounds.last, *last) : *last;
  };
  for (const pg_query::Node* operand :
       {expr.has_lexpr() ? &expr.lexpr() : nullptr, expr.has_rexpr() ? &expr.rexpr() : nullptr}) {
    if (operand == nullptr) continue;
    const ExpressionFacts facts = expression_facts(*operand);
    extend(facts.first, facts.last);
  }
  if (expr.location() >= 0) {
    const auto location = static_cast<std::uint64_t>(expr.location());
    extend(location, location);
  }
  return text_of(query, tokens, bounds);
}

// Adds what the walked statements show to the shape of those before them.
void add_to_shape(std::string_view query, const QueryTokens& tokens,
                  const std::vector<WalkedNode>& walked, QueryShape& shape) {
  // The statements of EXISTS subqueries, whose select lists select nothing.
  std::unordered_set<const google::protobuf::Message*> existence_tests;
  for (const WalkedNode& w : walked) {
    if (const auto* link = w.get<pg_query::SubLink>()) {
      if (link->sub_link_type() == pg_query::EXISTS_SUBLINK && link->has_subselect()) {
        existence_tests.insert(pgquery::node_message(link->subselect()));
      }
      if (link->sub_link_type() == pg_query::ALL_SUBLINK && link->oper_name_size() > 0 &&
          link->oper_name(link->oper_name_size() - 1).string().sval() == "<>") {
        shape.has_not_in_subquery = true;
      }
    } else if (const auto* select = w.get<pg_query::SelectStmt>()) {
      if (!existence_tests.contains(w.message)) add_star_relations(*select, shape);
      if (select->distinct_clause_size() > 0) shape.has_distinct = true;
      if (!shape.offset) {
        shape.offset = integer_constant(select->has_limit_offset(), select->limit_offset());
      }
      if (!shape.limit) {
        shape.limit = integer_constant(select->has_limit_count(), select->limit_count());
      }
      for (const pg_query::Node& entry : select->target_list()) {
        if (expression_has_sublink(entry)) ++shape.select_list_subqueries;
      }
    } else if (const auto* boolean = w.get<pg_query::BoolExpr>()) {
      if (w.in_where && boolean->boolop() == pg_query::OR_EXPR) shape.has_top_level_or = true;
      if (boolean->boolop() == pg_query::NOT_EXPR &&
          std::ranges::any_of(boolean->args(), [](const pg_query::Node& arg) {
            return arg.node_case() == pg_query::Node::kSubLink &&
                   arg.sub_link().sub_link_type() == pg_query::ANY_SUBLINK;
          })) {
        shape.has_not_in_subquery = true;
      }
    } else if (w.get<pg_query::JoinExpr>() != nullptr) {
      shape.has_join = true;
    } else if (const auto* expr = w.get<pg_query::A_Expr>(); expr != nullptr && w.in_where) {
      if (expr->has_lexpr() && wraps_column(expr->lexpr())) {
        std::string predicate = text_of(query, tokens, *expr);
        std::string operand = operand_text(query, tokens, *expr);
        if (!predicate.empty() && !operand.empty()) {
          shape.function_wrapped_predicates.push_back(std::move(predicate));
          shape.function_wrapped_operands.push_back(std::move(operand));
        }
      }
      if (is_like(*expr) && expr->has_rexpr() && expr->has_lexpr()) {
        const std::string* pattern = pattern_constant(expr->rexpr());
        if (pattern != nullptr && !pattern->empty() &&
            (pattern->front() == '%' || pattern->front() == '_')) {
          shape.leading_wildcard_patterns.push_back(*pattern);
          shape.leading_wildcard_predicates.push_back(text_of(query, tokens, *expr));
          // An index lists a column bare and an expression in brackets.
          std::string operand = operand_text(query, tokens, *expr);
          if (expr->lexpr().node_case() != pg_query::Node::kColumnRef)
            operand = "(" + operand + ")";
          shape.leading_wildcard_operands.push_back(std::move(operand));
        }
      }
    }
  }
}

// A plan condition's conjunct, as attribution compares it.
struct Condition {
  std::set<std::string> columns;
  std::string op;
  std::set<std::string> constants;
};

// The conjuncts of a plan condition; empty when it does not parse as a WHERE
// condition ("(hashed SubPlan 1)" does not).
std::vector<Condition> read_condition(std::string_view text) {
  std::vector<Condition> read;
  const std::optional<pgquery::ParsedQuery> parsed =
      pgquery::parse_sql(std::string("select 1 where ").append(text));
  if (!parsed || parsed->result().stmts_size() != 1) return read;
  const pg_query::Node& statement = parsed->result().stmts(0).stmt();
  if (statement.node_case() != pg_query::Node::kSelectStmt ||
      !statement.select_stmt().has_where_clause()) {
    return read;
  }
  for (const pg_query::Node* conjunct : conjuncts(statement.select_stmt().where_clause())) {
    ExpressionFacts facts = expression_facts(*conjunct);
    if (facts.columns.empty()) continue;
    read.push_back({.columns = std::move(facts.columns),
                    .op = condition_operator(*conjunct),
                    .constants = std::move(facts.constants)});
  }
  return read;
}

// Two conditions may say the same thing when their constants agree where both
// carry some: they share one (an IN list and one of its values; BETWEEN and
// the two comparisons the plan shows for it; a LIKE pattern whose ESCAPE the
// plan spells another way).
bool constants_agree(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return true;
  const std::set<std::string>& small = a.size() <= b.size() ? a : b;
  const std::set<std::string>& large = a.size() <= b.size() ? b : a;
  return std::ranges::any_of(small, [&](const std::string& c) { return large.contains(c); });
}

std::string join_key(const std::set<std::string>& parts) {
  std::string key;
  for (const std::string& part : parts) key.append(part).push_back('\x1f');
  return key;
}

std::string join_key(std::string_view head, std::string_view part) {
  std::string key(head);
  key.push_back('\x1e');
  key.append(part);
  return key;
}

// The clauses looked up by what they say, so that a plan condition finds the
// clauses like it without looking at every clause: by their set of columns,
// and by one of their columns, each with or without one of their constants.
// An IN list of many thousand values gives one clause as many entries, so an
// entry is a key's number and a view of the constant, and the clauses of one
// entry a chain through one list: no string or list is made per constant.
class ClauseIndex {
 public:
  explicit ClauseIndex(const std::vector<Found>& found) : found_(found) {
    std::size_t constants = 0;
    for (const Found& f : found) constants += f.facts.constants.size();
    by_constant_.reserve(2 * constants);
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Found& f = found[i];
      keys.clear();
      keys.push_back(key_id(join_key(f.clause.columns)));
      for (const std::string& column : f.clause.columns)
        keys.push_back(key_id(join_key(column, "")));
      for (const std::uint32_t key : keys) {
        by_columns_[key].push_back(i);
        if (f.facts.constants.empty()) without_constants_[key].push_back(i);
        for (const std::string& constant : f.facts.constants) {
          by_constant_.push_back({.hash = keyed_hash(key, constant),
                                  .key = key,
                                  .clause = static_cast<std::uint32_t>(i),
                                  .constant = constant});
        }
      }
    }
    // A stable sort keeps the clauses of one constant in the order of the
    // query, which a lookup walks.
    std::ranges::stable_sort(by_constant_, {}, &KeyedConstant::hash);
  }

  // The clauses that say what the condition says, best first: the same
  // columns, else a shared column; constants that agree; the same operator
  // first. At most a few, so that a plan of many alike branches is not
  // attributed every branch's clause.
  std::vector<std::size_t> matches(const Condition& condition) const {
    std::vector<std::size_t> found = collect(condition, {join_key(condition.columns)});
    if (found.empty()) {
      std::vector<std::string> keys;
      for (const std::string& column : condition.columns) keys.push_back(join_key(column, ""));
      found = collect(condition, keys);
    }
    const auto shared = [&](std::size_t i) {
      return std::ranges::count_if(found_[i].clause.columns, [&](const std::string& c) {
        return condition.columns.contains(c);
      });
    };
    std::ranges::sort(found, [&](std::size_t a, std::size_t b) {
      const bool same_a = found_[a].facts.op == condition.op;
      const bool same_b = found_[b].facts.op == condition.op;
      if (same_a != same_b) return same_a;
      if (shared(a) != shared(b)) return shared(a) > shared(b);
      if (found_[a].clause.columns.size() != found_[b].clause.columns.size()) {
        return found_[a].clause.columns.size() < found_[b].clause.columns.size();
      }
      return found_[a].clause.start < found_[b].clause.start;
    });
    if (found.size() > MAX_MATCHES) found.resize(MAX_MATCHES);
    return found;
  }

 private:
  static constexpr std::size_t MAX_MATCHES = 4;
  // How many agreeing clauses one lookup gathers before it stops.
  static constexpr std::size_t MAX_GATHERED = 16;

  // A clause's constant under one of its keys. A list of 200,000 constants
  // makes as many entries: one array sorted once, not a node each.
  struct KeyedConstant {
    std::size_t hash;
    std::uint32_t key;
    std::uint32_t clause;
    std::string_view constant;
  };

  static std::size_t keyed_hash(std::uint32_t key, std::string_view constant) {
    return std::hash<std::string_view>{}(constant) ^ (std::size_t{key} * 0x9E3779B97F4A7C15);
  }

  std::uint32_t key_id(std::string key) {
    const auto [at, added] = key_ids_.try_emplace(std::move(key), key_ids_.size());
    return at->second;
  }

  std::optional<std::uint32_t> known_key(const std::string& key) const {
    const auto at = key_ids_.find(key);
    if (at == key_ids_.end()) return std::nullopt;
    return at->second;
  }

  std::vector<std::size_t> collect(const Condition& condition,
                                   const std::vector<std::string>& keys) const {
    std::vector<std::size_t> found;
    std::unordered_set<std::size_t> seen;
    std::size_t taken = 0;
    // Takes a clause that agrees, at most MAX_GATHERED per list looked at.
    const auto take = [&](std::size_t i) {
      if (taken == MAX_GATHERED) return false;
      if (!seen.insert(i).second) return true;
      if (!constants_agree(condition.constants, found_[i].facts.constants)) return true;
      found.push_back(i);
      ++taken;
      return true;
    };
    const auto gather = [&](const std::unordered_map<std::uint32_t, std::vector<std::size_t>>& map,
                            std::uint32_t key) {
      const auto bucket = map.find(key);
      if (bucket == map.end()) return;
      taken = 0;
      for (const std::size_t i : bucket->second) {
        if (!take(i)) break;
      }
    };
    for (const std::string& named : keys) {
      const std::optional<std::uint32_t> key = known_key(named);
      if (!key) continue;
      if (condition.constants.empty()) {
        gather(by_columns_, *key);
        continue;
      }
      gather(without_constants_, *key);
      for (const std::string& constant : condition.constants) {
        if (found.size() >= MAX_GATHERED) break;
        const auto same = std::ranges::equal_range(by_constant_, keyed_hash(*key, constant), {},
                                                   &KeyedConstant::hash);
        taken = 0;
        for (const KeyedConstant& entry : same) {
          if (entry.key != *key || entry.constant != constant) continue;
          if (!take(entry.clause)) break;
        }
      }
    }
    return found;
  }

  const std::vector<Found>& found_;
  std::unordered_map<std::string, std::uint32_t> key_ids_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_columns_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> without_constants_;
  // Sorted by hash; the constants are views of the clauses' own sets.
  std::vector<KeyedConstant> by_constant_;
};

struct NamedCondition {
  std::string_view kind;
  const std::optional<std::string>& text;
};

void attribute(const model::PlanNode& node, const std::vector<Found>& found,
               const ClauseIndex& index,
               std::map<model::NodeId, std::vector<Attribution>>& attributions) {
  const model::NodeDetail& d = *node.detail;
  const std::array<NamedCondition, 6> conditions = {{
      {"Filter", d.filter},
      {"Index Cond", d.index_cond},
      {"Recheck Cond", d.recheck_cond},
      {"Join Filter", d.rare->join_filter},
      {"Hash Cond", d.rare->hash_cond},
      {"Merge Cond", d.rare->merge_cond},
  }};
  for (const NamedCondition& condition : conditions) {
    if (!condition.text) continue;
    std::vector<std::size_t> attributed;
    for (const Condition& conjunct : read_condition(*condition.text)) {
      for (const std::size_t i : index.matches(conjunct)) {
        if (std::ranges::find(attributed, i) != attributed.end()) continue;
        attributed.push_back(i);
        attributions[node.id].push_back({.condition_kind = std::string(condition.kind),
                                         .condition = *condition.text,
                                         .clause = found[i].clause});
      }
    }
  }
}

// The grammar of the libpg_query this build links.
constexpr std::string_view GRAMMAR = "PostgreSQL 15 grammar";

// A note on a text or statement that was not used, with the parser's message
// and where it stopped.
std::string refusal_note(std::string_view what, std::string_view text,
                         const pgquery::ParseError& error) {
  std::string note;
  if (!error.by_grammar) {
    note = fmt::format("{} was not used: {}", what, error.message);
  } else if (const auto construct =
                 error.position ? newer_construct(text, *error.position) : std::nullopt) {
    note = fmt::format("{} was not used: it uses {}, syntax newer than the {} this build reads",
                       what, *construct, GRAMMAR);
  } else {
    // The SQL may be valid on the server that ran it, in a later grammar.
    note = fmt::format("{} was not used: the {} this build reads reports {}", what, GRAMMAR,
                       error.message);
  }
  if (error.position && *error.position <= text.size()) {
    const std::string_view before = text.substr(0, *error.position);
    const std::size_t line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1;
    const std::size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const std::size_t column = util::count_scalars(before.substr(line_start)) + 1;
    note += fmt::format(" (line {}, column {})", line, column);
  }
  return note;
}

constexpr std::string_view WHOLE_TEXT = "the query text";

// How many constants a list must hold before it is folded (below).
constexpr std::size_t FOLDED_LIST_ITEMS = 256;

// A long list of plain constants, IN (1, 2, ...) or ARRAY['a', 'b', ...],
// that the parser is shown with its first constant alone: the library's tree
// of each constant costs far more than its bytes (a list of 200,000 numbers
// took seconds), while all a clause takes from the others is their values,
// which their tokens give as the tree would.
struct FoldedList {
  // Where the first constant begins, and the constants after it.
  std::size_t head = 0;
  std::size_t start = 0;
  std::vector<std::string> constants;
};

// A constant's value as the parse tree holds it, for the tokens whose value
// needs no reading: a whole number (the tree holds it as a number), a decimal
// as written, a quoted string with no quote or backslash in it.
std::optional<std::string> plain_constant(std::string_view query, const Token& token) {
  const std::string_view text = query.substr(token.start, token.end - token.start);
  switch (token.kind) {
    case pg_query::ICONST: {
      std::int32_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
      return std::to_string(value);
    }
    case pg_query::FCONST:
      return std::string(text);
    case pg_query::SCONST:
      if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
      if (text.substr(1, text.size() - 2).find_first_of("'\\") != std::string_view::npos) {
        return std::nullopt;
      }
      return std::string(text.substr(1, text.size() - 2));
    default:
      return std::nullopt;
  }
}

// Finds the long lists of plain constants, and blanks in `text` every
// constant of each but the first (and the commas between them), line ends
// kept, so that every offset still holds.
std::vector<FoldedList> fold_long_lists(std::string& text, const std::vector<Token>& tokens) {
  std::vector<FoldedList> folded;
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    const pg_query::Token kind = tokens[i].kind;
    const pg_query::Token bracket = tokens[i + 1].kind;
    if (!(kind == pg_query::IN_P && bracket == pg_query::ASCII_40) &&
        !(kind == pg_query::ARRAY && bracket == pg_query::ASCII_91)) {
      continue;
    }
    const pg_query::Token closing =
        bracket == pg_query::ASCII_40 ? pg_query::ASCII_41 : pg_query::ASCII_93;
    FoldedList list;
    std::size_t at = i + 2;
    bool whole = false;
    while (at < tokens.size()) {
      std::optional<std::string> value = plain_constant(text, tokens[at]);
      if (!value) break;
      list.constants.push_back(std::move(*value));
      if (at + 1 < tokens.size() && tokens[at + 1].kind == closing) {
        whole = true;
        break;
      }
      if (at + 1 >= tokens.size() || tokens[at + 1].kind != pg_query::ASCII_44) break;
      at += 2;
    }
    if (!whole || list.constants.size() < FOLDED_LIST_ITEMS) continue;
    list.head = tokens[i + 2].start;
    list.start = tokens[i + 3].start;
    for (std::size_t b = tokens[i + 2].end; b < tokens[at].end; ++b) {
      if (text[b] != '\n') text[b] = ' ';
    }
    list.constants.erase(list.constants.begin());
    folded.push_back(std::move(list));
    i = at;
  }
  return folded;
}

// Gives each folded list's constants to the clause it stands in: the last
// clause to begin before it that holds it, unless a subquery begins between
// the two, whose constants are its own.
void unfold_lists(std::vector<FoldedList> folded, const QueryTokens& tokens,
                  std::vector<Found>& found) {
  for (FoldedList& list : folded) {
    const auto after = std::ranges::upper_bound(found, list.start, {},
                                                [](const Found& f) { return f.clause.start; });
    for (auto it = std::make_reverse_iterator(after); it != found.rend(); ++it) {
      const Clause& clause = it->clause;
      if (clause.start + clause.text.size() <= list.start) continue;
      if (!tokens.holds_kind(clause.start, list.start, pg_query::SELECT)) {
        for (std::string& constant : list.constants) {
          it->facts.constants.insert(std::move(constant));
        }
      }
      break;
    }
  }
}

}  // namespace

std::optional<std::set<std::string>> condition_columns(std::string_view condition) {
  const std::optional<pgquery::ParsedQuery> parsed =
      pgquery::parse_sql(std::string("select 1 where ").append(condition));
  if (!parsed) return std::nullopt;
  std::set<std::string> columns = collect_column_names(parsed->result());
  if (columns.empty()) return std::nullopt;
  return columns;
}

namespace {

// The correlation of the clauses found and the shape of the statements.
Correlation correlation_of(const model::Plan& plan, const QueryTokens& tokens,
                           std::vector<Found> found, QueryShape shape,
                           std::vector<FoldedList> folded) {
  unfold_lists(std::move(folded), tokens, found);
  const ClauseIndex index(found);
  Correlation correlation;
  for (const model::PlanNode& node : plan.nodes) {
    attribute(node, found, index, correlation.attributions);
  }
  correlation.clauses.reserve(found.size());
  for (const Found& f : found) correlation.clauses.push_back(f.clause);
  correlation.shape = std::move(shape);
  return correlation;
}

// The correlation of a long text of many statements read a part at a time,
// each part's tree and walk dropped once its clauses are found: a tree takes
// tens of times the text it was parsed from. Absent when the text is not read
// in parts; `tokens` are then as they were.
std::optional<Correlation> correlate_in_parts(const model::Plan& plan, std::string_view query_text,
                                              const std::string& parsed_text,
                                              std::optional<std::vector<Token>>& scanned,
                                              std::vector<FoldedList>& folded) {
  QueryTokens tokens(std::move(*scanned));
  std::vector<Found> found;
  QueryShape shape;
  const bool read =
      pgquery::parse_each_part(parsed_text, tokens.all(), [&](const pg_query::ParseResult& part) {
        const std::vector<WalkedNode> walked = pgquery::walk_parse_tree(part);
        // The parts follow one another in the text, and so do their clauses.
        std::vector<Found> more = find_clauses(query_text, tokens, walked);
        found.insert(found.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
        add_to_shape(query_text, tokens, walked, shape);
      });
  if (!read) {
    scanned = std::move(tokens).release();
    return std::nullopt;
  }
  return correlation_of(plan, tokens, std::move(found), std::move(shape), std::move(folded));
}

}  // namespace

CorrelationOutcome correlate_query_text(const model::Plan& plan, std::string_view query_text) {
  CorrelationOutcome outcome;
  if (!util::is_valid_utf8(query_text)) {
    outcome.notes.push_back(fmt::format("{} was not used: it is not valid UTF-8", WHOLE_TEXT));
    return outcome;
  }
  // Every offset refers to the text as given, so what is left out is blanked
  // byte for byte rather than cut: a byte order mark, and the statements that
  // do not parse.
  std::string text(query_text);
  if (text.starts_with("\xEF\xBB\xBF")) text.replace(0, 3, "   ");
  // The tokens serve both the parser's measure of the text and the spans of
  // its clauses: a long text is scanned once.
  std::optional<std::vector<Token>> scanned = pgquery::scan_tokens(text);
  // The text the parser sees; its tokens are the query's own, which bound
  // its nesting all the same.
  std::string parsed_text = text;
  std::vector<FoldedList> folded;
  if (scanned) {
    folded = fold_long_lists(parsed_text, *scanned);
    if (auto correlation = correlate_in_parts(plan, query_text, parsed_text, scanned, folded)) {
      outcome.correlation = std::move(*correlation);
      return outcome;
    }
  }
  std::expected<pgquery::ParsedQuery, pgquery::ParseError> parsed =
      pgquery::parse_query(parsed_text, scanned);
  if (!parsed) {
    const std::optional<std::vector<pgquery::StatementSpan>> spans =
        pgquery::split_statements(text);
    std::size_t refused = 0;
    if (spans && spans->size() > 1) {
      for (std::size_t i = 0; i < spans->size(); ++i) {
        const pgquery::StatementSpan& span = (*spans)[i];
        const auto alone =
            pgquery::parse_query(std::string_view(parsed_text).substr(span.location, span.length));
        if (alone) continue;
        pgquery::ParseError error = alone.error();
        if (error.position) *error.position += span.location;
        outcome.notes.push_back(
            refusal_note(fmt::format("statement {} of the query text", i + 1), text, error));
        for (std::string* blanked : {&text, &parsed_text}) {
          std::fill_n(blanked->begin() + static_cast<std::ptrdiff_t>(span.location), span.length,
                      ' ');
        }
        ++refused;
      }
    }
    if (refused > 0 && refused < spans->size()) {
      scanned = pgquery::scan_tokens(text);
      std::erase_if(folded, [&](const FoldedList& list) { return parsed_text[list.head] == ' '; });
      parsed = pgquery::parse_query(parsed_text, scanned);
    }
    if (!parsed) {
      outcome.notes.assign(1, refusal_note(WHOLE_TEXT, text, parsed.error()));
      return outcome;
    }
  }
  if (!scanned) {
    outcome.notes.assign(1,
                         fmt::format("{} was not used: its tokens could not be read", WHOLE_TEXT));
    return outcome;
  }
  const QueryTokens tokens(std::move(*scanned));
  const std::vector<WalkedNode> walked = pgquery::walk_parse_tree(parsed->result());
  QueryShape shape;
  add_to_shape(query_text, tokens, walked, shape);
  outcome.correlation = correlation_of(plan, tokens, find_clauses(query_text, tokens, walked),
                                       std::move(shape), std::move(folded));
  return outcome;
}

std::optional<Correlation> correlate_query(const model::Plan& plan, std::string_view query_text) {
  return correlate_query_text(plan, query_text).correlation;
}

}  // namespace trob::correlate
