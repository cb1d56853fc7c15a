/*
 * Runs the text parser and the metric derivation together over plan files from a corpus directory,
 * and skips when that directory is absent. One test compares a rendered summary of a few chosen
 * plans with exact expected text. The other sweeps the manifest and checks relations that hold for
 * any plan, such as shares adding up to one. In both, read_plan supplies the plan, derive_metrics
 * computes from it, and the results are matched to plan nodes by index.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "derive/metrics.h"
#include "parse/text/text_reader.h"
#include "support/test_support.h"
#include "util/number.h"

namespace trob::derive {
namespace {

// Three decimals keep the expected texts short and hide floating-point noise. A missing value
// gives "-", which keeps it apart from a measured 0.000.
std::string fixed(const std::optional<double>& v) { return v ? util::format_fixed(*v, 3) : "-"; }

// A null pointer means the node has no buffer figures, which differs from a count of 0.
std::string shared_hit(const model::Buffers* b) {
  return b ? fmt::format("{}", b->shared_hit) : "-";
}

// The figures that the readers' output feeds, one line per node, then the
// hot path and the relation and index rollups.
std::string render(const model::Plan& plan, const DerivedMetrics& d) {
  std::string out;
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const auto& m = d.nodes[i];
    // The index i serves as the position in both node lists and as the node id, so the plan must
    // be the one the metrics were derived from.
    out += fmt::format("{} {}: incl={} excl={}{} share={} rows={} est={} factor={} {} hit={}/{}\n",
                       i, std::string_view(*plan.nodes[i].raw_type), fixed(m.inclusive_ms),
                       fixed(m.exclusive_ms), m.exclusive_ms_clamped ? "(clamped)" : "",
                       fixed(m.exclusive_share), fixed(m.actual_rows_total),
                       fixed(m.estimated_rows_total), fixed(m.misestimate_factor),
                       m.misestimate_direction ? word(*m.misestimate_direction) : "-",
                       shared_hit(d.inclusive_buffers(plan, static_cast<model::NodeId>(i))),
                       shared_hit(d.exclusive_buffers(plan, static_cast<model::NodeId>(i))));
  }
  out += "hot:";
  for (auto id : d.hot_path) out += fmt::format(" {}", id);
  out += "\n";
  // Relation rows come first and index rows follow without a heading, so in the expected texts
  // "[users]" is a relation and "[users_pkey]" an index.
  for (const auto* rollup : {&d.by_relation, &d.by_index}) {
    for (const auto& r : *rollup) {
      out += fmt::format("[{}] nodes={} excl={} read={}\n", rollup_key(plan, r), r.nodes,
                         fixed(r.exclusive_ms), rollup_buffers(plan, d, r).shared_read);
    }
  }
  return out;
}

model::Plan read_plan(const std::filesystem::path& path) {
  auto plan = parse_text::parse_text_plan(testing::read_file(path));
  if (!plan) {
    // ADD_FAILURE records the failure and lets the function go on, whereas a fatal ASSERT can't be
    // used in a function that returns a value. The caller then gets a plan without nodes.
    ADD_FAILURE() << path << ": " << plan.error().display();
    return {};
  }
  return std::move(*plan);
}

TEST(DeriveMetricsOnCorpus, FiguresOfRealPlans) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no plan corpus in this checkout";
  struct Case {
    std::string path;
    std::string expected;
  };
  // In the first plan the Nested Loop keeps 0.322 - 0.044 - 0.000 = 0.278 ms. Shares are taken of
  // the summed exclusive times, 0.278 + 0.044 + 0.000 + 0.006 = 0.328, and not of the root's
  // 0.322, so its share is 0.278 / 0.328 = 0.848. In the last plan the Index Scan keeps 1931.146 -
  // 1736.419 = 194.727 ms, and the Aggregate 1938.292 - 1931.146 = 7.146 ms.
  const std::vector<Case> cases = {
      // Memoize runs 1000 times in no measurable time, its index scan twice:
      // the child outweighs the parent, whose time is raised to 0.
      {"pev2/from-text/48-memoize.txt",
       "0 Nested Loop: incl=0.322 excl=0.278 share=0.848 rows=1000.000 est=1000.000 "
       "factor=1.000 - hit=15/0\n"
       "1 Seq Scan: incl=0.044 excl=0.044 share=0.134 rows=1000.000 est=1000.000 factor=1.000 - "
       "hit=7/7\n"
       "2 Memoize: incl=0.000 excl=0.000(clamped) share=0.000 rows=1000.000 est=1000.000 "
       "factor=1.000 - hit=8/0\n"
       "3 Index Scan: incl=0.006 excl=0.006 share=0.018 rows=2.000 est=2.000 factor=1.000 - "
       "hit=8/8\n"
       "hot: 0 1\n"
       "[sessions] nodes=1 excl=0.044 read=0\n"
       "[users] nodes=1 excl=0.006 read=0\n"
       "[users_pkey] nodes=1 excl=0.006 read=0\n"},
      {"pev2/samples/plan_4partitions_source.txt",
       "0 Append: incl=464.318 excl=152.106 share=0.328 rows=4000001.000 est=4018259.000 "
       "factor=1.005 overestimated hit=39/0\n"
       "1 Index Scan: incl=0.007 excl=0.007 share=0.000 rows=1.000 est=1.000 factor=1.000 - "
       "hit=4/4\n"
       "2 Seq Scan: incl=163.701 excl=163.701 share=0.353 rows=2500000.000 est=2500000.000 "
       "factor=1.000 - hit=32/32\n"
       "3 Index Scan: incl=148.504 excl=148.504 share=0.320 rows=1500000.000 est=1518258.000 "
       "factor=1.012 overestimated hit=3/3\n"
       "hot: 0 2\n"
       "[pgbench_accounts_3] nodes=1 excl=163.701 read=40952\n"
       "[pgbench_accounts_4] nodes=1 excl=148.504 read=28689\n"
       "[pgbench_accounts_2] nodes=1 excl=0.007 read=0\n"
       "[pgbench_accounts_4_pkey] nodes=1 excl=148.504 read=28689\n"
       "[pgbench_accounts_2_pkey] nodes=1 excl=0.007 read=0\n"},
      // InitPlan 2 hangs under the Aggregate but runs inside the index scan
      // that reads $1, so its time is taken from the scan alone.
      {"pev2/cte-exclusive-time/05.txt",
       "0 Aggregate: incl=1938.292 excl=7.146 share=0.004 rows=1.000 est=1.000 factor=1.000 - "
       "hit=-/-\n"
       "1 Result: incl=1736.419 excl=9.101 share=0.005 rows=1.000 est=1.000 factor=1.000 - "
       "hit=-/-\n"
       "2 Bitmap Heap Scan: incl=1727.318 excl=1656.313 share=0.855 rows=124468.000 "
       "est=116503.000 factor=1.068 underestimated hit=-/-\n"
       "3 Bitmap Index Scan: incl=71.005 excl=71.005 share=0.037 rows=124468.000 "
       "est=116503.000 factor=1.068 underestimated hit=-/-\n"
       "4 Index Scan: incl=1931.146 excl=194.727 share=0.100 rows=124468.000 est=10.000 "
       "factor=12446.800 underestimated hit=-/-\n"
       "hot: 0 4\n"
       "[user_data_read_access] nodes=1 excl=1656.313 read=0\n"
       "[vendor] nodes=1 excl=194.727 read=0\n"
       "[pk_vendor] nodes=1 excl=194.727 read=0\n"
       "[user_data_read_access_uk1] nodes=1 excl=71.005 read=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto plan = read_plan(*dir / c.path);
    EXPECT_EQ(render(plan, derive_metrics(plan)), c.expected);
  }
}

// Every text plan of the corpus that needs no cleaning: the figures hang
// together and nothing that is not a number reaches the document.
TEST(DeriveMetricsOnCorpus, EveryPlainTextPlanHangsTogether) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no plan corpus in this checkout";
  for (const auto& entry : testing::corpus_manifest()) {
    // read_plan hands the file straight to the text parser, so entries of another form or with
    // noise are passed over.
    if (entry.form != "text" || entry.noise != "none") continue;
    SCOPED_TRACE(entry.path);
    const auto plan = read_plan(*dir / entry.path);
    // A plan that failed to parse was already reported by read_plan; without nodes there is no
    // root to check below.
    if (plan.nodes.empty()) continue;
    const auto d = derive_metrics(plan);
    // This is fatal because the checks below index plan.nodes with ids taken from the metrics. It
    // ends the whole test, including the manifest entries still to come.
    ASSERT_EQ(d.nodes.size(), plan.nodes.size());
    ASSERT_FALSE(d.hot_path.empty());
    EXPECT_EQ(d.hot_path.front(), plan.root);
    // Starts at 1 because the root has no predecessor on the path. Each later id must be a child
    // of the one before it, so the path can't skip a level.
    for (std::size_t i = 1; i < d.hot_path.size(); ++i) {
      EXPECT_EQ(plan.nodes[d.hot_path[i]].parent, d.hot_path[i - 1]);
    }
    // The path has to run down to a leaf and may not stop halfway.
    EXPECT_TRUE(plan.nodes[d.hot_path.back()].children.empty());
    double shares = 0;
    for (const auto& m : d.nodes) {
      if (m.exclusive_ms) {
        // Reading inclusive_ms unchecked relies on a node with an exclusive time having an
        // inclusive one too.
        EXPECT_LE(*m.exclusive_ms, *m.inclusive_ms);
      }
      if (m.exclusive_share) shares += *m.exclusive_share;
      if (m.misestimate_factor) {
        // The factor is the larger row count over the smaller, whichever side it is on: 124468
        // rows against an estimate of 10 gives 12446.8, and 1500000 against 1518258 gives 1.012.
        EXPECT_GE(*m.misestimate_factor, 1.0);
      }
    }
    // With a total of zero there is nothing to divide by and no shares are set, so their sum would
    // stay 0. The tolerance absorbs the rounding of the additions.
    if (d.total_exclusive_ms && *d.total_exclusive_ms > 0) {
      EXPECT_NEAR(shares, 1.0, 1e-9);
    }
    util::JsonWriter w;
    serialize_derived_metrics(w, plan, d);
    EXPECT_EQ(w.text().find("nan"), std::string::npos);
  }
}

}  // namespace
}  // namespace trob::derive
