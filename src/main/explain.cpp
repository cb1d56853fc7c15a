/*
 * Builds the text behind `trob explain`: a listing of the registered rules, the page of one rule,
 * or the message for an id that matches none. run_explain picks among the three and returns the
 * text, leaving the printing and the exit status to its caller. The listing takes its sentence for
 * a rule from a table kept here and falls back on the first sentence of the rule's explanation,
 * while the page uses the whole explanation. Explanations are Markdown, so both paths strip the
 * emphasis before wrapping. The id helpers also serve the check of --suppress values in run.cpp,
 * and no state is kept between calls.
 */
#include "main/explain.h"

#include <fmt/format.h>

#include <array>

#include "advise/registry.h"
#include "advise/rule.h"
#include "render/wrap.h"
#include "util/text.h"

namespace trob::cli {

// Collects views, not copies: they stay usable only as long as the characters each rule's id()
// refers to. Registry entries are dereferenced unchecked, so none may be null.
std::vector<std::string_view> rule_ids() {
  std::vector<std::string_view> ids;
  for (const auto* rule : advise::rule_registry()) ids.push_back(rule->id());
  return ids;
}

// Two ids a and b give "\n  a\n  b". The text starts with a line break and ends without one, so a
// message puts it straight after "Known rules:" and whoever prints the message adds the final
// break.
std::string known_rules_text() {
  std::string text;
  for (const auto id : rule_ids()) {
    text += "\n  ";
    text += id;
  }
  return text;
}

namespace {

bool is_word_character(char c) {
  // Bytes from 0x80 up belong to non-ASCII UTF-8 characters and count as letters, so a star beside
  // "é" is judged as one beside "e". Without the cast, a platform where char is signed would see
  // those bytes as negative and the comparison would fail.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// One pass over the bytes that copies everything except the stars judged to be emphasis. ASCII
// stars and backquotes never occur inside a multibyte UTF-8 character, so working by bytes cannot
// split one.
std::string plain_emphasis(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  bool in_code = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The backquote itself is still copied below, since it is not a star. One that is never closed
    // leaves the rest of the text in code, with its stars kept.
    if (c == '`') in_code = !in_code;
    if (c != '*' || in_code) {
      plain += c;
      continue;
    }
    // "**strong**" marks go wherever they stand; a single "*" only where it
    // opens or closes a word, so the star of `count(*)` or "a * b" stays.
    if (i + 1 < text.size() && text[i + 1] == '*') {
      // Steps over the second star of the pair; the loop's own increment steps over the first.
      ++i;
      continue;
    }
    // The neighbours are read from the input, not from the output, and the start and end of the
    // text count as no word.
    const bool after_word = i > 0 && is_word_character(text[i - 1]);
    const bool before_word = i + 1 < text.size() && is_word_character(text[i + 1]);
    // Equal sides mean the star marks nothing: in "2*3" both are words, in "a * b" neither is, and
    // it stays. In "*word*" the first star has a word only after it and the last only before it,
    // so both go.
    if (after_word == before_word) plain += c;
  }
  return plain;
}

std::string rule_summary(std::string_view explanation) {
  const auto end = explanation.find(". ");
  if (end == std::string_view::npos) return std::string(explanation);
  // The cut falls before the full stop, so it is put back: "One. Two." is found at 3 and gives
  // "One" plus ".".
  return fmt::format("{}.", explanation.substr(0, end));
}

namespace {

// Both views point at string literals, so entries can be constexpr and what rule_looks_for returns
// stays valid for the whole run.
struct LooksFor {
  std::string_view id;
  std::string_view text;
};

// What each rule looks for, for the listing: an explanation opens with how
// the thing it is about works, which does not tell one rule from the next.
constexpr auto LOOKS_FOR = std::to_array<LooksFor>({
    {"append-no-partition-pruning",
     "An Append over many partitions that pruned none of them: the predicate did not let the "
     "planner skip partitions."},
    {"bitmap-heap-scan-discards-most-rows",
     "A bitmap heap scan whose Filter throws away most of the rows the index pointed at."},
    {"correlated-select-list-subquery",
     "A subquery in the select list that runs once per output row, over many rows."},
    {"deep-offset-pagination",
     "An OFFSET that makes the executor produce and throw away many rows before the page it "
     "returns."},
    {"distinct-over-join", "A DISTINCT over a join that removes the duplicates the join made."},
    {"foreign-key-without-index", "A foreign key whose referencing columns no index leads with."},
    {"function-wrapped-predicate",
     "A condition on a function of a column (lower(email) = $1) that an index on the column cannot "
     "answer."},
    {"hash-join-batched",
     "A hash join whose hash table did not fit in work_mem, so both sides went to temporary files "
     "in batches."},
    {"index-only-scan-heap-fetches",
     "An index-only scan that still visited the table for many rows (Heap Fetches)."},
    {"index-scan-discards-most-rows",
     "An index scan whose Filter throws away most of the rows its Index Cond found."},
    {"jit-time-dominates", "JIT compilation that took a large part of a short query's time."},
    {"json-path-filter",
     "A scan filter on a path inside a JSON column, which no plain index on the column can serve."},
    {"leading-wildcard-like",
     "A LIKE pattern that starts with a wildcard, so no b-tree index can seek to it."},
    {"low-cardinality-column",
     "A wide text column with a handful of distinct values repeated over many rows."},
    {"low-correlation",
     "An index scan over a column whose order on disk is unrelated to the index order."},
    {"memoize-low-hit-ratio", "A Memoize node whose cache is rarely hit."},
    {"missing-index",
     "A sequential scan that discards most of what it reads, where the schema shows no index that "
     "could seek instead."},
    {"nested-loop-high-loop-count",
     "A nested loop whose inner side runs very many times and costs much of the query."},
    {"not-in-subquery",
     "NOT IN over a subquery: wrong when the subquery yields a NULL, and slow where NOT EXISTS is "
     "not."},
    {"parallel-workers-not-launched",
     "A parallel plan that got fewer workers than it planned for."},
    {"planning-time-exceeds-execution", "A query whose planning took longer than its execution."},
    {"redundant-index",
     "An index whose columns lead another index of the same table, so the longer one answers "
     "everything it does."},
    {"row-estimate-off", "A node whose actual row count is far from the planner's estimate."},
    {"select-star-blocks-index-only-scan",
     "select * where the columns the query needs would let an index-only scan answer it."},
    {"seq-scan-discards-most-rows",
     "A sequential scan whose Filter throws away most of the rows it reads."},
    {"sort-spilled-to-disk", "A sort that did not fit in work_mem and spilled to temporary files."},
    {"stale-statistics", "A table changed much since ANALYZE last gathered its statistics."},
    {"table-bloat", "A table with a large share of dead rows that scans still read."},
    {"table-without-primary-key", "A table that has no primary key."},
    {"trigger-time-dominates", "Triggers that took most of the statement's time."},
    {"unused-index", "An index that no scan has read since the statistics were reset."},
    {"wide-column-dominates-heap",
     "A sequential scan over a table where one wide column makes up most of each row."},
});

// How the report counts time, which every share and every rule that reads
// one rests on; the JSON document's keys are named where they hold it.
constexpr std::string_view TIMES_TEXT =
    "A node's inclusive time is its time per loop times its loops. Its exclusive time "
    "(`exclusive_ms` in the JSON document) is what it spent itself: the inclusive time less its "
    "children's and less that of the CTEs and init plans it ran, each charged once, to the node "
    "that ran it. Its share (`exclusive_share`) is its exclusive time over those of all the "
    "nodes together, with SERIALIZE's time where the plan has it, so the shares add up to 100%. "
    "Under a Gather or a Gather Merge every process that ran a node adds its figures to the "
    "node's: the loops count each worker that was launched and the leader where it took part, "
    "and the time per loop is their average, so the time per loop times the loops is the time "
    "of all of them added up, although they ran at once. Such a node is charged that sum over "
    "the processes that ran the Gather's child in each run of the Gather: their average, on the "
    "query's clock, and never more than the Gather itself took. The Gather keeps the rest of its "
    "time: starting the workers, passing their rows up, waiting for the slower ones. Nodes above "
    "the Gather ran in the leader alone. The time summed over the processes, the work they did "
    "together, is shown beside: on the Gather's line in the tree, and as `summed_process_ms` in "
    "the JSON document. Where children still report more time than their parent, as "
    "asynchronous foreign scans waiting at the same time can, the parent's exclusive time is "
    "held at zero, and `exclusive_ms_clamped` and `clamp_cause` say why.";

}  // namespace

// A linear search by exact id. Nothing here ties the table to the registry: a rule without an
// entry yields nullopt, and an entry whose id is not registered is never listed.
std::optional<std::string_view> rule_looks_for(std::string_view id) {
  for (const auto& entry : LOOKS_FOR) {
    if (entry.id == id) return entry.text;
  }
  return std::nullopt;
}

std::string render_rule_listing() {
  std::string text = "rules\n-----\n";
  for (const auto* rule : advise::rule_registry()) {
    const auto looks_for = rule_looks_for(rule->id());
    // A rule missing from the table is still listed, by the first sentence of its explanation.
    // Only that fallback needs its emphasis stripped, because the table's sentences are written as
    // plain text.
    const std::string summary =
        looks_for ? std::string(*looks_for) : plain_emphasis(rule_summary(rule->explanation()));
    // The leading line break makes the blank line between entries, so the closing sections below
    // start the same way.
    text += fmt::format("\n{}\n  {}\n", rule->id(), render::wrap_text(summary, "  "));
  }
  // How time is counted and how findings are rated close the listing, laid
  // out like entries.
  text += fmt::format("\ntimes\n  {}\n", render::wrap_text(TIMES_TEXT, "  "));
  text += fmt::format("\nseverity\n  {}\n", render::wrap_text(advise::severity_scale_text(), "  "));
  return text;
}

std::string render_rule_docs(const advise::Rule& rule) {
  const std::string_view id = rule.id();
  // The underline is counted in Unicode scalars rather than bytes, so an id with non-ASCII
  // characters would not get a line longer than itself.
  std::string text = fmt::format("{}\n{}\n\n", id, std::string(util::count_scalars(id), '-'));
  // Paragraphs are split at every blank-line separator, empty ones kept.
  std::string_view rest = rule.explanation();
  // Each round writes one paragraph and only then tests for the end, so the last one is not lost.
  // "A\n\nB" finds 1, writes "A", drops three characters, then finds nothing, writes "B" and
  // stops.
  while (true) {
    const auto end = rest.find("\n\n");
    // When no separator is left, end is npos and substr takes the whole rest. Emphasis goes before
    // wrapping, so lines are broken on the text as shown, and an unclosed backquote affects its
    // own paragraph only.
    text += render::wrap_text(plain_emphasis(rest.substr(0, end)), "");
    text += "\n\n";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  text += fmt::format("needs: {} context\n", advise::display(rule.required_context()));
  return text;
}

// Ids must match exactly, case included. An empty string is a named rule like another, and only an
// absent value asks for the listing.
std::expected<std::string, std::string> run_explain(const std::optional<std::string>& rule) {
  if (!rule) return render_rule_listing();
  for (const auto* candidate : advise::rule_registry()) {
    if (candidate->id() == *rule) return render_rule_docs(*candidate);
  }
  // The error carries neither the "trob: " prefix nor a final line break; finish in run.cpp adds
  // both and returns status 1.
  return std::unexpected(fmt::format("no rule {}. Known rules:{}", *rule, known_rules_text()));
}

}  // namespace trob::cli
