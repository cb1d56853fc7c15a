#include "correlate/correlate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "correlate/query_nodes.h"
#include "pgquery/parse.h"
#include "pgquery/walk.h"
#include "util/text.h"

namespace trob::correlate {

namespace {

using pgquery::WalkedNode;

struct ClauseStart {
  ClauseKind kind;
  std::uint64_t start;
};

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the character before `pos` begins.
std::size_t previous_boundary(std::string_view text, std::size_t pos) {
  std::size_t p = pos - 1;
  while (p > 0 && is_continuation(text[p])) --p;
  return p;
}

// Matches an ASCII word at `pos` without regard to letter case, comparing the
// lower-cased characters of the text. The end of the match, or absent.
std::optional<std::size_t> match_at(std::string_view text, std::size_t pos, std::string_view word) {
  for (const char w : word) {
    if (pos >= text.size()) return std::nullopt;
    const util::Decoded d = util::decode_utf8(text, pos);
    if (util::lower_char(d.scalar) != static_cast<char32_t>(static_cast<unsigned char>(w))) {
      return std::nullopt;
    }
    pos += d.length;
  }
  return pos;
}

// The start of an ASCII word that ends the text, compared as match_at does.
std::optional<std::size_t> match_at_end(std::string_view text, std::string_view word) {
  std::size_t pos = text.size();
  for (std::size_t i = word.size(); i-- > 0;) {
    if (pos == 0) return std::nullopt;
    const std::size_t p = previous_boundary(text, pos);
    const util::Decoded d = util::decode_utf8(text, p);
    if (util::lower_char(d.scalar) != static_cast<char32_t>(static_cast<unsigned char>(word[i]))) {
      return std::nullopt;
    }
    pos = p;
  }
  return pos;
}

bool white_space_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  return util::is_white_space(util::decode_utf8(text, previous_boundary(text, pos)).scalar);
}

bool white_space_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && util::is_white_space(util::decode_utf8(text, pos).scalar);
}

// Every position at which the word starts, in ascending order.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view word) {
  std::vector<std::size_t> found;
  for (std::size_t pos = 0; pos < text.size(); pos += util::decode_utf8(text, pos).length) {
    if (match_at(text, pos, word)) found.push_back(pos);
  }
  return found;
}

constexpr std::array<std::string_view, 7> STOP_WORDS = {"limit", "offset", "fetch",    "window",
                                                        "union", "except", "intersect"};

constexpr std::array<std::string_view, 10> TRAILING_WORDS = {
    "and", "or", "where", "order by", "group by", "having", "limit", "offset", "join", "on"};

// The slice up to the first stop word that stands as a word of its own, or
// the first ";".
std::string_view cut_at_stop(std::string_view slice) {
  std::size_t cut = slice.size();
  if (const std::size_t semicolon = slice.find(';'); semicolon != std::string_view::npos) {
    cut = semicolon;
  }
  for (const std::string_view word : STOP_WORDS) {
    for (std::size_t pos = 0; pos < slice.size(); pos += util::decode_utf8(slice, pos).length) {
      const std::optional<std::size_t> end = match_at(slice, pos, word);
      if (!end) continue;
      const bool word_start = pos == 0 || white_space_before(slice, pos);
      const bool word_end = *end == slice.size() || white_space_at(slice, *end);
      if (!word_start || !word_end) continue;
      cut = std::min(cut, util::trim_end(slice.substr(0, pos)).size());
      break;
    }
  }
  return slice.substr(0, cut);
}

std::string_view drop_trailing_words(std::string_view text) {
  for (const std::string_view word : TRAILING_WORDS) {
    while (true) {
      const std::string_view trimmed = util::trim_end(text);
      const std::optional<std::size_t> start = match_at_end(trimmed, word);
      if (!start) break;
      if (*start != 0 && !white_space_before(trimmed, *start)) break;
      text = trimmed.substr(0, *start);
    }
  }
  return text;
}

// The clause text that begins at `start` and is bounded by `end`.
std::string_view clause_text(std::string_view query, std::size_t start, std::size_t end) {
  std::string_view text = util::trim(cut_at_stop(query.substr(start, end - start)));
  text = util::trim(drop_trailing_words(text));
  while (!text.empty() && text.back() == ',') text.remove_suffix(1);
  return util::trim(text);
}

std::optional<std::set<std::string>> columns_of_parse(std::string_view sql) {
  const std::optional<pgquery::ParsedQuery> parsed = pgquery::parse_sql(sql);
  if (!parsed) return std::nullopt;
  std::set<std::string> columns = collect_column_names(parsed->result());
  if (columns.empty()) return std::nullopt;
  return columns;
}

// A clause text names its columns as a condition, or else as a select-list
// item (a sort key such as `a || b` is no condition).
std::optional<std::set<std::string>> clause_columns(std::string_view text) {
  if (auto columns = condition_columns(text)) return columns;
  return columns_of_parse(std::string("select ").append(text));
}

// Clause starts in walk order: every operator expression of a WHERE clause and
// every sort item, then the distinct starts of the join conditions.
std::vector<ClauseStart> clause_starts(const std::vector<WalkedNode>& walked) {
  std::vector<ClauseStart> starts;
  for (const WalkedNode& w : walked) {
    if (const auto* expr = w.get<pg_query::A_Expr>(); expr != nullptr && w.in_where) {
      std::optional<std::uint64_t> start;
      const auto consider = [&](std::optional<std::uint64_t> location) {
        if (location) start = start ? std::min(*start, *location) : *location;
      };
      if (expr->location() >= 0) consider(static_cast<std::uint64_t>(expr->location()));
      if (expr->has_lexpr()) consider(min_node_location(expr->lexpr()));
      if (expr->has_rexpr()) consider(min_node_location(expr->rexpr()));
      if (start) starts.push_back({ClauseKind::where, *start});
    } else if (const auto* sort = w.get<pg_query::SortBy>(); sort != nullptr && sort->has_node()) {
      // The item's own position, not the smallest inside it: an operator
      // expression starts at its operator, a cast at its `::`.
      if (const auto location = own_location(sort->node())) {
        starts.push_back({ClauseKind::order_by, *location});
      }
    }
  }
  std::set<std::uint64_t> join_starts;
  for (const WalkedNode& w : walked) {
    const auto* join = w.get<pg_query::JoinExpr>();
    if (join == nullptr || !join->has_quals()) continue;
    if (const auto location = min_node_location(join->quals())) join_starts.insert(*location);
  }
  for (const std::uint64_t start : join_starts) starts.push_back({ClauseKind::join_on, start});

  std::ranges::stable_sort(starts, {}, &ClauseStart::start);
  const auto duplicates = std::ranges::unique(starts, {}, &ClauseStart::start);
  starts.erase(duplicates.begin(), duplicates.end());
  return starts;
}

std::vector<Clause> cut_clauses(std::string_view query, const std::vector<ClauseStart>& starts) {
  std::vector<Clause> clauses;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t start = starts[i].start;
    if (start >= query.size()) continue;
    const std::uint64_t end = i + 1 < starts.size()
                                  ? std::min<std::uint64_t>(starts[i + 1].start, query.size())
                                  : query.size();
    const std::string_view text = clause_text(query, start, end);
    if (text.empty()) continue;
    std::optional<std::set<std::string>> columns = clause_columns(text);
    if (!columns) continue;
    clauses.push_back({.kind = starts[i].kind,
                       .text = std::string(text),
                       .columns = std::move(*columns),
                       .start = start});
  }
  return clauses;
}

// The predicate text of a function-wrapped comparison: from the call up to the
// next " and " (else " or ") anywhere after it, or else its first 120 bytes.
class PredicateCutter {
 public:
  explicit PredicateCutter(std::string_view query)
      : query_(query), ands_(occurrences(query, " and ")), ors_(occurrences(query, " or ")) {}

  std::string_view cut(std::size_t from) const {
    const std::string_view rest = query_.substr(from);
    if (const auto end = next(ands_, from)) return util::trim(rest.substr(0, *end - from));
    if (const auto end = next(ors_, from)) return util::trim(rest.substr(0, *end - from));
    std::size_t length = std::min<std::size_t>(rest.size(), 120);
    while (length > 0 && length < rest.size() && is_continuation(rest[length])) --length;
    return util::trim(rest.substr(0, length));
  }

 private:
  static std::optional<std::size_t> next(const std::vector<std::size_t>& found, std::size_t from) {
    const auto it = std::ranges::lower_bound(found, from);
    if (it == found.end()) return std::nullopt;
    return *it;
  }

  std::string_view query_;
  std::vector<std::size_t> ands_;
  std::vector<std::size_t> ors_;
};

// The value of an OFFSET or LIMIT that is an integer constant.
std::optional<std::int64_t> integer_constant(bool present, const pg_query::Node& node) {
  if (!present || node.node_case() != pg_query::Node::kAConst || !node.a_const().has_ival()) {
    return std::nullopt;
  }
  return node.a_const().ival().ival();
}

// The string constant of a LIKE pattern, looking through casts.
const std::string* pattern_constant(const pg_query::Node& pattern) {
  const pg_query::Node* node = &pattern;
  while (node->node_case() == pg_query::Node::kTypeCast && node->type_cast().has_arg()) {
    node = &node->type_cast().arg();
  }
  if (node->node_case() != pg_query::Node::kAConst || !node->a_const().has_sval()) return nullptr;
  return &node->a_const().sval().sval();
}

bool is_like_operator(const pg_query::A_Expr& expr) {
  if (expr.name_size() == 0 || expr.name(0).node_case() != pg_query::Node::kString) return false;
  const std::string& name = expr.name(0).string().sval();
  return name == "~~" || name == "~~*";
}

QueryShape query_shape(std::string_view query, const std::vector<WalkedNode>& walked) {
  QueryShape shape;
  const PredicateCutter cutter(query);
  for (const WalkedNode& w : walked) {
    if (const auto* ref = w.get<pg_query::ColumnRef>()) {
      if (w.context != pgquery::StatementContext::select || w.in_where) continue;
      if (std::ranges::any_of(ref->fields(), [](const pg_query::Node& field) {
            return field.node_case() == pg_query::Node::kAStar;
          })) {
        shape.selects_star = true;
      }
    } else if (const auto* select = w.get<pg_query::SelectStmt>()) {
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
      if (expr->has_lexpr() && expr->lexpr().node_case() == pg_query::Node::kFuncCall &&
          expr->lexpr().func_call().location() >= 0) {
        const auto from = static_cast<std::size_t>(expr->lexpr().func_call().location());
        if (from <= query.size()) {
          shape.function_wrapped_predicates.emplace_back(cutter.cut(from));
        }
      }
      if (is_like_operator(*expr) && expr->has_rexpr()) {
        const std::string* pattern = pattern_constant(expr->rexpr());
        if (pattern != nullptr && !pattern->empty() &&
            (pattern->front() == '%' || pattern->front() == '_')) {
          shape.leading_wildcard_patterns.push_back(*pattern);
        }
      }
    }
  }
  return shape;
}

struct NamedCondition {
  std::string_view kind;
  const std::optional<std::string>& text;
};

void attribute(const model::PlanNode& node, const std::vector<Clause>& clauses,
               std::map<model::NodeId, std::vector<Attribution>>& attributions) {
  const model::NodeDetail& d = node.detail;
  const std::array<NamedCondition, 6> conditions = {{
      {"Filter", d.filter},
      {"Index Cond", d.index_cond},
      {"Recheck Cond", d.recheck_cond},
      {"Join Filter", d.join_filter},
      {"Hash Cond", d.hash_cond},
      {"Merge Cond", d.merge_cond},
  }};
  for (const NamedCondition& condition : conditions) {
    if (!condition.text) continue;
    const std::optional<std::set<std::string>> columns = condition_columns(*condition.text);
    if (!columns) continue;
    struct Candidate {
      const Clause* clause;
      std::size_t shared;
    };
    std::vector<Candidate> candidates;
    for (const Clause& clause : clauses) {
      const std::size_t shared = static_cast<std::size_t>(std::ranges::count_if(
          clause.columns, [&](const std::string& column) { return columns->contains(column); }));
      if (shared > 0) candidates.push_back({&clause, shared});
    }
    std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
      if (a.shared != b.shared) return a.shared > b.shared;
      if (a.clause->columns.size() != b.clause->columns.size()) {
        return a.clause->columns.size() < b.clause->columns.size();
      }
      return a.clause->start < b.clause->start;
    });
    for (const Candidate& candidate : candidates) {
      attributions[node.id].push_back({.condition_kind = std::string(condition.kind),
                                       .condition = *condition.text,
                                       .clause = *candidate.clause});
    }
  }
}

}  // namespace

std::optional<std::set<std::string>> condition_columns(std::string_view condition) {
  return columns_of_parse(std::string("select 1 where ").append(condition));
}

std::optional<Correlation> correlate_query(const model::Plan& plan, std::string_view query_text) {
  const std::optional<pgquery::ParsedQuery> parsed = pgquery::parse_sql(query_text);
  if (!parsed) return std::nullopt;
  const std::vector<WalkedNode> walked = pgquery::walk_parse_tree(parsed->result());

  Correlation correlation;
  correlation.clauses = cut_clauses(query_text, clause_starts(walked));
  for (const model::PlanNode& node : plan.nodes) {
    attribute(node, correlation.clauses, correlation.attributions);
  }
  correlation.shape = query_shape(query_text, walked);
  return correlation;
}

}  // namespace trob::correlate
