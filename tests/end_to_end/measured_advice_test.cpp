// Advice on captured plans that was held against a PostgreSQL 15 server:
// what it proposes is what the server accepted and what changed the plan.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "end_to_end/run_trob.h"
#include "support/test_support.h"

namespace trob::testing {
namespace {

struct MeasuredCase {
  std::string name;
  std::string capture;  // a directory under tests/fixtures/pg15
  std::vector<std::string> args;
  std::string rule_id;
  std::string expected;  // the finding's severity, a blank, then its remedy SQL
  std::string detail_lacks;
  std::string action_lacks;
};

// The finding of `rule_id` as its severity and remedy SQL, and its detail
// and action; empty when the run made none.
struct Made {
  std::string line;
  std::string detail;
  std::string action;
};

Made finding_of(const std::string& json, const std::string& rule_id) {
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  if (document.HasParseError()) return {"not a JSON document", "", ""};
  for (const auto& finding : document["findings"].GetArray()) {
    if (rule_id != finding["rule_id"].GetString()) continue;
    const auto& remedy = finding["remedy"];
    const std::string sql =
        remedy.IsNull() || remedy["sql"].IsNull() ? "no sql" : remedy["sql"].GetString();
    return {std::string(finding["severity"].GetString()) + " " + sql, finding["detail"].GetString(),
            remedy.IsNull() ? "" : remedy["action"].GetString()};
  }
  return {};
}

TEST(MeasuredAdvice, CapturedPlansGetWhatTheServerConfirmed) {
  const std::vector<MeasuredCase> cases = {
      // 10008kB spilled; the same 300,000 rows of (bigint, numeric,
      // timestamptz) needed 25,919kB to sort in memory on PostgreSQL 15, so
      // twice the spill (the old proposal, 18MB) still spilled.
      {"a spilled sort is sized to fit, as a setting that takes effect",
       "spilled-sort",
       {"plan.json"},
       "sort-spilled-to-disk",
       "critical set work_mem = '49MB';\n"
       "-- or for one query only: begin; set local work_mem = '49MB'; <the query>; commit;",
       "",
       ""},
      // Estimated 250 of 50,000 rows, 40,000 came: the fixed guess for an
      // expression, which ANALYZE does not change.
      {"an estimate on a JSON extraction gets statistics on the expression",
       "advice-json-misestimate",
       {"plan.json"},
       "row-estimate-off",
       "high create statistics advice_visits_metadata_channel_text_stats on (metadata ->> "
       "'channel'::text) from advice_visits;\nanalyze advice_visits;",
       "",
       ""},
      {"an estimate on lower() gets statistics on the expression",
       "advice-lower-misestimate",
       {"-q", "query.sql", "plan.json"},
       "row-estimate-off",
       "high create statistics advice_visits_lower_email_stats on (lower(email)) from "
       "advice_visits;\nanalyze advice_visits;",
       "",
       ""},
      // region and channel move in lockstep.
      {"columns that move together get dependencies statistics",
       "misestimate",
       {"plan.json"},
       "row-estimate-off",
       "high create statistics orders_region_channel_stats (dependencies, ndistinct)\n"
       "    on \"region\", \"channel\" from orders;\nanalyze orders;",
       "",
       ""},
      // The subquery scans advice_notes for its account_id a thousand times;
      // the schema has no index on it.
      {"a correlated subquery names the index on its lookup column",
       "advice-select-list-subquery",
       {"-q", "query.sql", "-s", "../schema.sql", "plan.json"},
       "correlated-select-list-subquery",
       "medium create index concurrently on public.advice_notes (\"account_id\");",
       "planned once",
       ""},
      // 1,000 rows read in 0.215 ms of a 0.334 ms plan: 64% of it, and no
      // emergency.
      {"a sub-millisecond scan is not critical",
       "advice-small-seq-scan",
       {"plan.json"},
       "seq-scan-discards-most-rows",
       "low no sql",
       "",
       ""},
      // The LIKE filter compares no column missing-index can read, so the
      // plan rule speaks although the schema and the query were given.
      {"a run with the schema and the query is not asked for them",
       "seq-scan-discards",
       {"-q", "query.sql", "-s", "../schema.sql", "plan.json"},
       "seq-scan-discards-most-rows",
       "high no sql",
       "",
       "Supply"},
  };
  for (const MeasuredCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrobStreams streams;
    streams.cwd = fixtures_dir() / "pg15" / c.capture;
    std::vector<std::string> args = {"-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TrobRun run = run_trob(args, streams);
    ASSERT_EQ(run.status, 0) << run.err;
    const Made made = finding_of(run.out, c.rule_id);
    EXPECT_EQ(made.line, c.expected);
    if (!c.detail_lacks.empty()) {
      EXPECT_EQ(made.detail.find(c.detail_lacks), std::string::npos) << made.detail;
    }
    if (!c.action_lacks.empty()) {
      EXPECT_EQ(made.action.find(c.action_lacks), std::string::npos) << made.action;
    }
  }
}

}  // namespace
}  // namespace trob::testing
