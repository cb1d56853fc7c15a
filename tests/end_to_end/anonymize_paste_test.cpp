// What anonymizing a paste leaves out is said on standard error, by the
// subcommand and by the run's --anonymize alike, and none of it reaches
// standard output, the JSON document included.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "end_to_end/run_trob.h"

namespace trob::testing {
namespace {

namespace fs = std::filesystem;

// Three lines here are not part of the plan: the opening sentence, the psql prompt line and the
// DETAIL line. The query text holds two comments, one in each SQL style, and two distinct values,
// -5 and '078-05-1120', which the Filter line repeats. The messages below must give these counts.
constexpr std::string_view PASTE =
    "Here is the plan for 'alice.secret@client.example':\n"
    "shop=# EXPLAIN SELECT * FROM orders WHERE id = -5 AND ssn = '078-05-1120';\n"
    "2026-12-16 05:42:55.438 UTC [12859] LOG:  duration: 0.050 ms  plan:\n"
    "\tQuery Text: select * /* user_email='carol@x.example' */ from orders\n"
    "\t  where id = -5 and ssn = '078-05-1120' -- lookup for 078-05-1120\n"
    "\tSeq Scan on orders  (cost=0.00..1.01 rows=1 width=4)\n"
    "\t  Filter: ((id = '-5'::integer) AND (ssn = '078-05-1120'::text))\n"
    "2026-12-16 05:42:56.438 UTC [12859] DETAIL:  Key (email)=(alice.secret@client.example) "
    "already exists.\n";

TEST(AnonymizePaste, SaysWhatWasLeftOutAndLeavesNothingOfIt) {
  std::string pattern = (fs::temp_directory_path() / "trob-paste-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path paste = dir / "paste.log";
  // The temporary stream is destroyed at the semicolon, so the paste is flushed and closed before
  // trob opens it.
  std::ofstream(paste, std::ios::binary) << PASTE;
  const std::string dropped =
      "trob: dropped 3 line(s) that are not part of the plan and 2 comment(s) in query text\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Only the subcommand reports replaced values; the run's --anonymize says just what it dropped,
  // so its message is `dropped` alone.
  const std::vector<Case> cases = {
      {"the subcommand", {"anonymize", paste.string()}, "trob: replaced 2 value(s)\n" + dropped},
      {"the run's JSON document", {"--anonymize", "-o", "json", paste.string()}, dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrobRun run = run_trob(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    // These strings come from the dropped lines, from both comments and from the replaced values,
    // so each way of hiding text is checked.
    for (const std::string_view secret :
         {"alice.secret", "078-05-1120", "carol", "lookup", "-5", "shop=#"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " in\n" << run.out;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trob::testing
