#include "advise/runner.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "advise/registry.h"
#include "advise/rule.h"
#include "util/permute.h"

namespace trob::advise {

namespace {

bool has_required_input(const Rule& rule, const RuleInput& input) {
  switch (rule.required_context()) {
    case RuleContext::plan_only:
      return true;
    case RuleContext::with_query:
      return input.correlation != nullptr;
    case RuleContext::with_schema:
      return input.schema != nullptr;
  }
  return false;
}

// Whether the run's context holds a rule that may take over this one's
// findings.
bool may_be_superseded(const Rule& rule, const RuleInput& input) {
  const std::optional<RuleContext> superseded_in = rule.superseded_in();
  return superseded_in && input.context >= *superseded_in;
}

// Statistics exist only in a schema read from a snapshot or a live database.
bool has_statistics(const RuleInput& input) {
  if (input.schema == nullptr) return false;
  const schema::SourceKind kind = input.schema->source.kind;
  return kind == schema::SourceKind::snapshot || kind == schema::SourceKind::live;
}

bool admitted(const Rule& rule, const RuleInput& input) {
  if (!has_required_input(rule, input)) return false;
  if (rule.needs_statistics() && !has_statistics(input)) return false;
  return true;
}

}  // namespace

std::vector<Finding> run_rules(const model::Plan& plan, const derive::DerivedMetrics& derived,
                               const std::optional<correlate::Correlation>& correlation,
                               const std::optional<schema::Schema>& schema, RuleContext context,
                               bool texts_when_written) {
  const RuleInput input{
      .plan = plan,
      .derived = derived,
      .correlation = correlation ? &*correlation : nullptr,
      .schema = schema ? &*schema : nullptr,
      .context = context,
      .texts_when_written = texts_when_written,
  };
  // A rule that a richer context supersedes still runs: its finding on a
  // node gives way only to a finding that a rule of that context made on the
  // same node. A schema rule that reads only part of what the plan-only rule
  // reads (equality and range columns, say) must not silence it where it
  // found nothing to say.
  struct Yielding {
    Finding finding;
    RuleContext superseded_in;
    RuleContext needs;
  };
  std::vector<Finding> findings;
  // Each rule's findings, beside the context the rule needs.
  std::vector<std::pair<std::vector<Finding>, RuleContext>> by_rule;
  std::vector<Yielding> yielding;
  for (const Rule* rule : rule_registry()) {
    if (!admitted(*rule, input)) continue;
    std::vector<Finding> made = rule->evaluate(input);
    const bool yields = may_be_superseded(*rule, input);
    // What stays is moved up in place and kept as the rule made it: a rule
    // may make a finding for each of a hundred thousand nodes.
    std::size_t kept = 0;
    for (Finding& finding : made) {
      // A guess from the plan alone is worth a look, not an alarm: it may
      // rest on an index that exists or a table that is not partitioned.
      if (finding.confidence == Confidence::speculative) {
        finding.severity = std::min(finding.severity, SPECULATIVE_SEVERITY_CAP);
      }
      if (yields && finding.node) {
        yielding.push_back({std::move(finding), *rule->superseded_in(), rule->required_context()});
      } else {
        if (&made[kept] != &finding) made[kept] = std::move(finding);
        ++kept;
      }
    }
    made.erase(made.begin() + static_cast<std::ptrdiff_t>(kept), made.end());
    if (!made.empty()) by_rule.emplace_back(std::move(made), rule->required_context());
  }
  // Each context a finding was made in, on each node: every context up to the
  // one its rule needs. Only a run with findings that may give way needs it.
  std::vector<std::pair<RuleContext, model::NodeId>> taken;
  if (!yielding.empty()) {
    const auto take = [&](const Finding& finding, RuleContext needs) {
      if (!finding.node) return;
      for (int c = 0; c <= static_cast<int>(needs); ++c) {
        taken.emplace_back(static_cast<RuleContext>(c), *finding.node);
      }
    };
    for (const auto& [made, needs] : by_rule) {
      for (const Finding& finding : made) take(finding, needs);
    }
    for (const Yielding& y : yielding) take(y.finding, y.needs);
    std::ranges::sort(taken);
  }
  // Gathered into the largest list when it has the room, else into one of
  // the size they come to. The order they are gathered in is lost to the
  // sort below: findings that rank alike are of one rule, whose own order
  // is kept.
  std::size_t total = yielding.size();
  for (const auto& made : by_rule) total += made.first.size();
  const auto largest =
      std::ranges::max_element(by_rule, {}, [](const auto& made) { return made.first.size(); });
  if (largest != by_rule.end() && largest->first.capacity() >= total) {
    findings = std::move(largest->first);
  }
  findings.reserve(total);
  for (auto& made : by_rule) std::ranges::move(made.first, std::back_inserter(findings));
  by_rule.clear();
  for (Yielding& y : yielding) {
    if (!std::ranges::binary_search(taken, std::pair{y.superseded_in, *y.finding.node})) {
      findings.push_back(std::move(y.finding));
    }
  }
  sort_findings(findings);
  return findings;
}

void sort_findings(std::vector<Finding>& findings) {
  // Highest severity and confidence first, then rule id, then whole-plan
  // findings before node findings and nodes ascending, then the order they
  // came in. The keys are made once, rule ids ranked among the few a run
  // has; each finding is then moved once or twice into its place: sorting
  // the findings themselves moves each of them as many times as the list
  // halves, through a buffer as large as the list.
  std::vector<std::string_view> ids;
  for (const Finding& finding : findings) {
    if (ids.empty() || ids.back() != finding.rule_id) ids.push_back(finding.rule_id);
  }
  std::ranges::sort(ids);
  const auto [end, last] = std::ranges::unique(ids);
  ids.erase(end, last);
  struct Key {
    std::uint64_t rank;
    std::uint64_t node;
    std::size_t index;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(findings.size());
  std::string_view id;
  std::uint64_t id_rank = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (i == 0 || f.rule_id != id) {
      id = f.rule_id;
      id_rank = static_cast<std::uint64_t>(std::ranges::lower_bound(ids, id) - ids.begin());
    }
    const auto severity =
        static_cast<std::uint64_t>(Severity::critical) - static_cast<std::uint64_t>(f.severity);
    const auto confidence =
        static_cast<std::uint64_t>(Confidence::certain) - static_cast<std::uint64_t>(f.confidence);
    keys.push_back({.rank = severity << 56 | confidence << 48 | id_rank,
                    .node = f.node ? std::uint64_t{1} << 32 | *f.node : 0,
                    .index = i});
  }
  // The ranks are few, and the findings of one rank, one rule's, mostly
  // come in the order of their nodes, as the rule walked the plan: the keys
  // are put in the order of their ranks by counting, and each rank's run is
  // sorted only where it is out of order.
  std::vector<std::uint64_t> ranks;
  for (const Key& key : keys) {
    if (ranks.empty() || ranks.back() != key.rank) ranks.push_back(key.rank);
  }
  std::ranges::sort(ranks);
  const auto [ranks_end, ranks_last] = std::ranges::unique(ranks);
  ranks.erase(ranks_end, ranks_last);
  std::vector<std::size_t> starts(ranks.size() + 1, 0);
  std::vector<std::uint32_t> bucket(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bucket[i] =
        static_cast<std::uint32_t>(std::ranges::lower_bound(ranks, keys[i].rank) - ranks.begin());
    ++starts[bucket[i] + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<Key> placed(keys.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < keys.size(); ++i) placed[next[bucket[i]]++] = keys[i];
  keys = {};
  bucket = {};
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const auto first = placed.begin() + static_cast<std::ptrdiff_t>(starts[b]);
    const auto last = placed.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]);
    if (!std::is_sorted(first, last)) std::sort(first, last);
  }
  std::vector<std::size_t> order(findings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = placed[i].index;
  placed = {};
  util::apply_order(findings, order);
}

void apply_suppressions(std::vector<Finding>& findings, const std::set<std::string>& suppressed) {
  if (suppressed.empty()) return;
  std::erase_if(findings,
                [&](const Finding& finding) { return suppressed.contains(finding.rule_id); });
}

}  // namespace trob::advise
