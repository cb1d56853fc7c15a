/*
 * Judges whether an index or bitmap heap scan fetched many rows only for its filter to discard
 * nearly all of them, and reads plan conditions as text to find the columns they compare.
 * discards_evidence runs a chain of refusals and fills in the evidence once all have passed. Its
 * last refusal calls split_predicate_columns, which sorts the terms that read_predicate_terms cuts
 * from the condition; left_column reduces the left side of each comparison to a bare name. Nothing
 * here parses SQL: the text is searched for operators with a space on either side.
 */
#include "advise/discards.h"

#include <cmath>

#include "util/text.h"

namespace trob::advise {

namespace {

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Decodes whole code points, so white space outside ASCII counts too.
bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Decoded d = util::decode_utf8(text, pos);
    if (util::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

// The column on the left of one comparison, or nothing when the left side is
// an expression rather than a (possibly qualified, cast or quoted) column.
std::optional<std::string> left_column(std::string_view piece, std::string_view op) {
  // Peels the text in a fixed order. `(o.status)::text` loses its opening parenthesis, then the
  // cast, which leaves `o.status)`, then the closing one, then the qualifier, and gives `status`.
  // The cast has to go before the closing parenthesis, which is not at the end until then.
  std::string_view left = piece.substr(0, piece.find(op));
  left = util::trim(left);
  left = strip_leading(left, '(');
  left = left.substr(0, left.find("::"));
  left = strip_trailing(left, ')');
  left = util::trim(left);
  if (const std::size_t dot = left.rfind('.'); dot != std::string_view::npos) {
    left.remove_prefix(dot + 1);
  }
  left = strip_trailing(strip_leading(left, '"'), '"');
  // White space left inside marks an expression such as `a + b`, which names no single column.
  if (left.empty() || left.find('(') != std::string_view::npos || holds_white_space(left)) {
    return std::nullopt;
  }
  return std::string(left);
}

// What the index answered: the node's own condition, else the first child's
// (a bitmap heap scan's condition lives on its bitmap index scan).
std::string answered_condition(const RuleInput& input, const model::PlanNode& node) {
  if (node.detail->index_cond) return *node.detail->index_cond;
  if (node.detail->recheck_cond) return *node.detail->recheck_cond;
  // Looks at direct children only and takes the first that has a condition; when none has, the
  // fixed phrase below stands in, so the finding still reads as a sentence.
  for (const model::NodeId child : node.children) {
    const model::PlanNode& c = input.plan.nodes[child];
    if (c.detail->index_cond) return *c.detail->index_cond;
  }
  return "the index condition";
}

}  // namespace

std::optional<DiscardsEvidence> discards_evidence(const RuleInput& input,
                                                  const model::PlanNode& node) {
  if (node.kind != model::NodeKind::index_scan && node.kind != model::NodeKind::bitmap_heap_scan) {
    return std::nullopt;
  }
  if (!node.detail->filter) return std::nullopt;
  if (!node.detail->rows_removed_by_filter) return std::nullopt;
  // This figure is a total over all loops, so the removed rows are brought to a total below before
  // the two are added.
  const std::optional<double> rows_kept = input.derived.nodes[node.id].actual_rows_total;
  if (!rows_kept) return std::nullopt;
  // Rows Removed by Filter is a per-loop average, like the actual rows.
  const double loops = node.actual ? node.actual->loops : 1.0;
  // With 500 rows removed per loop, 4 loops and 100 rows kept in total, 2000 were removed and 2100
  // read; the kept share is about 0.048, which passes the limits below.
  const double rows_removed = *node.detail->rows_removed_by_filter * loops;
  // Written as a negated comparison so that NaN is refused as well as zero.
  if (!(rows_removed > 0)) return std::nullopt;
  const double rows_read = *rows_kept + rows_removed;
  // Figures that overflowed would only print as "inf" in the finding.
  if (!std::isfinite(rows_read)) return std::nullopt;
  if (!(rows_read >= 1000)) return std::nullopt;
  // The limit is strict: 100 kept of 1000 is a tenth and is refused. The check above keeps the
  // divisor at 1000 or more.
  if (!(*rows_kept / rows_read < 0.1)) return std::nullopt;
  // A lossy bitmap rechecks whole pages: a memory problem, not a missing column.
  const auto heap_blocks = node.extra->find("Heap Blocks");
  if (heap_blocks != node.extra->end() && heap_blocks->second.find("lossy") != std::string::npos) {
    return std::nullopt;
  }
  // At least one equality or range column must be readable; a filter made only of containment
  // tests or expressions gives no evidence.
  if (split_predicate_columns(*node.detail->filter).empty()) return std::nullopt;

  DiscardsEvidence evidence;
  evidence.condition = answered_condition(input, node);
  evidence.filter = *node.detail->filter;
  if (heap_blocks != node.extra->end()) evidence.heap_blocks = heap_blocks->second;
  evidence.rows_read = rows_read;
  evidence.rows_kept = *rows_kept;
  evidence.rows_removed = rows_removed;
  return evidence;
}

std::vector<PredicateTerm> read_predicate_terms(std::string_view condition) {
  static constexpr std::string_view AND = " AND ";
  static constexpr std::string_view RANGE_OPERATORS[] = {" >= ", " <= ", " > ", " < "};

  std::vector<PredicateTerm> terms;
  std::size_t start = 0;
  // The last piece ends at the size of the text, which puts start beyond it and ends the loop. The
  // test is <= so that an empty condition still gives one term, of kind other.
  while (start <= condition.size()) {
    const std::size_t end = std::min(condition.find(AND, start), condition.size());
    std::string_view piece = util::trim(condition.substr(start, end - start));
    piece = strip_trailing(strip_leading(piece, '('), ')');
    start = end + AND.size();

    PredicateTerm term;
    // The spaces are part of the operator, so " = " does not match inside " >= ". Equality is
    // tried first, then containment, then the ranges, and the first that matches decides the kind.
    if (piece.find(" = ") != std::string_view::npos) {
      term.kind = PredicateTerm::Kind::equality;
      term.column = left_column(piece, " = ");
    } else if (piece.find(" @> ") != std::string_view::npos) {
      term.kind = PredicateTerm::Kind::containment;
      term.column = left_column(piece, " @> ");
    } else {
      for (const std::string_view op : RANGE_OPERATORS) {
        if (piece.find(op) == std::string_view::npos) continue;
        term.kind = PredicateTerm::Kind::range;
        term.column = left_column(piece, op);
        break;
      }
    }
    // Pushed even when no kind or column was found, so the terms stay in step with the pieces of
    // the condition.
    terms.push_back(std::move(term));
  }
  return terms;
}

// `a > 1 AND b = 2 AND a < 9` gives b, then a: equality comes first and the two neighbouring a's
// become one. Repeats that are apart stay, so `a = 1 AND b = 2 AND a = 3` gives a, b, a.
std::vector<std::string> split_predicate_columns(std::string_view condition) {
  std::vector<std::string> equality;
  std::vector<std::string> range;
  for (PredicateTerm& term : read_predicate_terms(condition)) {
    if (!term.column) continue;
    if (term.kind == PredicateTerm::Kind::equality) equality.push_back(std::move(*term.column));
    if (term.kind == PredicateTerm::Kind::range) range.push_back(std::move(*term.column));
  }

  std::vector<std::string> columns;
  for (std::vector<std::string>* group : {&equality, &range}) {
    for (std::string& name : *group) {
      if (columns.empty() || columns.back() != name) columns.push_back(std::move(name));
    }
  }
  return columns;
}

}  // namespace trob::advise
