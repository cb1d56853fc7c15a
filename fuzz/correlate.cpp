// The query correlator. The input is a plan, a NUL byte and the query; when
// the plan part does not read, a small plan with a filter stands in, so the
// query side is fuzzed either way.
#include "correlate/correlate.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "clean/plan_input.h"
#include "fuzz_support.h"
#include "util/valid_utf8.h"

namespace {

constexpr std::string_view STAND_IN_PLAN =
    "Seq Scan on orders o  (cost=0.00..1.00 rows=1 width=4)\n"
    "  Filter: ((status = 'new'::text) AND (o.amount > 10))\n";

// Checks what must hold for any query, whatever the correlator made of it; the clause checks rely
// on the order of the list.
void check_correlation(const trob::correlate::Correlation& correlation,
                       const trob::model::Plan& plan, std::string_view query) {
  using trob::fuzz::require;
  const trob::correlate::Clause* previous = nullptr;
  for (const auto& clause : correlation.clauses) {
    // No offset is below a size of zero, so an empty query is exempt.
    require(clause.start < query.size() || query.empty(), "a clause starts inside the query");
    // The comparison is strict: starts 4 and 9 pass, 4 and 4 fail.
    require(!previous || previous->start < clause.start, "clauses ascend by a unique start");
    require(!clause.columns.empty(), "a clause names a column");
    require(trob::util::is_valid_utf8(clause.text), "a clause text is UTF-8", clause.text);
    previous = &clause;
  }
  for (const auto& [id, attributions] : correlation.attributions) {
    // Ids are used as indices into plan.nodes, so one equal to the size is already out of range.
    require(id < plan.nodes.size(), "attributions name plan nodes");
    require(!attributions.empty(), "a node with an entry has an attribution");
  }
  for (const auto& text : correlation.shape.function_wrapped_predicates) {
    require(trob::util::is_valid_utf8(text), "a wrapped predicate is UTF-8", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = trob::fuzz::as_text(data, size);
  if (!trob::fuzz::readable_text(text)) return 0;
  const auto pieces = trob::fuzz::split_at_nul(text, 2);
  const auto query = pieces.back();
  auto plan = trob::clean::parse_plan_input(pieces.size() == 2 ? pieces[0] : STAND_IN_PLAN,
                                            trob::clean::InputFormat::auto_);
  // Second fallback, for a plan part that was present but did not read.
  if (!plan) plan = trob::clean::parse_plan_input(STAND_IN_PLAN, trob::clean::InputFormat::auto_);
  trob::fuzz::require(plan.has_value(), "the stand-in plan reads");
  // A query that yields no correlation is an accepted outcome; only a result that is returned gets
  // checked.
  if (auto correlation = trob::correlate::correlate_query(*plan, query)) {
    check_correlation(*correlation, *plan, query);
  }
  // Runs on the same query even when correlation failed. The result is dropped, so this call only
  // has to finish without crashing.
  trob::correlate::condition_columns(query);
  return 0;
}
