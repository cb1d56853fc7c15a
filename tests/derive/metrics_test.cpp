/*
 * Checks the metric derivation on small plans built in memory, with no parser involved. Tests list
 * NodeRow entries, make_plan links them into a plan, derive_metrics computes the figures, and the
 * render helpers turn these into text that is compared as a whole. Separate tests cover the
 * rollups, the JSON document, non-finite input and very large plans. Expected texts depend on the
 * order of the rows, since a row's position is its node id and also decides the order of siblings.
 */
#include "derive/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/number.h"

namespace trob::derive {
namespace {

using model::Actual;
using model::Buffers;
using model::Plan;
using model::Target;

// NaN compares unequal even to itself, so the tests compare rendered text instead of the numbers.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One node of a hand-built plan, listed in pre-order so that its place in the
// list is its id.
struct NodeRow {
  // A parent must be listed before its children, because make_plan looks it up among the nodes
  // already added. Any negative value leaves the node unlinked.
  int parent;  // -1 for the root
  std::string type;
  // Left unset for a plan without ANALYZE; times and actual rows are then missing, not zero.
  std::optional<Actual> actual = std::nullopt;
  // Per loop, like the actual rows: an estimate of 10 over 3 loops gives a total of 30.
  std::optional<double> estimated_rows = std::nullopt;
  std::optional<Buffers> buffers = std::nullopt;
  std::optional<Target> target = std::nullopt;
};

// Time and rows are per loop, as EXPLAIN ANALYZE prints them, so ran(2.0, 10, 3) stands for 6 ms
// and 30 rows in all.
Actual ran(double total_ms, double rows, double loops = 1) {
  Actual a;
  a.startup_ms = 0.0;
  a.total_ms = total_ms;
  a.rows = rows;
  a.loops = loops;
  return a;
}

// What the text reader gives for "(never executed)".
Actual never_ran() {
  // The time stays unset, so the node is expected to have no inclusive time, while its actual rows
  // still count as 0.
  Actual a;
  a.never_executed = true;
  return a;
}

// A never-executed node whose input still printed a zero time.
Actual never_ran_with_time() {
  // With zero loops the time, the rows and the estimate all total 0. Unlike never_ran(), the node
  // does have a time, so it can take part in the hot path.
  Actual a = ran(0.0, 0, 0);
  a.never_executed = true;
  return a;
}

// Counters not set here keep their defaults, which the JSON test expects to be written as 0.
Buffers shared(std::uint64_t hit, std::uint64_t read = 0) {
  Buffers b;
  b.shared_hit = hit;
  b.shared_read = read;
  return b;
}

// A missing schema and an empty one are different: with the name "a.b", the first gives the key
// "a.b" and the second ".a.b".
Target relation(std::optional<std::string> schema, std::string name) {
  Target t;
  t.schema = std::move(schema);
  t.name = std::move(name);
  return t;
}

// The index comes first and the relation name is optional. Without a name the node counts in the
// index rollup but gets no row in the relation rollup, as "items_pkey" shows in the Rollups test.
Target index_on(std::string index, std::optional<std::string> name = std::nullopt) {
  Target t;
  t.name = std::move(name);
  t.index = std::move(index);
  return t;
}

// Builds the plan in one pass, giving row i the node id i. The root is not set explicitly, so row
// 0 has to be the root.
Plan make_plan(const std::vector<NodeRow>& rows) {
  Plan plan;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& s = rows[i];
    auto node = model::new_plan_node(static_cast<model::NodeId>(i), s.type);
    node.actual = s.actual;
    node.estimate.rows = s.estimated_rows;
    node.buffers = s.buffers;
    node.target = s.target;
    if (s.parent >= 0) {
      node.parent = static_cast<model::NodeId>(s.parent);
      // Every child is linked as an outer input, so these plans don't reach the handling of init
      // plans or CTEs.
      node.relationship.kind = model::RelationshipKind::outer;
      // Children are appended in row order, so among siblings the later one has the higher id. The
      // expected hot paths rely on this where times are equal.
      plan.nodes[static_cast<std::size_t>(s.parent)].children.push_back(node.id);
    }
    plan.nodes.push_back(std::move(node));
  }
  return plan;
}

// Prints the value in full, so a share of 2 / 12 appears as 0.16666666666666666 and a small change
// in the arithmetic shows.
std::string real(const std::optional<double>& v) { return v ? util::format_real(*v) : "-"; }

// "-" stands for a node without buffer figures and "{}" for figures whose printed counters are all
// zero.
std::string buffers(const Buffers* b) {
  if (!b) return "-";
  std::string out;
  auto add = [&](const char* name, std::uint64_t v) {
    // Zero counters are left out to keep the expected lines short; the comma is added once
    // something has been written.
    if (v) out += fmt::format("{}{}={}", out.empty() ? "" : ",", name, v);
  };
  add("hit", b->shared_hit);
  add("read", b->shared_read);
  add("dirtied", b->shared_dirtied);
  add("written", b->shared_written);
  // The local counters and temp_written are not printed, so a change in those doesn't show in
  // these texts.
  add("temp_read", b->temp_read);
  return "{" + out + "}";
}

// Every figure of every node, one line each, then the plan-wide ones.
std::string render(const model::Plan& plan, const DerivedMetrics& d) {
  std::string out;
  for (std::size_t i = 0; i < d.nodes.size(); ++i) {
    const auto& m = d.nodes[i];
    // The two buffer sets are printed as inclusive/exclusive. For example,
    // {hit=100,read=10}/{read=6} means that no hits and 6 reads are the node's own.
    out += fmt::format(
        "{}: incl={} excl={}{} share={} rows={} est={} factor={} dir={} buf={}/{}\n", i,
        real(m.inclusive_ms), real(m.exclusive_ms), m.exclusive_ms_clamped ? "(clamped)" : "",
        real(m.exclusive_share), real(m.actual_rows_total), real(m.estimated_rows_total),
        real(m.misestimate_factor), m.misestimate_direction ? word(*m.misestimate_direction) : "-",
        buffers(d.inclusive_buffers(plan, static_cast<model::NodeId>(i))),
        buffers(d.exclusive_buffers(plan, static_cast<model::NodeId>(i))));
  }
  out += "total=" + real(d.total_exclusive_ms) + " hot=";
  // Each id is followed by a space, hence the blank before the newline in the expected texts.
  for (auto id : d.hot_path) out += fmt::format("{} ", id);
  out += "\n";
  return out;
}

std::string render_rollup(const model::Plan& plan, const DerivedMetrics& d,
                          const std::vector<RollupRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    // Only the time can be missing from a row. Rows and buffers are plain totals, so a group
    // without measurements reads excl=- with rows=0 and buf={}.
    out += fmt::format("{}: nodes={} excl={} rows={} buf={}\n", rollup_key(plan, r), r.nodes,
                       real(r.exclusive_ms), util::format_real(r.actual_rows),
                       buffers(&rollup_buffers(plan, d, r)));
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<NodeRow> nodes;
  std::string expected;
};

TEST(DeriveMetrics, PerNodeFigures) {
  // In the misestimate case the Append has 1005 actual rows against 60, a factor of 16.75. Row
  // counts below one are raised to one before dividing, so 0 against 0.4 gives 1 and no direction.
  // In the buffer case the root's reads are 10 - 4 = 6 and its hits stop at 0 instead of 100 -
  // 120. The 3 reads under the Hash are not taken off the root, since the Hash itself has no
  // buffers.
  const std::vector<Case> cases = {
      {"loops multiply time and both row counts",
       {{-1, "Seq Scan", ran(2.0, 10, 3), 10}},
       "0: incl=6 excl=6 share=1 rows=30 est=30 factor=1 dir=- buf=-/-\n"
       "total=6 hot=0 \n"},
      {"rows below one count as one",
       {{-1, "Seq Scan", ran(1.0, 0), 0.4}},
       "0: incl=1 excl=1 share=1 rows=0 est=0.4 factor=1 dir=- buf=-/-\n"
       "total=1 hot=0 \n"},
      {"misestimates both ways",
       {{-1, "Append", ran(4.0, 1005), 60},
        {0, "Seq Scan", ran(1.0, 1000), 10},
        {0, "Seq Scan", ran(1.0, 5), 50}},
       "0: incl=4 excl=2 share=0.5 rows=1005 est=60 factor=16.75 dir=underestimated buf=-/-\n"
       "1: incl=1 excl=1 share=0.25 rows=1000 est=10 factor=100 dir=underestimated buf=-/-\n"
       "2: incl=1 excl=1 share=0.25 rows=5 est=50 factor=10 dir=overestimated buf=-/-\n"
       "total=4 hot=0 2 \n"},
      {"never executed, with and without a time",
       {{-1, "Nested Loop", ran(3.0, 0), 1},
        {0, "Seq Scan", never_ran(), 20},
        {0, "Index Scan", never_ran_with_time(), 5}},
       // The parent keeps its whole time: one child has none to take away.
       "0: incl=3 excl=3 share=1 rows=0 est=1 factor=1 dir=- buf=-/-\n"
       "1: incl=- excl=- share=- rows=0 est=0 factor=- dir=- buf=-/-\n"
       "2: incl=0 excl=0 share=0 rows=0 est=0 factor=- dir=- buf=-/-\n"
       "total=3 hot=0 2 \n"},
      {"plan without ANALYZE takes the last child at each level",
       {{-1, "Hash Join", std::nullopt, 100},
        {0, "Seq Scan", std::nullopt, 1000},
        {0, "Hash", std::nullopt, 50},
        {2, "Seq Scan", std::nullopt, 50}},
       "0: incl=- excl=- share=- rows=- est=100 factor=- dir=- buf=-/-\n"
       "1: incl=- excl=- share=- rows=- est=1000 factor=- dir=- buf=-/-\n"
       "2: incl=- excl=- share=- rows=- est=50 factor=- dir=- buf=-/-\n"
       "3: incl=- excl=- share=- rows=- est=50 factor=- dir=- buf=-/-\n"
       "total=- hot=0 2 3 \n"},
      {"COSTS OFF without ANALYZE: every node reads as no figures",
       {{-1, "Append"}, {0, "Seq Scan"}, {0, "Seq Scan"}},
       "0: incl=- excl=- share=- rows=- est=- factor=- dir=- buf=-/-\n"
       "1: incl=- excl=- share=- rows=- est=- factor=- dir=- buf=-/-\n"
       "2: incl=- excl=- share=- rows=- est=- factor=- dir=- buf=-/-\n"
       "total=- hot=0 2 \n"},
      {"one figure on the last node keeps every node's",
       {{-1, "Append"}, {0, "Seq Scan"}, {0, "Seq Scan", std::nullopt, 5}},
       "0: incl=- excl=- share=- rows=- est=- factor=- dir=- buf=-/-\n"
       "1: incl=- excl=- share=- rows=- est=- factor=- dir=- buf=-/-\n"
       "2: incl=- excl=- share=- rows=- est=5 factor=- dir=- buf=-/-\n"
       "total=- hot=0 2 \n"},
      // Three processes ran the scan at once: it cost the query their
      // average, and the Gather what it took beyond it.
      {"parallel workers are charged their average",
       {{-1, "Gather", ran(12.0, 300), 300}, {0, "Parallel Seq Scan", ran(10.0, 100, 3), 100}},
       "0: incl=12 excl=2 share=0.16666666666666666 rows=300 est=300 factor=1 dir=- buf=-/-\n"
       "1: incl=10 excl=10 share=0.8333333333333334 rows=300 est=300 factor=1 dir=- buf=-/-\n"
       "total=12 hot=0 1 \n"},
      // The workers went on while the leader was elsewhere: the query waited
      // for the Gather's 8ms, which is all the scan can have cost it.
      {"parallel workers beyond the Gather's time are scaled to it",
       {{-1, "Gather", ran(8.0, 300), 300}, {0, "Parallel Seq Scan", ran(10.0, 100, 3), 100}},
       "0: incl=8 excl=0 share=0 rows=300 est=300 factor=1 dir=- buf=-/-\n"
       "1: incl=8 excl=8 share=1 rows=300 est=300 factor=1 dir=- buf=-/-\n"
       "total=8 hot=0 1 \n"},
      {"all time zero gives no shares",
       {{-1, "Limit", ran(0.0, 1), 1}, {0, "Result", ran(0.0, 1), 1}},
       "0: incl=0 excl=0 share=- rows=1 est=1 factor=1 dir=- buf=-/-\n"
       "1: incl=0 excl=0 share=- rows=1 est=1 factor=1 dir=- buf=-/-\n"
       "total=0 hot=0 1 \n"},
      {"equal children: the later one is hot",
       {{-1, "Append", ran(4.0, 2)}, {0, "Seq Scan", ran(2.0, 1)}, {0, "Seq Scan", ran(2.0, 1)}},
       "0: incl=4 excl=0 share=0 rows=2 est=- factor=- dir=- buf=-/-\n"
       "1: incl=2 excl=2 share=0.5 rows=1 est=- factor=- dir=- buf=-/-\n"
       "2: incl=2 excl=2 share=0.5 rows=1 est=- factor=- dir=- buf=-/-\n"
       "total=4 hot=0 2 \n"},
      {"buffers: own counters never below zero, children without buffers count zero",
       {{-1, "Hash Join", ran(5.0, 1), 1, shared(100, 10)},
        {0, "Seq Scan", ran(1.0, 1), 1, shared(120, 4)},
        {0, "Hash", ran(1.0, 1), 1},
        {2, "Seq Scan", ran(1.0, 1), 1, shared(0, 3)}},
       "0: incl=5 excl=3 share=0.6 rows=1 est=1 factor=1 dir=- buf={hit=100,read=10}/{read=6}\n"
       "1: incl=1 excl=1 share=0.2 rows=1 est=1 factor=1 dir=- "
       "buf={hit=120,read=4}/{hit=120,read=4}\n"
       "2: incl=1 excl=0 share=0 rows=1 est=1 factor=1 dir=- buf=-/-\n"
       "3: incl=1 excl=1 share=0.2 rows=1 est=1 factor=1 dir=- buf={read=3}/{read=3}\n"
       "total=5 hot=0 2 3 \n"},
  };
  // The trace puts the case's name into a failure message, which would otherwise point to the same
  // line for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = make_plan(c.nodes);
    EXPECT_EQ(render(plan, derive_metrics(plan)), c.expected);
  }
}

TEST(DeriveMetrics, NonFiniteFiguresStayOutOfTheDocument) {
  // Subtracting one infinite time from another would give NaN, and so would dividing infinity by
  // an infinite total. The expected results are an exclusive time of 0 for the Limit and no shares
  // at all. A NaN row count keeps its place in the rows figure but counts as one row in the
  // factor.
  const std::vector<Case> cases = {
      {"not-a-number time",
       {{-1, "Limit", ran(NaN, 1), 1}, {0, "Seq Scan", ran(1.0, NaN), 1}},
       "0: incl=NaN excl=0 share=0 rows=1 est=1 factor=1 dir=- buf=-/-\n"
       "1: incl=1 excl=1 share=1 rows=NaN est=1 factor=1 dir=- buf=-/-\n"
       "total=1 hot=0 1 \n"},
      // An infinite total shares nothing out.
      {"infinite time and rows",
       {{-1, "Limit", ran(INF, 1), 1}, {0, "Seq Scan", ran(INF, INF), 2}},
       "0: incl=inf excl=0 share=- rows=1 est=1 factor=1 dir=- buf=-/-\n"
       "1: incl=inf excl=inf share=- rows=inf est=2 factor=inf dir=underestimated buf=-/-\n"
       "total=inf hot=0 1 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Plan plan = make_plan(c.nodes);
    const auto derived = derive_metrics(plan);
    EXPECT_EQ(render(plan, derived), c.expected);
    util::JsonWriter w;
    serialize_derived_metrics(w, plan, derived);
    const std::string json = std::move(w).finish();
    // These searches cover the whole document, so the keys and node types used in the cases must
    // not contain the searched letters themselves. Both spellings are tried because the text
    // helper prints "NaN" with capitals.
    EXPECT_EQ(json.find("nan"), std::string::npos) << json;
    EXPECT_EQ(json.find("NaN"), std::string::npos) << json;
    EXPECT_EQ(json.find("inf"), std::string::npos) << json;
  }
}

TEST(DeriveMetrics, Rollups) {
  // The two "public.orders" scans give 2 ms and 1 ms x 2 loops, so 4 ms, and 4 + 2 = 6 rows; no
  // Gather stands above the parallel one, so its loops are summed. The "orders" scan without a
  // schema stays a separate row. The heap scan on "public.items" keeps 3 - 1 = 2 ms, 9 - 1 = 8
  // hits and 2 - 2 = 0 reads once its index scan is taken off.
  const model::Plan plan = make_plan({
      {-1, "Append", ran(10.0, 9)},
      {0, "Seq Scan", ran(2.0, 4), std::nullopt, shared(5), relation("public", "orders")},
      {0, "Seq Scan", ran(1.0, 2), std::nullopt, shared(7), relation(std::nullopt, "orders")},
      {0, "Parallel Seq Scan", ran(1.0, 1, 2), std::nullopt, std::nullopt,
       relation("public", "orders")},
      {0, "Bitmap Heap Scan", ran(3.0, 1), std::nullopt, shared(9, 2), relation("public", "items")},
      {4, "Bitmap Index Scan", ran(1.0, 1), std::nullopt, shared(1, 2), index_on("items_pkey")},
      {0, "Index Scan", std::nullopt, 3.0, std::nullopt, index_on("abc_idx", "abc")},
  });
  const auto derived = derive_metrics(plan);
  // The Append keeps its whole time (the last child has none). Equal times
  // fall back to the key; a row whose nodes have no time counts as 0.
  EXPECT_EQ(render_rollup(plan, derived, derived.by_relation),
            "public.orders: nodes=2 excl=4 rows=6 buf={hit=5}\n"
            "public.items: nodes=1 excl=2 rows=1 buf={hit=8}\n"
            "orders: nodes=1 excl=1 rows=2 buf={hit=7}\n"
            "abc: nodes=1 excl=- rows=0 buf={}\n");
  // The Bitmap Index Scan names no relation, so its time and buffers show up here and not under
  // "public.items".
  EXPECT_EQ(render_rollup(plan, derived, derived.by_index),
            "items_pkey: nodes=1 excl=1 rows=1 buf={hit=1,read=2}\n"
            "abc_idx: nodes=1 excl=- rows=0 buf={}\n");
  // Grouping goes by the full node type, which keeps "Parallel Seq Scan" apart from "Seq Scan".
  // The two kinds at 2 ms are then ordered by key.
  EXPECT_EQ(render_rollup(plan, derived, derived.by_node_kind),
            "Append: nodes=1 excl=10 rows=9 buf={}\n"
            "Seq Scan: nodes=2 excl=3 rows=6 buf={hit=12}\n"
            "Bitmap Heap Scan: nodes=1 excl=2 rows=1 buf={hit=8}\n"
            "Parallel Seq Scan: nodes=1 excl=2 rows=2 buf={}\n"
            "Bitmap Index Scan: nodes=1 excl=1 rows=1 buf={hit=1,read=2}\n"
            "Index Scan: nodes=1 excl=- rows=0 buf={}\n");
}

TEST(DeriveMetrics, RollupOrdersEqualTimesByKeyWithPrefixesFirst) {
  // All three scans take 1 ms, so the key alone decides. The rows are listed in the reverse of the
  // expected order, so keeping the input order would fail. Keys compare by byte: "B" (0x42) comes
  // before "a" (0x61), and "a" before the longer "ab".
  const auto plan = make_plan({
      {-1, "Append", ran(3.0, 0)},
      {0, "Seq Scan", ran(1.0, 0), std::nullopt, std::nullopt, relation(std::nullopt, "ab")},
      {0, "Seq Scan", ran(1.0, 0), std::nullopt, std::nullopt, relation(std::nullopt, "a")},
      {0, "Seq Scan", ran(1.0, 0), std::nullopt, std::nullopt, relation(std::nullopt, "B")},
  });
  const auto derived = derive_metrics(plan);
  EXPECT_EQ(render_rollup(plan, derived, derived.by_relation),
            "B: nodes=1 excl=1 rows=0 buf={}\n"
            "a: nodes=1 excl=1 rows=0 buf={}\n"
            "ab: nodes=1 excl=1 rows=0 buf={}\n");
}

// A relation's key is its text, however the plan split it into schema and
// name: pieces that join to the same text are one row, others stay apart.
TEST(DeriveMetrics, RollupKeysAreTheJoinedText) {
  // The row counts are distinct powers of two, so a total tells which nodes were merged: 7 can
  // only be 1 + 2 + 4, the three ways to spell "a.b.c".
  const model::Plan plan = make_plan({
      {-1, "Append", ran(6.0, 0)},
      {0, "Seq Scan", ran(1.0, 1), std::nullopt, std::nullopt, relation("a.b", "c")},
      {0, "Seq Scan", ran(1.0, 2), std::nullopt, std::nullopt, relation("a", "b.c")},
      {0, "Seq Scan", ran(1.0, 4), std::nullopt, std::nullopt, relation(std::nullopt, "a.b.c")},
      {0, "Seq Scan", ran(1.0, 8), std::nullopt, std::nullopt, relation("a", "b")},
      {0, "Seq Scan", ran(1.0, 16), std::nullopt, std::nullopt, relation(std::nullopt, "ab")},
      {0, "Seq Scan", ran(1.0, 32), std::nullopt, std::nullopt, relation("", "a.b")},
  });
  const auto derived = derive_metrics(plan);
  // After the 3 ms row, the others tie at 1 ms and follow byte order. The dot (0x2E) sorts before
  // letters, which puts ".a.b" first and "a.b" before "ab".
  EXPECT_EQ(render_rollup(plan, derived, derived.by_relation),
            "a.b.c: nodes=3 excl=3 rows=7 buf={}\n"
            ".a.b: nodes=1 excl=1 rows=32 buf={}\n"
            "a.b: nodes=1 excl=1 rows=8 buf={}\n"
            "ab: nodes=1 excl=1 rows=16 buf={}\n");
}

TEST(DeriveMetrics, WritesTheDocumentForm) {
  // The scan takes 3 ms under a Limit of 2 ms, so the Limit's own time is raised to 0 and marked
  // as clamped, and the total is 3 ms. The scan returned 10 of 100 estimated rows, but its
  // consumer is a Limit: it is marked as stopped early and gets no misestimate.
  const model::Plan plan = make_plan({
      {-1, "Limit", ran(2.0, 10), 1, shared(3)},
      {0, "Seq Scan", ran(3.0, 10), 100, std::nullopt, relation("public", "t")},
  });
  const auto derived = derive_metrics(plan);
  util::JsonWriter w;
  serialize_derived_metrics(w, plan, derived);
  // Shared by three places in the document that have the same nesting depth, which is why one
  // indentation fits them all. The Limit's exclusive buffers equal its inclusive ones because the
  // scan below has none.
  const std::string buffers3 =
      R"({
        "shared_hit": 3,
        "shared_read": 0,
        "shared_dirtied": 0,
        "shared_written": 0,
        "local_hit": 0,
        "local_read": 0,
        "local_dirtied": 0,
        "local_written": 0,
        "temp_read": 0,
        "temp_written": 0
      })";
  // A node without buffers is written with null, whereas a rollup row always holds an object, with
  // zeros if none of its nodes had any. The scan's row comes before the Limit's because rollups
  // list the largest time first.
  EXPECT_EQ(std::move(w).finish(), R"({
  "nodes": [
    {
      "inclusive_ms": 2.0,
      "exclusive_ms": 0.0,
      "exclusive_share": 0.0,
      "summed_process_ms": null,
      "exclusive_ms_clamped": true,
      "clamp_cause": "unexplained",
      "actual_rows_total": 10.0,
      "estimated_rows_total": 1.0,
      "misestimate_factor": 10.0,
      "misestimate_direction": "underestimated",
      "stopped_early": false,
      "actual_rows_rounded": false,
      "inclusive_buffers": )" + buffers3 +
                                       R"(,
      "exclusive_buffers": )" + buffers3 +
                                       R"(
    },
    {
      "inclusive_ms": 3.0,
      "exclusive_ms": 3.0,
      "exclusive_share": 1.0,
      "summed_process_ms": null,
      "exclusive_ms_clamped": false,
      "clamp_cause": null,
      "actual_rows_total": 10.0,
      "estimated_rows_total": 100.0,
      "misestimate_factor": null,
      "misestimate_direction": null,
      "stopped_early": true,
      "actual_rows_rounded": false,
      "inclusive_buffers": null,
      "exclusive_buffers": null
    }
  ],
  "hot_path": [
    0,
    1
  ],
  "total_exclusive_ms": 3.0,
  "serialization_share": null,
  "by_relation": [
    {
      "key": "public.t",
      "nodes": 1,
      "exclusive_ms": 3.0,
      "actual_rows": 10.0,
      "buffers": {
        "shared_hit": 0,
        "shared_read": 0,
        "shared_dirtied": 0,
        "shared_written": 0,
        "local_hit": 0,
        "local_read": 0,
        "local_dirtied": 0,
        "local_written": 0,
        "temp_read": 0,
        "temp_written": 0
      }
    }
  ],
  "by_index": [],
  "by_node_kind": [
    {
      "key": "Seq Scan",
      "nodes": 1,
      "exclusive_ms": 3.0,
      "actual_rows": 10.0,
      "buffers": {
        "shared_hit": 0,
        "shared_read": 0,
        "shared_dirtied": 0,
        "shared_written": 0,
        "local_hit": 0,
        "local_read": 0,
        "local_dirtied": 0,
        "local_written": 0,
        "temp_read": 0,
        "temp_written": 0
      }
    },
    {
      "key": "Limit",
      "nodes": 1,
      "exclusive_ms": 0.0,
      "actual_rows": 10.0,
      "buffers": )" + buffers3 + R"(
    }
  ]
})");
}

// Derivation must stay linear and must not recurse: a deep chain and a wide
// Append of this size would overflow a recursive walk's stack or take
// quadratic time.
TEST(DeriveMetrics, HandlesVeryDeepAndVeryWidePlans) {
  constexpr int N = 100'000;
  std::vector<NodeRow> chain;
  // The root's time equals the sum of its N children at 1 ms each, so nothing is left for the
  // Append itself.
  std::vector<NodeRow> wide{{-1, "Append", ran(N, N)}};
  for (int i = 0; i < N; ++i) {
    // For i = 0 the parent is -1, which makes the first row the root. Times fall by 1 ms per level
    // from N to 1, so each node keeps exactly 1 ms.
    chain.push_back({i - 1, "Limit", ran(static_cast<double>(N - i), 1), 1});
    wide.push_back({0, "Seq Scan", ran(1.0, 1), 1, shared(1), relation(std::nullopt, "t")});
  }
  // The plan is a temporary that is gone after this statement, so only figures held in the result
  // may be read from here on.
  const auto deep = derive_metrics(make_plan(chain));
  EXPECT_EQ(deep.hot_path.size(), static_cast<std::size_t>(N));
  // The sum consists of whole numbers that a double holds exactly, so no tolerance is needed. A
  // missing total would fail the comparison as well.
  EXPECT_EQ(deep.total_exclusive_ms, N);

  // This plan is kept in a variable because rollup_buffers needs it together with the metrics.
  const model::Plan broad_plan = make_plan(wide);
  const auto broad = derive_metrics(broad_plan);
  // All children take the same time, so the path goes to the last one, whose id is N because the
  // root holds id 0.
  EXPECT_EQ(broad.hot_path, (std::vector<model::NodeId>{0, N}));
  // This is fatal, since the checks below read the first row. One row also shows that all N scans
  // of "t" fell into the same group.
  ASSERT_EQ(broad.by_relation.size(), 1u);
  EXPECT_EQ(broad.by_relation[0].nodes, static_cast<std::uint64_t>(N));
  EXPECT_EQ(rollup_buffers(broad_plan, broad, broad.by_relation[0]).shared_hit,
            static_cast<std::uint64_t>(N));
}

}  // namespace
}  // namespace trob::derive
