#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "end_to_end/golden_cases.h"
#include "end_to_end/run_trob.h"
#include "support/test_support.h"

namespace trob::testing {
namespace {

namespace fs = std::filesystem;

fs::path expected_file(const fs::path& dir, const std::vector<std::string>& args) {
  const auto mode = std::find(args.begin(), args.end(), "-o");
  const bool json = mode != args.end() && mode + 1 != args.end() && mode[1] == "json";
  return dir / (json ? "expected.json" : "expected.txt");
}

// A case named by its folder, in the letters a test name may hold.
std::string dir_case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, OutputMatches) {
  const fs::path dir = fs::path(TROB_GOLDEN_DIR) / GetParam();
  const auto args = read_args(dir / "args");
  TrobStreams streams;
  streams.cwd = dir;
  const TrobRun run = run_trob(args, streams);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const fs::path expected = expected_file(dir, args);
  const char* update = std::getenv("TROB_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(expected, std::ios::binary) << run.out;
    return;
  }
  EXPECT_EQ(run.out, read_file(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(golden_cases()), dir_case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);

// What must not change with the form a plan was printed in: the tree (node
// kinds and parents) and which rules fired on which nodes. Relationships are
// left out: the text form prints none, so its reader infers outer and inner.
// Timings differ between the captures, so severities and their order may too.
std::string plan_shape(const std::string& json_text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(json_text.data(), json_text.size());
  if (document.HasParseError() || !document.IsObject()) return "not a JSON document";
  std::string shape;
  for (const auto& node : document["plan"]["nodes"].GetArray()) {
    shape += std::to_string(node["id"].GetUint());
    shape += node["parent"].IsNull() ? std::string(" root")
                                     : " under " + std::to_string(node["parent"].GetUint());
    shape += " ";
    shape += node["kind"].GetString();
    shape += "\n";
  }
  std::vector<std::string> findings;
  for (const auto& finding : document["findings"].GetArray()) {
    findings.push_back(std::string(finding["rule_id"].GetString()) + " on " +
                       (finding["node"].IsNull() ? std::string("the plan")
                                                 : std::to_string(finding["node"].GetUint())));
  }
  std::sort(findings.begin(), findings.end());
  for (const auto& finding : findings) shape += finding + "\n";
  return shape;
}

// The query folders captured in all four forms, one case each, so that ctest
// runs them side by side.
std::vector<std::string> four_form_queries() {
  const fs::path root = fixtures_dir() / "pg15";
  std::vector<std::string> queries;
  if (!fs::is_directory(root)) return queries;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (fs::exists(entry.path() / "plan.txt") && fs::exists(entry.path() / "plan.json") &&
        fs::exists(entry.path() / "plan.yaml") && fs::exists(entry.path() / "plan.xml")) {
      queries.push_back(entry.path().filename().string());
    }
  }
  std::sort(queries.begin(), queries.end());
  return queries;
}

TEST(FourFormQueries, AreThere) { EXPECT_FALSE(four_form_queries().empty()); }

class FourForms : public ::testing::TestWithParam<std::string> {};

TEST_P(FourForms, SameTreeAndFindings) {
  const fs::path query = fixtures_dir() / "pg15" / GetParam();
  // Findings that a capture's own measurements decide.
  struct Measured {
    std::string plan;
    std::string finding;
  };
  const std::vector<Measured> measured{
      // 4.18 ms of trigger time in this capture, under the rule's 5 ms floor.
      {"insert-trigger/plan.json", "trigger-time-dominates on the plan\n"},
  };
  const std::string text = plan_shape(run_trob({"-o", "json", (query / "plan.txt").string()}).out);
  for (const std::string form : {"plan.json", "plan.yaml", "plan.xml"}) {
    const std::string plan = query.filename().string() + "/" + form;
    SCOPED_TRACE(plan);
    std::string expected = text;
    std::string got = plan_shape(run_trob({"-o", "json", (query / form).string()}).out);
    // A measured finding may stand in either form and not in the other.
    // Each form was planned and run in a capture of its own, and planning
    // and execution of these small queries take about as long, so each
    // capture comes down on its own side of that comparison.
    const std::string planning = "planning-time-exceeds-execution on the plan\n";
    for (std::string* shape : {&expected, &got}) {
      for (const auto& m : measured) {
        if (m.plan == plan && shape->find(m.finding) != std::string::npos) {
          shape->erase(shape->find(m.finding), m.finding.size());
        }
      }
      if (shape->find(planning) != std::string::npos) {
        shape->erase(shape->find(planning), planning.size());
      }
    }
    EXPECT_EQ(got, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Pg15, FourForms, ::testing::ValuesIn(four_form_queries()), dir_case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FourForms);

}  // namespace
}  // namespace trob::testing
