/*
 * Generates the same plan, an Append over many sequential scans, as JSON, YAML and XML, and reads
 * a text of at least 50 MiB in each form. One parameterised test serves the three forms: it works
 * out how many children reach that size, generates the text, reads it, then checks the node count,
 * the last child and the execution time. The generators must agree on the values they write,
 * because the test compares each form with the same literals.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "parse/structured/json_reader.h"
#include "parse/structured/xml_reader.h"
#include "parse/structured/yaml_reader.h"

namespace trob::parse_structured {
namespace {

// An Append over `children` sequential scans, in the layout EXPLAIN prints.
std::string json_plan(std::size_t children) {
  std::string out = R"~([
  {
    "Plan": {
      "Node Type": "Append",
      "Plans": [)~";
  for (std::size_t i = 0; i < children; ++i) {
    // The ~ in the raw string delimiter is needed because the filter ends in )", which would close
    // a plain raw string. The first placeholder puts a comma before each child but the first, as
    // JSON allows none after the last.
    out += fmt::format(R"~({}
        {{
          "Node Type": "Seq Scan",
          "Parent Relationship": "Member",
          "Parallel Aware": false,
          "Relation Name": "events_{}",
          "Alias": "events_{}",
          "Startup Cost": 0.00,
          "Total Cost": 1834.00,
          "Plan Rows": 50000,
          "Plan Width": 41,
          "Actual Startup Time": 0.011,
          "Actual Total Time": 5.120,
          "Actual Rows": 50000,
          "Actual Loops": 1,
          "Filter": "(kind = 'click'::text)",
          "Rows Removed by Filter": 150000,
          "Shared Hit Blocks": 1334,
          "Shared Read Blocks": 0
        }})~",
                       i == 0 ? "" : ",", i, i);
  }
  return out + "\n      ]\n    },\n    \"Execution Time\": 120.5\n  }\n]\n";
}

std::string yaml_plan(std::size_t children) {
  std::string out = "- Plan: \n    Node Type: \"Append\"\n    Plans: \n";
  for (std::size_t i = 0; i < children; ++i) {
    // The indentation is the structure here: each "- " starts a new item of Plans, and the keys
    // below must line up with "Node Type".
    out += fmt::format(R"~(      - Node Type: "Seq Scan"
        Parent Relationship: "Member"
        Parallel Aware: false
        Relation Name: "events_{}"
        Alias: "events_{}"
        Startup Cost: 0.00
        Total Cost: 1834.00
        Plan Rows: 50000
        Plan Width: 41
        Actual Startup Time: 0.011
        Actual Total Time: 5.120
        Actual Rows: 50000
        Actual Loops: 1
        Filter: "(kind = 'click'::text)"
        Rows Removed by Filter: 150000
        Shared Hit Blocks: 1334
        Shared Read Blocks: 0
)~",
                       i, i);
  }
  // Two spaces bring this key back to the level of "Plan", outside the list of children.
  return out + "  Execution Time: 120.5\n";
}

std::string xml_plan(std::size_t children) {
  std::string out =
      "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n  <Query>\n    <Plan>\n"
      "      <Node-Type>Append</Node-Type>\n      <Plans>\n";
  for (std::size_t i = 0; i < children; ++i) {
    // Every child is a Plan element within Plans, and its index is written into both the relation
    // name and the alias so that the last one can be told from the others.
    out += fmt::format(R"~(        <Plan>
          <Node-Type>Seq Scan</Node-Type>
          <Parent-Relationship>Member</Parent-Relationship>
          <Parallel-Aware>false</Parallel-Aware>
          <Relation-Name>events_{}</Relation-Name>
          <Alias>events_{}</Alias>
          <Startup-Cost>0.00</Startup-Cost>
          <Total-Cost>1834.00</Total-Cost>
          <Plan-Rows>50000</Plan-Rows>
          <Plan-Width>41</Plan-Width>
          <Actual-Startup-Time>0.011</Actual-Startup-Time>
          <Actual-Total-Time>5.120</Actual-Total-Time>
          <Actual-Rows>50000</Actual-Rows>
          <Actual-Loops>1</Actual-Loops>
          <Filter>(kind = 'click'::text)</Filter>
          <Rows-Removed-by-Filter>150000</Rows-Removed-by-Filter>
          <Shared-Hit-Blocks>1334</Shared-Hit-Blocks>
          <Shared-Read-Blocks>0</Shared-Read-Blocks>
        </Plan>
)~",
                       i, i);
  }
  return out +
         "      </Plans>\n    </Plan>\n    <Execution-Time>120.5</Execution-Time>\n"
         "  </Query>\n</explain>\n";
}

using Reader = std::function<std::expected<model::Plan, model::PlanInputError>(std::string_view)>;
// generate and read have to belong to the same form, and name becomes part of the test's name.
struct LargeForm {
  std::string name;
  std::function<std::string(std::size_t)> generate;
  Reader read;
};

// One case per form, so that ctest reads the three plans side by side.
void PrintTo(const LargeForm& form, std::ostream* out) { *out << form.name; }

class FiftyMegabytes : public ::testing::TestWithParam<LargeForm> {};

TEST_P(FiftyMegabytes, Read) {
  const LargeForm& c = GetParam();
  constexpr std::size_t target = 50u << 20;
  // The size of one child is the difference between two small plans, so the fixed text around the
  // children cancels out. In JSON it includes the comma, which only the second child has.
  const std::size_t per_child = c.generate(2).size() - c.generate(1).size();
  // The division rounds down, so one child is added: at 600 bytes each, 52428800 / 600 gives
  // 87381, which falls 200 bytes short, and 87382 is enough. Later children have longer indexes
  // and only add to the size.
  const std::size_t children = target / per_child + 1;
  const std::string text = c.generate(children);
  ASSERT_GE(text.size(), target);
  const auto plan = c.read(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // The extra node is the Append itself.
  ASSERT_EQ(plan->nodes.size(), children + 1);
  EXPECT_EQ(plan->nodes[0].children.size(), children);
  // The last child is the one that shows whether reading stayed correct through the whole text.
  const model::PlanNode& last = plan->nodes.back();
  // A missing count appears as -1 and a missing name as empty text, so these show up as a readable
  // difference.
  EXPECT_EQ(fmt::format("{} on {} rows {} removed {} hit {}", std::string_view(*last.raw_type),
                        last.target->name.value_or(""), last.actual->rows,
                        last.detail->rows_removed_by_filter.value_or(-1), last.buffers->shared_hit),
            fmt::format("Seq Scan on events_{} rows 50000 removed 150000 hit 1334", children - 1));
  // This value stands after all the children, so the reader must have returned to the outer level
  // correctly.
  EXPECT_EQ(plan->execution_time_ms, std::optional<double>(120.5));
}

INSTANTIATE_TEST_SUITE_P(LargePlans, FiftyMegabytes,
                         ::testing::Values(LargeForm{"json", json_plan, parse_json_plan},
                                           LargeForm{"yaml", yaml_plan, parse_yaml_plan},
                                           LargeForm{"xml", xml_plan, read_xml_plan}),
                         [](const ::testing::TestParamInfo<LargeForm>& info) {
                           // GoogleTest appends this to the test name, so names must be unique and
                           // hold only letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace trob::parse_structured
