/*
 * Checks the plan model without a parser: plans are built by hand from new_plan_node, then passed
 * to the label, preorder and JSON functions, whose results are compared with literal text or ids.
 * Node ids double as indexes into plan.nodes, so nodes have to be added in id order. The last test
 * covers the display texts of PlanInputError.
 */
#include "model/plan.h"

#include <gtest/gtest.h>

#include "model/plan_input_error.h"
#include "model/plan_json.h"

namespace trob::model {
namespace {

PlanNode with_target(Target target, std::string type = "Index Scan") {
  PlanNode node = new_plan_node(0, type);
  node.target = std::move(target);
  return node;
}

TEST(Plan, TargetLabels) {
  struct Case {
    PlanNode node;
    std::string expected;
  };
  // The alias never reaches the label, and a schema without a relation name is dropped too. An
  // index without a relation still gives "using i".
  const std::vector<Case> cases = {
      {with_target({"s", "t", "x", "i"}), "Index Scan using i on s.t"},
      {with_target({{}, "t", {}, "i"}), "Index Scan using i on t"},
      {with_target({{}, {}, {}, "i"}, "Bitmap Index Scan"), "Bitmap Index Scan using i"},
      {with_target({{}, "t", "alias", {}}, "Seq Scan"), "Seq Scan on t"},
      {with_target({{}, {}, "alias", {}}, "Seq Scan"), "Seq Scan"},
      {with_target({"s", {}, {}, {}}, "Seq Scan"), "Seq Scan"},
      {with_target({{}, "cte1", {}, {}}, "CTE Scan"), "CTE Scan on cte1"},
      {new_plan_node(0, "Hash"), "Hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_target_label(c.node), c.expected);
}

// Links are stored in both directions and nothing here derives one from the other, so a change to
// children needs the matching change to parent.
Plan small_plan() {
  // 0 -> (1 -> 2), 3
  Plan plan;
  for (NodeId id = 0; id < 4; ++id) plan.nodes.push_back(new_plan_node(id, "Result"));
  plan.nodes[0].children = {1, 3};
  plan.nodes[1].children = {2};
  plan.nodes[1].parent = 0;
  plan.nodes[2].parent = 1;
  plan.nodes[3].parent = 0;
  plan.nodes[1].relationship = {RelationshipKind::outer};
  plan.nodes[3].relationship = {RelationshipKind::other};
  // RelationshipKind::other does not say which relationship it was, so the word itself is kept
  // beside it.
  plan.nodes[3].detail->rare->relationship_word = "Whatever";
  return plan;
}

TEST(Plan, PreorderIds) {
  // Node 2 comes before its parent's sibling 3; a breadth-first walk would give 0, 1, 3, 2.
  EXPECT_EQ(preorder_node_ids(small_plan()), (std::vector<NodeId>{0, 1, 2, 3}));
}

TEST(Plan, PreorderOfADeepChainDoesNotRecurse) {
  Plan plan;
  // Each node is the only child of the one before, so a walk with one call per level would need
  // 200000 nested frames and could exhaust the stack.
  constexpr NodeId count = 200000;
  for (NodeId id = 0; id < count; ++id) {
    plan.nodes.push_back(new_plan_node(id, "Result"));
    if (id > 0) plan.nodes[id].parent = id - 1;
    if (id + 1 < count) plan.nodes[id].children = {id + 1};
  }
  EXPECT_EQ(preorder_node_ids(plan).size(), count);
}

TEST(Plan, JsonForm) {
  Plan plan;
  plan.nodes.push_back(new_plan_node(0, "Seq Scan"));
  plan.nodes[0].relationship = {RelationshipKind::other};
  plan.nodes[0].detail->rare->relationship_word = "Outer side";
  // The startup time is left empty on purpose, to show that it is written as null and not dropped.
  plan.nodes[0].actual = Actual{std::nullopt, 2.5, 10, 1, false};
  (*plan.nodes[0].extra)["Z"] = "1";
  *plan.nodes[0].detail->rare->sort_key = {"a"};
  plan.settings["work_mem"] = "'64MB'";
  plan.execution_time_ms = 1;
  const std::string json = plan_to_json(plan);
  // These fragments include line breaks and indentation, so the layout and key order of the JSON
  // are checked along with the values.
  EXPECT_NE(json.find(R"("relationship": {
        "other": "Outer side"
      },)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("actual": {
        "startup_ms": null,
        "total_ms": 2.5,
        "rows": 10.0,
        "loops": 1.0,
        "never_executed": false
      },)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("kind": "seq_scan")"), std::string::npos);
  EXPECT_NE(json.find(R"("buffers": null)"), std::string::npos);
  // The whole number 1 is written as 1.0 because the field is a real.
  EXPECT_NE(json.find(R"("execution_time_ms": 1.0)"), std::string::npos);
  EXPECT_NE(json.find(R"("settings": {
    "work_mem": "'64MB'"
  },)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("source_format": "text")"), std::string::npos);
  EXPECT_NE(json.find(R"("jit": null)"), std::string::npos);

  Plan empty_settings = small_plan();
  // An empty settings map is written as {} and not as null, unlike the unset buffers and jit
  // above.
  EXPECT_NE(plan_to_json(empty_settings).find(R"("settings": {},)"), std::string::npos);
}

TEST(Plan, InputErrorTexts) {
  EXPECT_EQ(PlanInputError::Message("no plan nodes found").display(), "no plan nodes found");
  EXPECT_EQ(PlanInputError::AtLine(3, "bad").display(), "line 3: bad");
  EXPECT_EQ(PlanInputError::Unrecognised().display(),
            "input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)");
}

}  // namespace
}  // namespace trob::model
