/*
 * Compares the findings section of the text report with exact expected output: the header count,
 * wrapped details, evidence, fixes, notes and the schema dump footer. Most tests build findings by
 * hand with finding and place them in a parsed plan through analysis_with, so no rule has to fire.
 * The footer is also rendered on its own, away from the choice of whether the findings call for
 * it. Line breaks, indents and trailing spaces are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/report.h"
#include "render_test_util.h"
#include "suggest/schema_dump_hint.h"

namespace trob::render {
namespace {

using advise::Confidence;
using advise::Evidence;
using advise::Finding;
using advise::Remedy;
using advise::Severity;
using testing::bare_analysis;

// Fills what the tests vary and leaves node, evidence and remedy at their defaults, so a test that
// sets none of these gets only title, detail and rule lines, plus a note where confidence calls
// for one. The title is written through f.texts, which a new Finding already provides.
Finding finding(std::string rule_id, Severity severity, Confidence confidence, std::string title) {
  Finding f;
  f.rule_id = std::move(rule_id);
  f.severity = severity;
  f.confidence = confidence;
  f.texts->title = std::move(title);
  f.texts->detail = "One paragraph.";
  return f;
}

// A plan read from a real capture, with its real schema dump hint.
Analysis analysis_with(std::vector<Finding> findings) {
  // No correlation and no schema are set, so notes asking for the query or a schema can appear.
  // The hint needs the parsed plan and therefore comes after it.
  Analysis analysis = bare_analysis(std::string(testing::kSeqScanDiscards));
  analysis.schema_dump = suggest::build_schema_dump_hint(analysis.plan);
  analysis.findings = std::move(findings);
  return analysis;
}

TEST(RenderFindings, PrintsTheShownFindingsWithTheirEvidenceFixAndNotes) {
  Finding scan = finding("seq-scan-discards-most-rows", Severity::critical, Confidence::certain,
                         "Seq Scan on orders discards 99% of the rows it reads");
  scan.node = 0;
  // Long enough to wrap, and only at spaces: the first line stops at 69 columns, indent included,
  // because the next word, 'urgent%'::text), would take it to 86. The break may fall inside the
  // quoted filter.
  scan.texts->detail =
      "The scan read 1000000 rows and kept 20 of them: the filter (note ~~ 'urgent%'::text) threw "
      "away almost everything it looked at, so most of the 105.89ms went into rows nobody "
      "wanted.";
  // The entry without a value sits between two others to show that it leaves neither a bare key
  // nor a wider gap behind.
  scan.texts->evidence = {{"rows_removed", "999980"}, {"empty", ""}, {"rows", "20"}};
  // The command mixes a CRLF with plain line breaks and ends in one. The output must carry no
  // carriage return and no blank line at the end. Six spaces are put before each line and the
  // command's own indent is kept, so "ON" starts after 6 + 4 = 10 spaces.
  scan.remedy = Remedy{"Index the filtered column.",
                       "CREATE INDEX CONCURRENTLY orders_note_idx\r\n    ON orders (note text_"
                       "pattern_ops);\nANALYZE orders;\n"};
  Finding estimate = finding("row-estimate-off", Severity::medium, Confidence::likely,
                             "Row estimate off by 5000x");
  // A remedy without a command prints its "fix:" line alone. Being likely, not certain, this
  // finding also gets the note about the query text.
  estimate.remedy = Remedy{"Raise the statistics target of the filtered column.", std::nullopt};
  Finding guess = finding("missing-index", Severity::low, Confidence::speculative, "Guess");
  // With no entry left to print, the label still appears, followed by its space.
  guess.texts->evidence = {{"a", ""}, {"b", ""}};
  guess.remedy = Remedy{"Nothing to run.", ""};
  // Info lies below the floor of low, so this finding counts toward the 4 in "3 of 4" but is not
  // printed.
  const Finding hidden = finding("planning-time-exceeds-execution", Severity::info,
                                 Confidence::certain, "Planning took longer");

  EXPECT_EQ(render_findings(analysis_with({scan, estimate, guess, hidden}), Severity::low),
            "findings (3 of 4)\n"
            "\n"
            "[CRITICAL] Seq Scan on orders discards 99% of the rows it reads  (certain)\n"
            "  The scan read 1000000 rows and kept 20 of them: the filter (note ~~\n"
            "  'urgent%'::text) threw away almost everything it looked at, so most of the\n"
            "  105.89ms went into rows nobody wanted.\n"
            "  evidence: rows_removed=999980  rows=20\n"
            "  fix: Index the filtered column.\n"
            "      CREATE INDEX CONCURRENTLY orders_note_idx\n"
            "          ON orders (note text_pattern_ops);\n"
            "      ANALYZE orders;\n"
            "  rule: seq-scan-discards-most-rows (trob explain seq-scan-discards-most-rows)\n"
            "\n"
            "[MEDIUM] Row estimate off by 5000x  (likely)\n"
            "  One paragraph.\n"
            "  fix: Raise the statistics target of the filtered column.\n"
            "  note: the query text would confirm this\n"
            "  rule: row-estimate-off (trob explain row-estimate-off)\n"
            "\n"
            "[LOW] Guess  (speculative)\n"
            "  One paragraph.\n"
            "  evidence: \n"
            "  fix: Nothing to run.\n"
            "  note: a schema snapshot would confirm or rule this out\n"
            "  rule: missing-index (trob explain missing-index)\n"
            "\n"
            "for certain findings, give trob this plan's schema — this dumps only the tables\n"
            "it touched:\n"
            "\n"
            "    pg_dump -s -O -x -t '*.orders' \"$DATABASE\" > schema.sql\n"
            "\n"
            "  first set DATABASE to your database's name or a connection URI\n"
            "  (DATABASE=postgresql://host/db); then run trob again with --schema schema.sql.\n"
            "  note: this plan carries no schema names, so the -t patterns match those\n"
            "        tables in any schema: EXPLAIN writes schema names only with VERBOSE.\n"
            "  note: -t does not pull in referenced tables or types, which is fine here —\n"
            "        the schema rules read only these tables' own columns, indexes and\n"
            "        constraints.\n");
}

TEST(RenderFindings, SaysWhenNothingIsShown) {
  struct Case {
    std::string name;
    std::vector<Finding> findings;
    Severity floor;
    std::string expected;
  };
  // analysis_with supplies a schema dump hint in both cases, yet the output is one line: with no
  // finding shown, the footer stays away. The second case counts what the floor hid, here one low
  // and one info finding.
  const std::vector<Case> cases = {
      {"no finding at all", {}, Severity::low, "No findings.\n"},
      {"every finding below the floor",
       {finding("a-rule", Severity::low, Confidence::certain, "A"),
        finding("b-rule", Severity::info, Confidence::certain, "B")},
       Severity::medium,
       "No findings at or above medium (2 below it — lower --min-severity to see them).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_findings(analysis_with(c.findings), c.floor), c.expected);
  }
}

TEST(RenderFindings, OffersTheSchemaDumpOnlyWhereASchemaCouldChangeAFinding) {
  struct Case {
    std::string name;
    std::vector<Finding> findings;
    bool footer;
  };
  // The hint is present throughout, so the findings alone decide. The first and third cases differ
  // only in rule id: a certain finding still brings the footer if a schema rule would replace it.
  // The last case repeats the first and adds a speculative finding, which is enough by itself.
  const std::vector<Case> cases = {
      {"a certain finding no schema rule stands in for",
       {finding("sort-spilled-to-disk", Severity::high, Confidence::certain, "A")},
       false},
      {"a likely finding that only the query would confirm",
       {finding("row-estimate-off", Severity::high, Confidence::likely, "A")},
       false},
      {"a finding the schema rules replace",
       {finding("seq-scan-discards-most-rows", Severity::high, Confidence::certain, "A")},
       true},
      {"a speculative finding",
       {finding("sort-spilled-to-disk", Severity::high, Confidence::certain, "A"),
        finding("missing-index", Severity::low, Confidence::speculative, "B")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The searched phrase lies within the footer's first line, so wrapping can't split it. The
    // whole output is printed on failure.
    const std::string out = render_findings(analysis_with(c.findings), Severity::low);
    EXPECT_EQ(out.find("give trob this plan's schema") != std::string::npos, c.footer) << out;
  }
}

TEST(RenderFindings, LeavesOutNotesForInputsTheRunHad) {
  Analysis analysis =
      analysis_with({finding("a-rule", Severity::high, Confidence::speculative, "A"),
                     finding("b-rule", Severity::high, Confidence::likely, "B")});
  // Set by hand to the state analyze_plan gives when it has a schema: schema present, hint absent.
  // Empty objects do, since the notes depend on presence. The speculative finding then loses its
  // schema note and the likely one its query note.
  analysis.schema = schema::Schema{};
  analysis.schema_dump.reset();
  analysis.correlation = correlate::Correlation{};
  EXPECT_EQ(render_findings(analysis, Severity::info),
            "findings (2 of 2)\n"
            "\n[HIGH] A  (speculative)\n"
            "  One paragraph.\n"
            "  rule: a-rule (trob explain a-rule)\n"
            "\n[HIGH] B  (likely)\n"
            "  One paragraph.\n"
            "  rule: b-rule (trob explain b-rule)\n");
}

TEST(RenderSchemaDumpFooter, PrintsTheCommandAndTheNotesThatApply) {
  struct Case {
    std::string name;
    std::string plan;
    std::string expected;
  };
  // Names without a schema become '*.' patterns and bring the note about matching in any schema; a
  // qualified name is used as it stands and that note goes. Patterns follow the order of the scans
  // in the plan. The partition note appears only for the Append, and names the parent, which the
  // plan never scans.
  const std::vector<Case> cases = {
      {"unqualified names under an Append", std::string(testing::kPartitionPruning),
       "\n"
       "for certain findings, give trob this plan's schema — this dumps only the tables\n"
       "it touched:\n"
       "\n"
       "    pg_dump -s -O -x -t '*.events_2024q1' -t '*.events_2024q2' -t '*.events_2024q3' "
       "\"$DATABASE\" > schema.sql\n"
       "\n"
       "  first set DATABASE to your database's name or a connection URI\n"
       "  (DATABASE=postgresql://host/db); then run trob again with --schema schema.sql.\n"
       "  note: this plan carries no schema names, so the -t patterns match those\n"
       "        tables in any schema: EXPLAIN writes schema names only with VERBOSE.\n"
       "  note: events looks partitioned — add -t for the parent to get its partition\n"
       "        key.\n"
       "  note: -t does not pull in referenced tables or types, which is fine here —\n"
       "        the schema rules read only these tables' own columns, indexes and\n"
       "        constraints.\n"},
      {"qualified names, as VERBOSE prints them",
       "Seq Scan on public.orders  (cost=0.00..18334.00 rows=1000000 width=8)\n"
       "  Output: id, amount\n",
       "\n"
       "for certain findings, give trob this plan's schema — this dumps only the tables\n"
       "it touched:\n"
       "\n"
       "    pg_dump -s -O -x -t 'public.orders' \"$DATABASE\" > schema.sql\n"
       "\n"
       "  first set DATABASE to your database's name or a connection URI\n"
       "  (DATABASE=postgresql://host/db); then run trob again with --schema schema.sql.\n"
       "  note: -t does not pull in referenced tables or types, which is fine here —\n"
       "        the schema rules read only these tables' own columns, indexes and\n"
       "        constraints.\n"},
      {"no relation, no footer", "Result  (cost=0.00..0.01 rows=1 width=4)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analysis analysis = bare_analysis(c.plan);
    // No findings are added, because the footer is called directly and has only the hint to go by.
    // A plan without relations yields no hint.
    analysis.schema_dump = suggest::build_schema_dump_hint(analysis.plan);
    EXPECT_EQ(render_schema_dump_footer(analysis), c.expected);
  }
}

TEST(EvidenceText, SkipsEntriesWithoutAValue) {
  const std::vector<Evidence> evidence = {{"loops", "3000"}, {"note", ""}, {"share", "85%"}};
  const std::vector<std::string> expected = {"loops=3000", "share=85%"};
  EXPECT_EQ(evidence_text(evidence), expected);
}

TEST(ShownFindings, KeepsTheOrderOfThoseAtOrAboveTheFloor) {
  // Two findings pass and two don't, in alternation, so the filter has to skip inside the list and
  // not just cut off its end. Medium equals the floor and must be kept.
  const std::vector<Finding> findings = {
      finding("a", Severity::high, Confidence::certain, "A"),
      finding("b", Severity::low, Confidence::certain, "B"),
      finding("c", Severity::medium, Confidence::certain, "C"),
      finding("d", Severity::info, Confidence::certain, "D"),
  };
  std::string shown;
  // The result points to findings instead of copying them, so the list is held in a named variable
  // that outlives the loop.
  for (const Finding* f : shown_findings(findings, Severity::medium)) shown += f->rule_id;
  EXPECT_EQ(shown, "ac");
}

}  // namespace
}  // namespace trob::render
