/*
 * Table-driven checks of the code that maps PostgreSQL node type text to a NodeKind, and of the
 * code that finds a node type at the front of a plan line. node_kind_from_type gets a type by
 * itself, so stray text after it mostly gives NodeKind::other, while classify_node_header gets a
 * whole line and has to find where the type ends. The last test checks the order of
 * NODE_TYPE_NAMES.
 */
#include "model/node_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trob::model {
namespace {

TEST(NodeKind, FromTypeText) {
  struct Case {
    std::string type;
    NodeKind expected;
  };
  // Prefix order counts: "Parallel Async Foreign Scan" is a foreign scan, but "Async Parallel Seq
  // Scan" and a doubled space give other. Outer blanks are dropped and case is not folded.
  const std::vector<Case> cases = {
      {"Parallel Seq Scan", NodeKind::seq_scan},
      {"Async Foreign Scan", NodeKind::foreign_scan},
      {"Parallel Async Foreign Scan", NodeKind::foreign_scan},
      {"Async Parallel Seq Scan", NodeKind::other},
      {"Parallel  Seq Scan", NodeKind::other},
      {"  Seq Scan \t", NodeKind::seq_scan},
      {"seq scan", NodeKind::other},
      {"Nested Loop Left Join", NodeKind::nested_loop},
      {"Nested Loop whatever", NodeKind::nested_loop},
      {"Merge Right Semi Join", NodeKind::merge_join},
      {"Merge Righ", NodeKind::other},
      {"Hash Right", NodeKind::hash_join},
      {"Parallel Hash", NodeKind::hash},
      {"Merge", NodeKind::modify_table},
      {"Merge on t", NodeKind::modify_table},
      {"Merge Append", NodeKind::merge_append},
      {"Insert on t", NodeKind::modify_table},
      {"Index Scan Backward", NodeKind::index_scan},
      {"Index Only Scan Backwardx", NodeKind::other},
      {"Seq Scan Backward", NodeKind::other},
      {"Tid Range Scan", NodeKind::tid_scan},
      {"Seq Scan on t", NodeKind::other},
      {"Finalize GroupAggregate", NodeKind::aggregate},
      {"FinalizeAggregate", NodeKind::other},
      {"Sample Scan", NodeKind::other},
      {"BitmapAnd", NodeKind::other},
      {"Result Cache", NodeKind::other},
      {"Foreign Update", NodeKind::other},
      {"Partial MixedAggregate", NodeKind::other},
      {"ModifyTable", NodeKind::modify_table},
      {"", NodeKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Both sides go through word(), so two kinds that shared a word would compare equal here.
    EXPECT_EQ(word(node_kind_from_type(c.type)), word(c.expected));
  }
}

TEST(NodeKind, ClassifiesHeaderLines) {
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  // A letter, a digit or a non-ASCII character right after a name rejects it, while '_', '-' and
  // ':' end it. So "Sort Key: a" gives "Sort", and a match alone does not prove that a line is a
  // node header. Leading blanks are skipped, but a "->" is not.
  const std::vector<Case> cases = {
      {"Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)", "Seq Scan"},
      {"   Seq Scan on t", "Seq Scan"},
      {"Seq Scanx on t", std::nullopt},
      {"Seq Scan1", std::nullopt},
      {"Resulté", std::nullopt},
      {"Seq Scan_x", "Seq Scan"},
      {"Result-x", "Result"},
      {"Index Scan Backward using i on t", "Index Scan Backward"},
      {"Merge on t", "Merge"},
      {"FinalizeAggregate", "FinalizeAggregate"},
      {"Finalize  Aggregate", std::nullopt},
      {"Parallel  Seq Scan on t", std::nullopt},
      {"Async Parallel Seq Scan", std::nullopt},
      {"Parallel Async Foreign Scan on f", "Parallel Async Foreign Scan"},
      {"Parallel Index Only Scan Backward using i", "Parallel Index Only Scan Backward"},
      {"->  Seq Scan on t", std::nullopt},
      {"Sort Key: a", "Sort"},
      {"Hash Cond: (a = b)", "Hash"},
      {"Result Cache  (cost=1.00..2.00 rows=1 width=4)", "Result Cache"},
      {"Foreign Update on ft", "Foreign Update"},
      {"BitmapOr  (cost=0.00..1.00 rows=1 width=0)", "BitmapOr"},
      {"Sample Scan on t", "Sample Scan"},
      {"Hash Right Anti Join", "Hash Right Anti Join"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = classify_node_header(c.line);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected);
  }
}

// A search that takes the first name to fit would give "Merge" for a "Merge Append" line if
// "Merge" stood first. The added space leaves out names that only share letters, such as "Hash"
// and "HashAggregate".
TEST(NodeKind, LongerNamesComeBeforeTheNamesTheyExtend) {
  for (std::size_t i = 0; i < NODE_TYPE_NAMES.size(); ++i) {
    for (std::size_t j = i + 1; j < NODE_TYPE_NAMES.size(); ++j) {
      EXPECT_FALSE(
          std::string(NODE_TYPE_NAMES[j]).starts_with(std::string(NODE_TYPE_NAMES[i]) + " "))
          << NODE_TYPE_NAMES[j] << " stands after " << NODE_TYPE_NAMES[i];
    }
  }
}

}  // namespace
}  // namespace trob::model
