/*
 * Builds plans, asks build_schema_dump_hint for the pg_dump hint and compares its relations,
 * command, schema flag and guessed partition parents with exact expected text. Plans come either
 * from EXPLAIN-like lines run through the text parser, or from nodes linked by hand when a case
 * needs odd names, many partitions or great depth. A hint refers to relations by node id, so it
 * has to be rendered or serialized together with the plan it was built from. Most cases flatten
 * the hint into one string through render, so that a single comparison covers order, quoting and
 * absent parts.
 */
#include "suggest/schema_dump_hint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/text/text_reader.h"
#include "support/test_support.h"

namespace trob::suggest {
namespace {

// The two leading spaces divide the cost part from whatever node text it is appended to.
constexpr std::string_view COST = "  (cost=0.00..1.00 rows=1 width=4)";

// A text plan from its node lines, with the cost part each header needs.
model::Plan text_plan(const std::vector<std::string>& headers) {
  std::string text;
  for (const auto& h : headers) text += h + std::string(COST) + "\n";
  auto plan = parse_text::parse_text_plan(text);
  if (!plan) {
    // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a plan. The test is marked failed and the caller carries on with an
    // empty plan.
    ADD_FAILURE() << plan.error().display() << "\n" << text;
    return {};
  }
  // The move takes the plan out of the result object; returning *plan as it is would copy it.
  return std::move(*plan);
}

// Flattens a hint into lines in a fixed order: relations, command, the qualified flag, then
// parents. Relation lines show the pattern before shell quoting, while the command line shows it
// after, so both stages are visible in one expected string.
std::string render(const model::Plan& plan, const std::optional<SchemaDumpHint>& hint) {
  if (!hint) return "<none>";
  std::string out;
  std::string text;
  for (const model::NodeId id : hint->relation_nodes) {
    // The same string is passed for each relation, and the expected lines hold one pattern each,
    // so relation_pattern has to replace its content and not append to it.
    relation_pattern(text, plan, id);
    out += "relation " + text + "\n";
  }
  out += "command " + hint->command + "\n";
  out += std::string("qualified ") + (hint->schema_qualified ? "yes" : "no") + "\n";
  // No parent prints no line, so an expected text that ends at "qualified" also asserts that no
  // parent was guessed.
  for (const auto& p : hint->likely_partition_parents) out += "parent " + p + "\n";
  return out;
}

// A join of an Append over partitions with one more scan.
model::Plan partitioned_plan(std::optional<std::string> schema, const std::string& parent,
                             int partitions) {
  // Ids equal positions in plan.nodes: 0 is the join, 1 the Append, the partitions start at 2 and
  // customers comes last. With n partitions there are n + 3 nodes, n + 1 of them scans, which is
  // why the test below subtracts 2 from the node count.
  model::Plan plan;
  // Links parent and child both ways and returns the new id. Nodes are reached by index each time,
  // because push_back may move the vector's storage and leave a kept reference dangling. For the
  // root the parent argument is ignored; without the id check it would become its own child.
  const auto add = [&](std::string_view type, model::NodeId parent_id) {
    const auto id = static_cast<model::NodeId>(plan.nodes.size());
    plan.nodes.push_back(model::new_plan_node(id, type));
    if (id > 0) {
      plan.nodes[id].parent = parent_id;
      plan.nodes[parent_id].children.push_back(id);
    }
    return id;
  };
  const auto scan = [&](model::NodeId under, std::optional<std::string> on_schema,
                        std::string name) {
    const model::NodeId id = add("Seq Scan", under);
    // The target is optional, so it has to be given a value before its fields can be set.
    plan.nodes[id].target = model::Target{};
    plan.nodes[id].target->schema = std::move(on_schema);
    plan.nodes[id].target->name = std::move(name);
  };
  add("Hash Join", 0);
  const model::NodeId append = add("Append", 0);
  for (int i = 0; i < partitions; ++i) scan(append, schema, fmt::format("{}_p{}", parent, i));
  scan(0, std::nullopt, "customers");
  return plan;
}

// With 25 or 2000 partitions the command holds one pattern for the parent's name plus a star; with
// 2 it lists each partition. The star stands outside the quotes in "Events"*, since pg_dump takes
// a quoted star literally. Customers keeps its own pattern in all three cases, as it is not below
// the Append.
TEST(BuildSchemaDumpHint, NamesManyPartitionsByTheirParent) {
  struct Case {
    std::string name;
    model::Plan plan;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"two thousand partitions", partitioned_plan("public", "orders", 2000),
       "pg_dump -s -O -x -t 'public.orders*' -t '*.customers' \"$DATABASE\" > schema.sql"},
      {"a parent in mixed case, without a schema", partitioned_plan(std::nullopt, "Events", 25),
       "pg_dump -s -O -x -t '*.\"Events\"*' -t '*.customers' \"$DATABASE\" > schema.sql"},
      {"few enough to list", partitioned_plan("public", "orders", 2),
       "pg_dump -s -O -x -t 'public.orders_p0' -t 'public.orders_p1' -t '*.customers' "
       "\"$DATABASE\" > schema.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hint = build_schema_dump_hint(c.plan);
    // Stops here when there is no hint, because the next lines dereference it.
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->command, c.command);
    // The relations stay every table the plan read.
    EXPECT_EQ(hint->relation_nodes.size(), c.plan.nodes.size() - 2);
  }
}

// A name stays bare only if it starts with a lower-case letter or underscore and goes on with
// those or digits. Orders needs quotes because an unquoted name is folded to lower case, and a
// quote inside a name is doubled: say"hi becomes "say""hi". The reserved word user stays bare, as
// only the characters decide and not a keyword list.
TEST(QuoteIdentifier, BareOnlyForPlainLowerCaseNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "orders"},
      {"line_items2", "line_items2"},
      {"_tmp", "_tmp"},
      {"user", "user"},
      {"Orders", R"("Orders")"},
      {"order items", R"("order items")"},
      {"2024_sales", R"("2024_sales")"},
      {R"(say"hi)", R"("say""hi")"},
      {"", R"("")"},
      {"café", R"("café")"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(quote_identifier(input), expected);
  }
}

// Relations are told apart by schema and name together, so public.orders, archive.orders and a
// bare orders give three entries, while a second scan of one of them, under whatever alias, adds
// none. A missing schema becomes the pattern *, which matches any schema, and a single such
// relation turns the qualified flag to no.
TEST(BuildSchemaDumpHint, RelationsCommandAndPartitionParents) {
  struct Case {
    std::string name;
    // Header lines without their cost part; indentation and arrows give the nesting that decides
    // which scans lie below an Append.
    std::vector<std::string> plan;
    std::string expected;
  };
  // A parent is guessed from the common prefix of the distinct names below an Append, cut at its
  // last underscore. For orders_2023_01 and orders_2023_02 the prefix is orders_2023_0, which
  // gives orders_2023. For sales_a, sales_b and sales it is sales, with no underscore to cut at,
  // so nothing is named. For t_1 and t_2 the cut leaves t, which is under three bytes and dropped.
  const std::vector<Case> cases = {
      {"only a Result", {"Result"}, "<none>"},
      {"only CTE and function scans",
       {"Append", "  ->  CTE Scan on recent", "  ->  Function Scan on generate_series g"},
       "<none>"},
      {"one entry per relation, in order of first appearance",
       {"Nested Loop", "  ->  Seq Scan on public.orders o",
        "  ->  Index Scan using orders_pkey on public.orders o2",
        "  ->  Seq Scan on public.line_items"},
       "relation public.orders\n"
       "relation public.line_items\n"
       "command pg_dump -s -O -x -t 'public.orders' -t 'public.line_items' \"$DATABASE\" > "
       "schema.sql\n"
       "qualified yes\n"},
      {"a relation without schema makes the hint unqualified",
       {"Hash Join", "  ->  Seq Scan on public.orders", "  ->  Hash",
        "        ->  Seq Scan on line_items"},
       "relation public.orders\n"
       "relation *.line_items\n"
       "command pg_dump -s -O -x -t 'public.orders' -t '*.line_items' \"$DATABASE\" > schema.sql\n"
       "qualified no\n"},
      {"one name in two schemas and in none is three relations",
       {"Append", "  ->  Seq Scan on public.orders", "  ->  Seq Scan on orders",
        "  ->  Seq Scan on archive.orders", "  ->  Seq Scan on orders o2",
        "  ->  Seq Scan on public.orders o3"},
       "relation public.orders\n"
       "relation *.orders\n"
       "relation archive.orders\n"
       "command pg_dump -s -O -x -t 'public.orders' -t '*.orders' -t 'archive.orders' "
       "\"$DATABASE\" > schema.sql\n"
       "qualified no\n"},
      {"the bitmap heap scan names the relation, not its index scan",
       {"Bitmap Heap Scan on events", "  ->  Bitmap Index Scan on events_at_idx"},
       "relation *.events\n"
       "command pg_dump -s -O -x -t '*.events' \"$DATABASE\" > schema.sql\n"
       "qualified no\n"},
      {"partitions under an Append",
       {"Append", "  ->  Seq Scan on measurements_y2024m01",
        "  ->  Seq Scan on measurements_y2024m02"},
       "relation *.measurements_y2024m01\n"
       "relation *.measurements_y2024m02\n"
       "command pg_dump -s -O -x -t '*.measurements_y2024m01' -t '*.measurements_y2024m02' "
       "\"$DATABASE\" > schema.sql\n"
       "qualified no\n"
       "parent measurements\n"},
      {"the prefix is cut at its last underscore",
       {"Merge Append", "  ->  Seq Scan on orders_2023_01", "  ->  Seq Scan on orders_2023_02"},
       "relation *.orders_2023_01\n"
       "relation *.orders_2023_02\n"
       "command pg_dump -s -O -x -t '*.orders_2023_01' -t '*.orders_2023_02' \"$DATABASE\" > "
       "schema.sql\n"
       "qualified no\n"
       "parent orders_2023\n"},
      {"one distinct partition is no parent",
       {"Append", "  ->  Seq Scan on t_part_1", "  ->  Index Scan using i on t_part_1"},
       "relation *.t_part_1\n"
       "command pg_dump -s -O -x -t '*.t_part_1' \"$DATABASE\" > schema.sql\n"
       "qualified no\n"},
      {"a parent shorter than three bytes is dropped",
       {"Append", "  ->  Seq Scan on t_1", "  ->  Seq Scan on t_2"},
       "relation *.t_1\n"
       "relation *.t_2\n"
       "command pg_dump -s -O -x -t '*.t_1' -t '*.t_2' \"$DATABASE\" > schema.sql\n"
       "qualified no\n"},
      {"a common prefix without underscore gives nothing",
       {"Append", "  ->  Seq Scan on sales_a", "  ->  Seq Scan on sales_b",
        "  ->  Seq Scan on sales"},
       "relation *.sales_a\n"
       "relation *.sales_b\n"
       "relation *.sales\n"
       "command pg_dump -s -O -x -t '*.sales_a' -t '*.sales_b' -t '*.sales' \"$DATABASE\" > "
       "schema.sql\n"
       "qualified no\n"},
      {"nested Appends name the same parent once; names under the inner count for the outer",
       {"Append", "  ->  Append", "        ->  Seq Scan on public.logs_p1",
        "        ->  Seq Scan on public.logs_p2", "  ->  Seq Scan on public.logs_p3"},
       "relation public.logs_p1\n"
       "relation public.logs_p2\n"
       "relation public.logs_p3\n"
       "command pg_dump -s -O -x -t 'public.logs_p1' -t 'public.logs_p2' -t 'public.logs_p3' "
       "\"$DATABASE\" > schema.sql\n"
       "qualified yes\n"
       "parent logs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is kept in a variable because render looks up the hint's node ids in it.
    const model::Plan plan = text_plan(c.plan);
    EXPECT_EQ(render(plan, build_schema_dump_hint(plan)), c.expected);
  }
}

// Two layers of quoting apply in turn. The name is first quoted as an identifier, then the whole
// pattern is put in single quotes for the shell, where an inner single quote is written as '\''.
// So o'brien becomes "o'brien" and then '*."o'\''brien"'. Schema and name are quoted separately,
// with the dot outside the quotes.
TEST(BuildSchemaDumpHint, QuotesNamesForTheOptionAndTheShell) {
  model::Plan plan;
  // The first scan becomes the root and later ones its children, so that they all belong to one
  // tree.
  auto scan = [&](std::optional<std::string> schema, std::string name) {
    auto node = model::new_plan_node(static_cast<model::NodeId>(plan.nodes.size()), "Seq Scan");
    node.target = model::Target{};
    node.target->schema = std::move(schema);
    node.target->name = std::move(name);
    if (!plan.nodes.empty()) {
      node.parent = 0;
      plan.nodes[0].children.push_back(node.id);
    }
    plan.nodes.push_back(std::move(node));
  };
  scan("Sales", "Order Items");
  scan(std::nullopt, "o'brien");
  scan(std::nullopt, R"(a"b)");
  scan("public", "2024_sales");
  EXPECT_EQ(render(plan, build_schema_dump_hint(plan)),
            "relation \"Sales\".\"Order Items\"\n"
            "relation *.\"o'brien\"\n"
            "relation *.\"a\"\"b\"\n"
            "relation public.\"2024_sales\"\n"
            "command pg_dump -s -O -x -t '\"Sales\".\"Order Items\"' -t '*.\"o'\\''brien\"' "
            "-t '*.\"a\"\"b\"' -t 'public.\"2024_sales\"' \"$DATABASE\" > schema.sql\n"
            "qualified no\n");
}

TEST(BuildSchemaDumpHint, FindsTheParentOfRealPartitions) {
  // Inside namespace trob, testing means trob::testing, the support code, and not GoogleTest's
  // namespace of the same name.
  const auto dir = testing::corpus_dir();
  // The skip returns from the test, so dir is dereferenced below only when it holds a folder.
  if (!dir) GTEST_SKIP() << "no plan corpus in this checkout";
  auto plan = parse_text::parse_text_plan(
      testing::read_file(*dir / "pev2/samples/plan_4partitions_source.txt"));
  // The three names share the prefix pgbench_accounts_, whose cut at the last underscore leaves
  // pgbench_accounts.
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(render(*plan, build_schema_dump_hint(*plan)),
            "relation *.pgbench_accounts_2\n"
            "relation *.pgbench_accounts_3\n"
            "relation *.pgbench_accounts_4\n"
            "command pg_dump -s -O -x -t '*.pgbench_accounts_2' -t '*.pgbench_accounts_3' "
            "-t '*.pgbench_accounts_4' \"$DATABASE\" > schema.sql\n"
            "qualified no\n"
            "parent pgbench_accounts\n");
}

// An absent hint is written as a plain null. A present one writes all four keys, even when the
// parent list is empty, and gives relations as patterns, not as node ids.
TEST(SerializeSchemaDumpHint, NullWhenAbsentFourKeysWhenPresent) {
  util::JsonWriter absent;
  serialize_schema_dump_hint(absent, model::Plan{}, std::nullopt);
  EXPECT_EQ(absent.text(), "null");

  util::JsonWriter present;
  const model::Plan plan = text_plan({"Seq Scan on orders"});
  serialize_schema_dump_hint(present, plan, build_schema_dump_hint(plan));
  EXPECT_EQ(present.text(), R"doc({
  "relations": [
    "*.orders"
  ],
  "command": "pg_dump -s -O -x -t '*.orders' \"$DATABASE\" > schema.sql",
  "schema_qualified": false,
  "likely_partition_parents": []
})doc");
}

// The partition search looks below every Append; with Appends nested a
// hundred thousand deep that must still be one pass, not one per Append.
TEST(BuildSchemaDumpHint, HandlesDeeplyNestedAppends) {
  // A walk that recursed once per level could also run out of stack at this depth.
  constexpr std::uint32_t DEPTH = 100'000;
  model::Plan plan;
  for (std::uint32_t id = 0; id < DEPTH; ++id) {
    auto node = model::new_plan_node(id, "Append");
    if (id > 0) node.parent = id - 1;
    // The child's id is written before that node exists, which works because ids follow the order
    // of insertion. The last Append is left without a child here and gets the two scans below.
    if (id + 1 < DEPTH) node.children.push_back(id + 1);
    plan.nodes.push_back(std::move(node));
  }
  for (const char* name : {"big_part_1", "big_part_2"}) {
    const auto id = static_cast<std::uint32_t>(plan.nodes.size());
    auto node = model::new_plan_node(id, "Seq Scan");
    node.target = model::Target{};
    node.target->name = name;
    node.parent = DEPTH - 1;
    // Both scans hang from the innermost Append, so each of the 100,000 Appends has both of them
    // somewhere below it.
    plan.nodes[DEPTH - 1].children.push_back(id);
    plan.nodes.push_back(std::move(node));
  }
  const auto hint = build_schema_dump_hint(plan);
  ASSERT_TRUE(hint);
  // The shared prefix big_part_ is cut to big_part, and it must be listed once although every
  // Append leads to it.
  EXPECT_EQ(hint->likely_partition_parents, std::vector<std::string>{"big_part"});
}

}  // namespace
}  // namespace trob::suggest
