/*
 * Pins down how parse_json_plan turns EXPLAIN-like JSON into a plan, from tree shape through node
 * fields to plan-wide items. Each case feeds a text to the parser and compares the sketch of the
 * result, plan or error, with an exact string. A sketch leaves out null, false, empty lists and
 * empty objects, so a field missing from an expected text may be unset or merely false, while 0
 * and an empty text do show. Where that hides the point of a test, the plan is inspected directly.
 */
#include "parse/structured/structured_plan.h"

#include <gtest/gtest.h>

#include "parse/structured/json_reader.h"
#include "plan_sketch.h"

namespace trob::parse_structured {
namespace {

// A chain of `levels` nodes, each the only child of the one before.
std::string json_chain(std::size_t levels) {
  // `levels` counts the leaf too, so both loops start at 1: json_chain(3) is two nodes with Plans
  // around a last one without. The number can thus be compared directly with the limit of 500
  // levels. Zero gives the same text as one, a single node.
  std::string text = R"({"Plan": )";
  for (std::size_t i = 1; i < levels; ++i) text += R"({"Node Type": "Result", "Plans": [)";
  text += R"({"Node Type": "Result"})";
  for (std::size_t i = 1; i < levels; ++i) text += "]}";
  return text + "}";
}

// `expected` is the whole sketch: either one line starting with "error: ", or the plan-wide line
// followed by one line per node in id order. Keys stand sorted within each object, whatever their
// order in the input.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// Takes a whole table at once so that each test is a single list. The case name is traced, since
// the sketches alone would not tell which input failed, and a mismatch does not stop the remaining
// cases.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(parse_json_plan(c.input)), c.expected);
  }
}

// Errors at the top level are told apart: an empty array, a value that is neither object nor
// array, and an object or array element without the exact key "Plan". A plan that is present but
// is no object is not an error; it becomes a single node of raw type Unknown.
TEST(StructuredPlan, TopLevelAndTreeShape) {
  // Ids are given in pre-order, parent before children. In the Hash Join case the Seq Scan is 1
  // and its own child 2, so the next sibling is 3 and the root's children are 1, 3, 4, 5, 6 and 7.
  // Relationship names match exactly: "Outer" is known, while "outer" and "CTE" are kept under
  // "other". A number or a missing key falls back to outer, so ids 6 and 7 look alike. The empty
  // Subplan Name still gives a label, an empty one.
  check({
      {"empty top-level array", "[]", "error: the plan array is empty"},
      {"only the first element of an array is read",
       R"([{"Plan": {"Node Type": "Result"}}, {"Plan": {"Node Type": "Sort"}}])",
       R"({"root":0,"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"top-level text", R"("Plan")",
       "error: expected an object or a one-element array at the top level"},
      {"top-level number", "5",
       "error: expected an object or a one-element array at the top level"},
      {"plan key in lower case", R"({"plan": {}})", R"(error: no "Plan" key at the top level)"},
      {"array holding no object", "[5]", R"(error: no "Plan" key at the top level)"},
      {"plan that is not an object", R"({"Plan": 5})", R"({"root":0,"source_format":"json"}
{"id":0,"kind":"other","raw_type":"Unknown","relationship":"root"})"},
      {"relationships and pre-order ids",
       R"({"Plan": {"Node Type": "Hash Join", "Plans": [
            {"Node Type": "Seq Scan", "Parent Relationship": "Outer", "Plans": [
              {"Node Type": "Result", "Parent Relationship": "InitPlan", "Subplan Name": ""}]},
            {"Node Type": "Hash", "Parent Relationship": "Inner"},
            {"Node Type": "CTE Scan", "Parent Relationship": "CTE"},
            {"Node Type": "Result", "Parent Relationship": "outer"},
            {"Node Type": "Result", "Parent Relationship": 3},
            {"Node Type": "Result"}]}})",
       R"({"root":0,"source_format":"json"}
{"children":[1,3,4,5,6,7],"id":0,"kind":"hash_join","raw_type":"Hash Join","relationship":"root"}
{"children":[2],"id":1,"kind":"seq_scan","parent":0,"raw_type":"Seq Scan","relationship":"outer"}
{"id":2,"kind":"result","label":"","parent":1,"raw_type":"Result","relationship":"init_plan"}
{"id":3,"kind":"hash","parent":0,"raw_type":"Hash","relationship":"inner"}
{"id":4,"kind":"cte_scan","parent":0,"raw_type":"CTE Scan","relationship":{"other":"CTE"}}
{"id":5,"kind":"result","parent":0,"raw_type":"Result","relationship":{"other":"outer"}}
{"id":6,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"}
{"id":7,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"})"},
      {"plans given as an object give no children",
       R"({"Plan": {"Node Type": "Sort", "Plans": {"Node Type": "Result"}}})",
       R"({"root":0,"source_format":"json"}
{"id":0,"kind":"sort","raw_type":"Sort","relationship":"root"})"},
      {"501 levels fail", json_chain(501),
       "error: the plan nests more than 500 levels deep; no EXPLAIN plan is shaped like this"},
  });
  // The other side of the 501 case above: 500 levels are still accepted. The plan is checked by
  // its nodes, since its sketch would run to 501 lines.
  auto chain = parse_json_plan(json_chain(500));
  // Stops here on an error, since the lines below read through `chain`.
  ASSERT_TRUE(chain.has_value()) << chain.error().display();
  EXPECT_EQ(chain->nodes.size(), 500u);
  // In a single chain each id is one more than its parent's. The 500 nodes have ids 0 to 499, so
  // the last one hangs under 498.
  EXPECT_EQ(chain->nodes.back().parent, std::optional<model::NodeId>(498));
}

// Flags count only as JSON booleans: "Parallel Aware": true puts "Parallel" before the type, the
// text "true" does not, and with both flags the result is "Parallel Async Foreign Scan". Names
// must give a non-empty text: the CTE Scan passes over its empty Relation Name and takes CTE Name
// "c" ahead of Function Name "f". Numbers are more lenient and may come as text: a width of "+8"
// is 8, "1e3" is 1000, 7.9 is cut to 7, "-3" becomes 0, and "abc" leaves the field unset.
TEST(StructuredPlan, NodeFields) {
  // Whether a record exists depends on certain keys. Without a readable Actual Loops the other
  // actual figures are dropped, so "Actual Rows": 3 alone gives nothing, while loops of 0 mark the
  // node as never executed. WAL figures that are all zero give no record, but "WAL FPI": 2 does,
  // with its other counts at 0. A Peak Memory Usage of 12 shows under both hash and memoize. A
  // newer I/O key that does not read, such as "x", gives way to the older one. Keys with no field
  // of their own land in extra as text.
  check({
      {"types, parallel and labels",
       R"({"Plan": {"Node Type": "", "Plans": [
            {"Node Type": "Seq Scan", "Parallel Aware": true, "Subplan Name": "SubPlan 1"},
            {"Node Type": "Seq Scan", "Parallel Aware": "true", "Subplan Name": 7},
            {"Node Type": "Foreign Scan", "Parallel Aware": true, "Async Capable": true},
            {"Node Type": "Foreign Scan", "Async Capable": "true"}]}})",
       R"({"root":0,"source_format":"json"}
{"children":[1,2,3,4],"id":0,"kind":"other","raw_type":"","relationship":"root"}
{"id":1,"kind":"seq_scan","label":"SubPlan 1","parent":0,"raw_type":"Parallel Seq Scan","relationship":"outer"}
{"id":2,"kind":"seq_scan","parent":0,"raw_type":"Seq Scan","relationship":"outer"}
{"id":3,"kind":"foreign_scan","parent":0,"raw_type":"Parallel Async Foreign Scan","relationship":"outer"}
{"id":4,"kind":"foreign_scan","parent":0,"raw_type":"Foreign Scan","relationship":"outer"})"},
      {"targets take the first name that gives a text",
       R"({"Plan": {"Node Type": "CTE Scan", "CTE Name": "c", "Function Name": "f",
            "Relation Name": "", "Alias": "x", "Schema": null, "Plans": [
            {"Node Type": "Function Scan", "Function Name": "generate_series", "Schema": "pg"},
            {"Node Type": "Index Scan", "Index Name": "i", "Relation Name": "t"}]}})",
       R"({"root":0,"source_format":"json"}
{"children":[1,2],"id":0,"kind":"cte_scan","raw_type":"CTE Scan","relationship":"root","target":{"alias":"x","name":"c"}}
{"id":1,"kind":"function_scan","parent":0,"raw_type":"Function Scan","relationship":"outer","target":{"name":"generate_series","schema":"pg"}}
{"id":2,"kind":"index_scan","parent":0,"raw_type":"Index Scan","relationship":"outer","target":{"index":"i","name":"t"}})"},
      {"actual figures hang on the loops",
       R"({"Plan": {"Node Type": "Limit", "Actual Loops": 0, "Actual Total Time": 1.5,
            "Plans": [
            {"Node Type": "Sort", "Actual Rows": 3, "Actual Total Time": 2},
            {"Node Type": "Sort", "Actual Loops": "2"},
            {"Node Type": "Sort", "Actual Loops": "x", "Actual Rows": 1}]}})",
       R"({"root":0,"source_format":"json"}
{"actual":{"loops":0.0,"never_executed":true,"rows":0.0,"total_ms":1.5},"children":[1,2,3],"id":0,"kind":"limit","raw_type":"Limit","relationship":"root"}
{"id":1,"kind":"sort","parent":0,"raw_type":"Sort","relationship":"outer"}
{"actual":{"loops":2.0,"rows":0.0},"id":2,"kind":"sort","parent":0,"raw_type":"Sort","relationship":"outer"}
{"id":3,"kind":"sort","parent":0,"raw_type":"Sort","relationship":"outer"})"},
      {"numbers given as text",
       R"({"Plan": {"Node Type": "Result", "Plan Rows": "12.5", "Plan Width": "+8",
            "Startup Cost": " 1e1 ", "Total Cost": "abc", "Plans": [
            {"Node Type": "Result", "Plan Width": "-3"},
            {"Node Type": "Result", "Plan Width": "1e3"},
            {"Node Type": "Result", "Plan Width": "abc"},
            {"Node Type": "Result", "Plan Width": 7.9}]}})",
       R"({"root":0,"source_format":"json"}
{"children":[1,2,3,4],"estimate":{"rows":12.5,"startup_cost":10.0,"width":8},"id":0,"kind":"result","raw_type":"Result","relationship":"root"}
{"estimate":{"width":0},"id":1,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"}
{"estimate":{"width":1000},"id":2,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"}
{"id":3,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"}
{"estimate":{"width":7},"id":4,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"})"},
      {"conditions and lists",
       R"({"Plan": {"Node Type": "Sort", "Filter": "", "Index Cond": 5, "One-Time Filter": false,
            "Sort Key": "a", "Group Key": null, "Presorted Key": [1, "b", null],
            "Output": [], "Cache Key": "k"}})",
       R"({"root":0,"source_format":"json"}
{"detail":{"cache_key":"k","index_cond":"5","one_time_filter":"false","presorted_key":["1","b",""],"sort_key":["a"]},"id":0,"kind":"sort","raw_type":"Sort","relationship":"root"})"},
      {"records that exist only when their keys say so",
       R"({"Plan": {"Node Type": "Memoize", "Peak Memory Usage": 12, "Exact Heap Blocks": 4,
            "WAL Records": 0, "WAL Bytes": 0, "Plans": [
            {"Node Type": "Hash", "Hash Buckets": 1024, "Shared Hit Blocks": "7",
             "WAL FPI": 2, "Workers Launched": 1, "Sort Space Used": 3}]}})",
       R"({"root":0,"source_format":"json"}
{"buffers":{"local_dirtied":0,"local_hit":0,"local_read":0,"local_written":0,"shared_dirtied":0,"shared_hit":0,"shared_read":0,"shared_written":0,"temp_read":0,"temp_written":0},"children":[1],"detail":{"hash":{"peak_memory_kb":12},"memoize":{"peak_memory_kb":12}},"extra":{"Exact Heap Blocks":"4"},"id":0,"kind":"memoize","raw_type":"Memoize","relationship":"root"}
{"buffers":{"local_dirtied":0,"local_hit":0,"local_read":0,"local_written":0,"shared_dirtied":0,"shared_hit":7,"shared_read":0,"shared_written":0,"temp_read":0,"temp_written":0},"detail":{"hash":{"buckets":1024},"sort":{"space_used_kb":3}},"id":1,"kind":"hash","parent":0,"raw_type":"Hash","relationship":"outer","wal":{"buffers_full":0,"bytes":0,"full_page_images":2,"records":0},"workers":{"launched":1}})"},
      {"I/O timings fall back to the older keys",
       R"({"Plan": {"Node Type": "Seq Scan", "I/O Read Time": 1.5, "Shared I/O Write Time": "x",
            "I/O Write Time": 2, "Temp I/O Read Time": 0.25}})",
       R"({"root":0,"source_format":"json"}
{"id":0,"io_timing":{"shared_read_ms":1.5,"shared_write_ms":2.0,"temp_read_ms":0.25},"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})"},
      // "Cache Mode" stays as the text form keeps it.
      {"unknown keys land in extra, dropped known keys do not",
       R"({"Plan": {"Node Type": "Result", "Scan Direction": "Forward", "Inner Unique": true,
            "Hash Key": null, "Workers": [{"Worker Number": 0}], "Async Capable": false,
            "Cache Mode": "logical", "Grouping Sets": [{"Group Keys": [["a"], []]}]}})",
       R"({"root":0,"source_format":"json"}
{"extra":{"Cache Mode":"logical","Grouping Sets":"[{\"Group Keys\":[[\"a\"],[]]}]","Hash Key":"","Inner Unique":"true","Scan Direction":"Forward"},"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
  });
}

// Plan-wide items of an unexpected kind are dropped without an error. Settings given as a list and
// a query text given as a number leave neither a field nor an entry in extra, though an empty
// query text is kept. An unknown key such as Query Identifier does go to extra, as the text "123".
// Setting values become texts too, so 1.1 is stored as "1.1".
TEST(StructuredPlan, PlanWideItems) {
  // Each element of the Triggers array gives one entry, even the bare 7, whose name is empty; the
  // order and number of entries therefore follow the input. An object in place of the array gives
  // none. In the JIT case inlining is found inside Timing, while optimization and emission,
  // missing there, come from the JIT object itself.
  check({
      {"timings, settings, query text, the planning and serialization blocks, and extra",
       R"({"Plan": {"Node Type": "Result"}, "Planning Time": 0.5, "Execution Time": "1.25",
           "Settings": {"work_mem": "64MB", "jit": "off", "random_page_cost": 1.1},
           "Query Text": "", "Query Identifier": 123, "Planning": {"Shared Hit Blocks": 2},
           "Serialization": {"Time": 0.1, "Format": "text"}})",
       R"({"execution_time_ms":1.25,"extra":{"Query Identifier":"123"},"planning":{"buffers":{"local_dirtied":0,"local_hit":0,"local_read":0,"local_written":0,"shared_dirtied":0,"shared_hit":2,"shared_read":0,"shared_written":0,"temp_read":0,"temp_written":0}},"planning_time_ms":0.5,"query_text":"","root":0,"serialization":{"format":"text","time_ms":0.1},"settings":{"jit":"off","random_page_cost":"1.1","work_mem":"64MB"},"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"settings that are not an object and a query text that is not a text",
       R"({"Plan": {"Node Type": "Result"}, "Settings": ["a"], "Query Text": 5})",
       R"({"root":0,"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"triggers",
       R"({"Plan": {"Node Type": "Result"}, "Triggers": [
           {"Trigger Name": "audit", "Relation": "orders", "Time": 0.157, "Calls": "3"},
           {"Relation": ""}, 7, {"Trigger Name": 12},
           {"Trigger Name": "RI_ConstraintTrigger_a_16532", "Constraint Name": "orders_customer_id_fkey",
            "Relation": "customers", "Time": 99.5, "Calls": 10}]})",
       R"({"root":0,"source_format":"json","triggers":[{"calls":3,"name":"audit","relation":"orders","time_ms":0.157},{"name":""},{"name":""},{"name":"12"},{"calls":10,"constraint":"orders_customer_id_fkey","name":"RI_ConstraintTrigger_a_16532","relation":"customers","time_ms":99.5}]}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"triggers given as an object",
       R"({"Plan": {"Node Type": "Result"}, "Triggers": {"Trigger": {"Trigger Name": "t"}}})",
       R"({"root":0,"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
      {"JIT timings prefer the Timing object",
       R"({"Plan": {"Node Type": "Result"}, "JIT": {"Functions": 3,
           "Timing": {"Generation": {"Deform": 0.1, "Total": 0.2}, "Inlining": 0.5,
                      "Total": 9}, "Optimization": "1.5", "Emission": 2}})",
       R"({"jit":{"emission_ms":2.0,"functions":3,"inlining_ms":0.5,"optimization_ms":1.5},"root":0,"source_format":"json"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})"},
  });
  // A JIT record of absent fields leaves nothing for a sketch to show.
  const auto plan = parse_json_plan(R"({"Plan": {"Node Type": "Result"}, "JIT": true})");
  // `plan` is read through below, so an error has to end the test here.
  ASSERT_TRUE(plan.has_value());
  // Compares against an optional that holds a Jit, so a plan without any JIT record would fail.
  // The value true is not an object, yet the key alone is enough to create the record, with every
  // field at its default.
  EXPECT_EQ(plan->jit, std::optional<model::Jit>(model::Jit{}));
}

}  // namespace
}  // namespace trob::parse_structured
