/*
 * Checks how single lines of a text plan turn into data, from finding a line's key to filling a
 * node or the plan's summary. Node cases apply their lines one after another to a fresh node and
 * compare the string from show_properties; summary cases pass all lines at once to
 * read_summary_lines and compare the string from render_plan. Order within a case matters, because
 * some lines replace what earlier ones stored and others open or close a block that later lines
 * belong to. In the slash-separated figures a "-" marks a value that was not set, as opposed to a
 * 0.
 */
#include "parse/text/properties.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/text/render_plan.h"

namespace trob::parse_text {
namespace {

TEST(PropertyKey, FindsTheKeyOfKeyedLines) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The first colon ends the key, so the :: inside a filter does no harm. A bracket or an equals
  // sign before the colon means no key, as does a run of colons alone, while non-ASCII letters are
  // accepted. The longest key is 47 bytes; at 48 the line counts as keyless.
  const std::vector<Case> cases = {
      {"Sort Key: a", "Sort Key"},
      {"Planning:", "Planning"},
      {"Filter: (a::text = 'x')", "Filter"},
      {"I/O Timings: shared read=1.0", "I/O Timings"},
      {"One-Time Filter: false", "One-Time Filter"},
      {"Größe_2: 5", "Größe_2"},
      {"a (b): c", "none"},
      {"x=1: y", "none"},
      {"::: x", "none"},
      {": x", "none"},
      {"no colon here", "none"},
      {std::string(47, 'k') + ": v", std::string(47, 'k')},
      {std::string(48, 'k') + ": v", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto key = property_key(c.line);
    // "none" stands for an empty result, so one string comparison covers both outcomes.
    EXPECT_EQ(key ? std::string(*key) : "none", c.expected);
  }
}

TEST(PropertyLine, FillsTheNode) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"only the colons after the key are skipped",
       {"Filter: (a::text = 'x')"},
       " filter=<(a::text = 'x')>"},
      {"a second filter replaces the first",
       {"Filter: (a = 1)", "Filter: (b = 2)"},
       " filter=<(b = 2)>"},
      {"a second buffers line replaces the whole record",
       {"Buffers: shared hit=5 read=2 dirtied=1, local hit=3, temp read=4 written=4",
        "Buffers: shared read=7"},
       " buffers=<shared 0/7/0/0 local 0/0/0/0 temp 0/0>"},
      {"buffers of every group",
       {"Buffers: shared hit=5 read=2 dirtied=1 written=9, local hit=3 read=8 dirtied=6 "
        "written=1, temp read=4 written=4"},
       " buffers=<shared 5/2/1/9 local 3/8/6/1 temp 4/4>"},
      {"buffer counts that do not read change nothing",
       {"Buffers: shared hit=x read=99999999999999999999 written="},
       " buffers=<shared 0/0/0/0 local 0/0/0/0 temp 0/0>"},
      {"sort method with its space",
       {"Sort Method: external merge  Disk: 1024kB"},
       " sort=external merge/Disk/1024"},
      {"sort method alone keeps the space fields",
       {"Sort Space Used: 5", "Sort Space Type: Memory", "Sort Method: quicksort"},
       " sort=quicksort/Memory/5"},
      {"hash table without originals",
       {"Buckets: 1024  Batches: 1  Memory Usage: 9kB"},
       " hash=1024/-/1/-/9"},
      {"hash table that grew",
       {"Buckets: 65536 (originally 1024)  Batches: 2 (originally 1)  Memory Usage: 3051kB"},
       " hash=65536/1024/2/1/3051"},
      {"memoize figures",
       {"Hits: 59000  Misses: 1000  Evictions: 0  Overflows: 0  Memory Usage: 110kB"},
       " memoize=59000/1000/0/0/110"},
      {"peak memory before the hits line is lost",
       {"Peak Memory Usage: 4kB", "Hits: 20  Misses: 5"},
       " memoize=20/5/-/-/-"},
      {"peak memory after the hits line counts",
       {"Hits: 20  Misses: 5", "Peak Memory Usage: 4 kB"},
       " memoize=20/5/-/-/4"},
      {"workers launched alone", {"Workers Launched: 2"}, " workers=-/2"},
      {"io timings without a group fill the shared times",
       {"I/O Timings: read=1.5 write=0.3"},
       " io=1.5/0.3/-/-/-/-"},
      {"io timings by group",
       {"I/O Timings: shared read=3.375, temp read=0.125 write=0.784"},
       " io=3.375/-/-/-/0.125/0.784"},
      {"wal counts", {"WAL: records=10 fpi=2 bytes=1234"}, " wal=10/2/1234"},
      {"wal buffers full, as PostgreSQL 18 prints them",
       {"WAL: records=40664 bytes=3280569 buffers full=398"},
       " wal=40664/0/3280569 full=398"},
      {"a storage line is two items, the amount in kilobytes",
       {"Storage: Memory  Maximum Storage: 17kB"},
       " extra[Maximum Storage]=<17> extra[Storage]=<Memory>"},
      {"key lists split outside brackets",
       {"Sort Key: a, f(b, c), d[1,2]", "Group Key: ()", "Presorted Key: a,,b,",
        "Output: x.a, (x.b + 1)"},
       " sort_key=[a|f(b, c)|d[1,2]] group_key=[()] presorted_key=[a||b] output=[x.a|(x.b + 1)]"},
      {"figures",
       {"Rows Removed by Filter: 35516", "Rows Removed by Index Recheck: 2.5", "Heap Fetches: 12",
        "Subplans Removed: +3", "Rows Removed by Join Filter: x"},
       " rows_removed_by_filter=35516 rows_removed_by_index_recheck=2.5 heap_fetches=12 "
       "subplans_removed=3"},
      {"conditions",
       {"Index Cond: (id = 1)", "Recheck Cond: (a < 5)", "Join Filter: (x)", "Hash Cond: (h)",
        "Merge Cond: (m)", "TID Cond: (ctid = '(0,1)'::tid)", "One-Time Filter: false",
        "Cache Key: oi.product_id"},
       " index_cond=<(id = 1)> recheck_cond=<(a < 5)> join_filter=<(x)> hash_cond=<(h)> "
       "merge_cond=<(m)> tid_cond=<(ctid = '(0,1)'::tid)> one_time_filter=<false> "
       "cache_key=<oi.product_id>"},
      {"unknown keys and keyless lines go to extra",
       {"Cache Mode: logical", "Worker 0:  actual time=0.1..0.2 rows=5 loops=1", "(stray)",
        "Cache Mode: binary", std::string(48, 'k') + ": v", "a::b: c"},
       " extra[Cache Mode]=<logical; binary> extra[Worker 0]=<actual time=0.1..0.2 rows=5 loops=1> "
       "extra[line 2]=<(stray)> extra[line 3]=<" +
           std::string(48, 'k') + ": v> extra[line 4]=<a::b: c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::PlanNode node = model::new_plan_node(0, "Seq Scan");
    // The lines must go in as listed and to the same node, since several cases test what a later
    // line does to an earlier one.
    for (const auto& line : c.lines) apply_property_line(node, line);
    EXPECT_EQ(testing::show_properties(node), c.expected);
  }
}

// PostgreSQL 13 on prints a hash aggregate's batches and memory on one line;
// the structured forms give each in a key of its own.
TEST(PropertyLine, HashAggregateLineReadsAsTheStructuredForms) {
  model::PlanNode node = model::new_plan_node(0, "HashAggregate");
  // On this node type a line without buckets leaves the hash batches unset and puts them in extra
  // as HashAgg Batches. The memory figure, 617, lands in both the hash and the memoize record.
  apply_property_line(node,
                      "Planned Partitions: 8  Batches: 9  Memory Usage: 617kB  Disk Usage: 7456kB");
  EXPECT_EQ(testing::show_properties(node),
            " hash=-/-/-/-/617 memoize=-/-/-/-/617 extra[Disk Usage]=<7456> "
            "extra[HashAgg Batches]=<9> extra[Planned Partitions]=<8>");
  // A second node is needed so that nothing from the longer line carries over: one batch prints
  // neither partitions nor disk, and neither may show up in extra.
  model::PlanNode small = model::new_plan_node(0, "HashAggregate");
  apply_property_line(small, "Batches: 1  Memory Usage: 32kB");
  EXPECT_EQ(testing::show_properties(small),
            " hash=-/-/-/-/32 memoize=-/-/-/-/32 extra[HashAgg Batches]=<1>");
}

TEST(PropertyValues, SmallReaders) {
  EXPECT_EQ(parse_key_list(""), std::vector<std::string>{});
  // The unmatched closing brackets keep the comma from counting as a separator, so the text stays
  // one item.
  EXPECT_EQ(parse_key_list("a)), b"), std::vector<std::string>{"a)), b"});
  // Spaces around the amount and a repeated kB suffix are tolerated, but another unit gives no
  // value instead of a wrong number of kilobytes.
  EXPECT_EQ(parse_kb_quantity("  25kBkB "), 25u);
  EXPECT_EQ(parse_kb_quantity("25 MB"), std::nullopt);
  // Only the first double space splits; later ones stay in the second half.
  EXPECT_EQ(split_two_spaces("a b  c  d"),
            (std::pair<std::string_view, std::string_view>{"a b", "c  d"}));
  EXPECT_EQ(split_two_spaces("a b"), std::nullopt);
  EXPECT_EQ(unquote_setting_value("'it''s'"), "it's");
  // A lone quote is not a quoted value, because one character cannot be both the opening and the
  // closing quote.
  EXPECT_EQ(unquote_setting_value("'"), "'");
  EXPECT_EQ(unquote_setting_value("64MB"), "64MB");
  model::SortInfo sort;
  // Without a colon there is nothing to split, and the record passed in must stay as it was.
  parse_sort_space("no colon", sort);
  EXPECT_EQ(sort, model::SortInfo{});
}

// Carries the summary over into a plan without nodes so that render_plan can print it. A field
// added to Summary has to be copied here as well, or no case will notice it.
std::string render_summary(const std::vector<std::string>& lines) {
  std::vector<SummaryLine> input;
  // Line numbers count from 1.
  for (std::size_t i = 0; i < lines.size(); ++i) input.push_back({i + 1, lines[i]});
  Summary s = read_summary_lines(input);
  model::Plan plan;
  plan.planning_time_ms = s.planning_time_ms;
  plan.execution_time_ms = s.execution_time_ms;
  plan.triggers = s.triggers;
  plan.jit = s.jit;
  plan.planning = s.planning;
  plan.serialization = s.serialization;
  plan.settings = s.settings;
  plan.extra = s.extra;
  return testing::render_plan(plan);
}

// The trigger lines as EXPLAIN prints them, with and without VERBOSE: a
// constraint's trigger gives its constraint where the structured forms do.
TEST(SummaryLines, TriggersGiveTheirConstraint) {
  struct Case {
    std::string line;
    std::string name;
    std::optional<std::string> constraint;
    std::optional<std::string> relation;
  };
  // With no trigger name on the line, the name keeps the words "for constraint" in front, and the
  // constraint is given by itself as well. A relation is set only where the line has an "on" part.
  const std::vector<Case> cases = {
      {"Trigger for constraint orders_customer_id_fkey: time=10.232 calls=500",
       "for constraint orders_customer_id_fkey", "orders_customer_id_fkey", std::nullopt},
      {"Trigger RI_ConstraintTrigger_c_16411 for constraint orders_customer_id_fkey on orders: "
       "time=9.044 calls=500",
       "RI_ConstraintTrigger_c_16411", "orders_customer_id_fkey", "orders"},
      {"Trigger orders_audit: time=12.295 calls=500", "orders_audit", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<SummaryLine> lines = {{1, c.line}};
    const Summary s = read_summary_lines(lines);
    // Stops this test when the count is wrong, because indexing an empty vector below would be
    // undefined behaviour.
    ASSERT_EQ(s.triggers.size(), 1u);
    EXPECT_EQ(s.triggers[0].name, c.name);
    EXPECT_EQ(s.triggers[0].constraint, c.constraint);
    EXPECT_EQ(s.triggers[0].relation, c.relation);
  }
}

TEST(SummaryLines, FillThePlan) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string expected;
  };
  // Most cases turn on which block is open. After Settings, a line such as "geqo: 'on'" is read as
  // a setting until a time line or the Planning heading ends it; Query Identifier does not.
  // Buffers go to the block before them, so hit=3 belongs to the serialization, while hit=4 after
  // the execution time falls to extra. Likewise "Functions: 3" before the JIT line is extra and 8
  // after it is the count. Figures that do not parse are left unset, or the whole trigger line
  // goes to extra. Commas inside quotes do not split settings.
  const std::vector<Case> cases = {
      {"time keys in both spellings; a lower-case execution time is no time",
       {"Planning time: 0.100 ms", "Execution time: 5 ms", "Total runtime: 7.5ms"},
       "planning 0.1\nexecution 7.5\nextra <Execution time> = <5 ms>\n"},
      {"settings go on until a time line",
       {"Settings: work_mem = '64MB', search_path = 'a, b', odd = 'it''s', bare",
        "random_page_cost: 1.1", "Planning Time: 0.2 ms", "Memory: used=5kB"},
       "planning 0.2\nsetting <odd> = <it's>\nsetting <random_page_cost> = <1.1>\n"
       "setting <search_path> = <a, b>\nsetting <work_mem> = <64MB>\n"
       "extra <Memory> = <used=5kB>\n"},
      {"the planning heading ends the settings and opens the planning block",
       {"Settings: effective_cache_size = '2GB', jit = 'off'",
        "Planning:", "Buffers: shared hit=179 read=1", "I/O Timings: shared read=0.015",
        "Planning Time: 0.958 ms", "Execution Time: 287.212 ms"},
       "planning 0.958\nexecution 287.212\n"
       "planning block buffers=<shared 179/1/0/0 local 0/0/0/0 temp 0/0> io=0.015/-/-/-/-/- "
       "memory=-/-\nsetting <effective_cache_size> = <2GB>\nsetting <jit> = <off>\n"},
      {"planner memory, then serialization with its buffers; a buffers line after the time "
       "lines is no part of either",
       {"Planning:", "Memory: used=49kB  allocated=64kB", "Planning Time: 10.758 ms",
        "Serialization: time=58.766 ms  output=6023kB  format=text", "Buffers: shared hit=3",
        "Execution Time: 136.321 ms", "Buffers: shared hit=4"},
       "planning 10.758\nexecution 136.321\nplanning block memory=49/64\n"
       "serialization 58.766 6023 text buffers=<shared 3/0/0/0 local 0/0/0/0 temp 0/0>\n"
       "extra <Buffers> = <shared hit=4>\n"},
      {"the query identifier keeps the settings state",
       {"Settings: jit = 'off'", "Query Identifier: -123", "geqo: 'on'"},
       "setting <geqo> = <on>\nsetting <jit> = <off>\nextra <Query Identifier> = <-123>\n"},
      {"jit keys count only after the JIT line",
       {"Functions: 3", "JIT:", "Functions: 8",
        "Options: Inlining true, Optimization true, Expressions true, Deforming true",
        "Timing: Generation 0.4 ms (Deform 0.1 ms), Inlining 0.0 ms, Optimization 0.3 ms, "
        "Emission 5.6 ms, Total 6.3 ms",
        "Execution Time: 527.628 ms"},
       "execution 527.628\njit 8 0.4 0 0.3 5.6\nextra <Functions> = <3>\n"
       "extra <Options> = <Inlining true, Optimization true, Expressions true, Deforming true>\n"},
      {"jit times on their own lines",
       {"JIT:", "Generation: 1.5 ms", "Inlining: x", "Emission: 2ms"},
       "jit - 1.5 - - 2\n"},
      {"triggers with and without a relation; lines without a colon are ignored",
       {"Trigger fk_check on orders: time=1.5 calls=10",
        "Trigger for constraint orders_customer_id_fkey: time=1.828 calls=100",
        "Trigger x: time=abc calls=1", "some words"},
       "trigger <fk_check> on orders 1.5 10\n"
       "trigger <for constraint orders_customer_id_fkey> on - 1.828 100\n"
       "extra <Trigger x> = <time=abc calls=1>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison covers the full rendering, so a value that lands in a second place as well
    // fails the case too.
    EXPECT_EQ(render_summary(c.lines), c.expected);
  }
}

}  // namespace
}  // namespace trob::parse_text
