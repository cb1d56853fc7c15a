#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/report.h"
#include "render/rollups.h"
#include "render/table.h"
#include "render/text_out.h"
#include "render/tree.h"
#include "render_test_util.h"

namespace trob::render {
namespace {

// An analyzed plan whose every output runs to several pieces: many scans
// under one Append, every few of them a join with scans of its own under
// it, so that the tree's branches nest and the table's labels differ in
// width.
std::string many_node_plan() {
  std::string plan =
      "Append  (cost=0.00..9.00 rows=10 width=4) (actual time=0.010..90.000 rows=10 loops=1)\n";
  for (int i = 0; i < 9000; ++i) {
    const std::string scan = fmt::format(
        "Seq Scan on part_{} p_{}  (cost=0.00..1.00 rows=10 width=4) (actual "
        "time=0.001..0.{:03} rows={} loops=1)\n",
        i, i, i % 1000, i % 7 * 10);
    if (i % 40 == 0) {
      plan +=
          "  ->  Nested Loop  (cost=0.00..2.00 rows=10 width=4) (actual time=0.010..1.000 "
          "rows=10 loops=1)\n";
      plan += "        ->  " + scan;
      plan += "              Filter: (x > 1)\n              Rows Removed by Filter: 3\n";
      plan += "        ->  " + scan;
    } else {
      plan += "  ->  " + scan;
    }
  }
  return plan;
}

// A finding on each of many nodes, each of several wrapped lines.
void add_findings(Analysis& analysis) {
  for (model::NodeId id = 0; id < 2000; ++id) {
    advise::Finding f;
    f.rule_id = "seq-scan-discards-most-rows";
    f.severity = advise::Severity::medium;
    f.confidence = advise::Confidence::certain;
    f.node = id;
    f.texts->title = fmt::format("Scan {} discards most of its rows", id);
    f.texts->detail = std::string(200, 'w');
    for (std::size_t i = 3; i < f.texts->detail.size(); i += 7) f.texts->detail[i] = ' ';
    f.texts->evidence = {{"removed", "3"}, {"empty", ""}, {"kept", "12"}};
    f.remedy = advise::Remedy{"Add an index on the filtered column.", "create index;\nanalyze;"};
    analysis.findings.push_back(std::move(f));
  }
}

// The streamed form of each output is the string form cut into pieces of
// about kOutputPiece bytes: more than one of them, none empty and none
// much larger.
TEST(StreamText, HandsOverTheStringFormInPieces) {
  Analysis analysis = testing::bare_analysis(many_node_plan());
  add_findings(analysis);
  std::string rollups = render_rollups(analysis.plan, analysis.derived);
  ASSERT_FALSE(rollups.empty());
  ASSERT_EQ(rollups.front(), '\n');
  struct Case {
    std::string name;
    std::string expected;
    std::function<void(const TextOut::Sink&)> stream;
  };
  const std::vector<Case> cases{
      {"report", render_report(analysis, advise::Severity::low),
       [&](const TextOut::Sink& sink) { stream_report(analysis, advise::Severity::low, sink); }},
      {"findings", render_findings(analysis, advise::Severity::low),
       [&](const TextOut::Sink& sink) { stream_findings(analysis, advise::Severity::low, sink); }},
      {"tree", render_tree(analysis),
       [&](const TextOut::Sink& sink) { stream_tree(analysis, sink); }},
      {"table", render_table(analysis),
       [&](const TextOut::Sink& sink) { stream_table(analysis, sink); }},
      {"rollups", rollups,
       [&](const TextOut::Sink& sink) {
         stream_rollups(analysis.plan, analysis.derived, LeadingLine::yes, sink);
       }},
      {"rollups on their own", rollups.substr(1),
       [&](const TextOut::Sink& sink) {
         stream_rollups(analysis.plan, analysis.derived, LeadingLine::no, sink);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    c.stream([&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, c.expected);
    EXPECT_GT(pieces.size(), 1u);
    for (const std::string& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), kOutputPiece + 4096);
    }
  }
}

}  // namespace
}  // namespace trob::render
