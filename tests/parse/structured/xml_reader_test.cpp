/*
 * Covers the XML reader from raw text to plan, comparing sketches or error messages as the JSON
 * tests do. Tags become the keys that JSON plans use and leaf texts become values, so the
 * resulting plans differ from JSON ones mainly in their source format. Around that the tests fix
 * what happens to references, repeated elements, deep nesting and entity declarations. Documents
 * that stop before the root is closed must be refused, even when the plan tree in them is
 * complete. The last test ties tag names back to keys.
 */
#include "parse/structured/xml_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plan_sketch.h"
#include "support/test_support.h"
#include "util/json_writer.h"

namespace trob::parse_structured {
namespace {

// `expected` is a full sketch, either an "error: " line or the plan-wide line and one line per
// node. Fields that are unset, false or empty lists do not appear in it.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// Wraps a query the way PostgreSQL does, with its default namespace on the root, which must not
// become part of any key. Cases that need a bare or damaged root write it out themselves.
std::string explain(std::string_view query) {
  return "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n" + std::string(query) +
         "\n</explain>\n";
}

// Several inputs must come down to this same single node, which shows that what surrounds the plan
// is ignored.
const std::string result_plan = R"({"root":0,"source_format":"xml"}
{"id":0,"kind":"result","raw_type":"Result","relationship":"root"})";

TEST(XmlReader, ElementsBecomeKeyedValues) {
  // Dashes in a tag become spaces, except for some keys: One-Time-Filter keeps its first dash and
  // I-O-Read-Time turns into "I/O Read Time". A prefix such as x: is dropped. <Sort-Key/> adds no
  // key at all, while <Group-Key></Group-Key> gives a list with one empty text. Plans becomes the
  // list of children even with one Plan in it, whereas Target-Tables with one entry stays an
  // object. A reference XML does not predefine, such as &nbsp;, leaves just its name; so does a
  // number outside the range of characters.
  const std::vector<Case> cases = {
      {"keys, exceptions, prefixes and trimmed leaves", explain(R"(<Query><x:Plan xmlns:x="urn:x">
  <Node-Type>  Seq Scan
  </Node-Type>
  <One-Time-Filter>(1 = 1)</One-Time-Filter>
  <I-O-Read-Time>1.5</I-O-Read-Time>
  <Shared-I-O-Write-Time>2</Shared-I-O-Write-Time>
  <Rows-Removed-by-Filter>9</Rows-Removed-by-Filter>
  <Plan-Width>8</Plan-Width>
  <Scan-Direction>Forward</Scan-Direction>
</x:Plan><Planning-Time>0.1</Planning-Time></Query>)"),
       R"~({"planning_time_ms":0.1,"root":0,"source_format":"xml"}
{"detail":{"one_time_filter":"(1 = 1)","rows_removed_by_filter":9.0},"estimate":{"width":8},"extra":{"Scan Direction":"Forward"},"id":0,"io_timing":{"shared_read_ms":1.5,"shared_write_ms":2.0},"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})~"},
      {"a plan right under the root",
       "<explain><Plan><Node-Type>Result</Node-Type></Plan></explain>", result_plan},
      {"only the first query is read",
       explain("<Query><Plan><Node-Type>Result</Node-Type></Plan></Query>"
               "<Query><Plan><Node-Type>Sort</Node-Type></Plan></Query>"),
       result_plan},
      {"nothing after the root element is read",
       "<explain><Plan><Node-Type>Result</Node-Type></Plan></explain><explain><<<&bad;",
       result_plan},
      // What is there would read as a smaller plan than the one that ran.
      {"a document cut off before its end tags",
       "<explain><Query><Plan><Node-Type>Result</Node-Type><Plans><Plan><Node-Type>Sort",
       "error: line 1: invalid XML: the document ends before its root element is closed; the "
       "plan seems to have been cut short"},
      {"self-closing elements add nothing, empty ones give an empty text",
       explain(R"(<Query><Plan><Node-Type>Sort</Node-Type><Sort-Key/><Group-Key></Group-Key>
<Output><Item>a</Item></Output><Plans>
<Plan><Node-Type>Hash</Node-Type><Parent-Relationship>Inner</Parent-Relationship></Plan>
</Plans></Plan></Query>)"),
       R"({"root":0,"source_format":"xml"}
{"children":[1],"detail":{"group_key":[""],"output":["a"]},"id":0,"kind":"sort","raw_type":"Sort","relationship":"root"}
{"id":1,"kind":"hash","parent":0,"raw_type":"Hash","relationship":"inner"})"},
      {"several child plans and wrappers that stay objects",
       explain(R"(<Query><Plan><Node-Type>Append</Node-Type><Plans>
<Plan><Node-Type>Result</Node-Type></Plan><Plan><Node-Type>Sort</Node-Type></Plan>
<Plan><Node-Type>Hash</Node-Type></Plan></Plans>
<Target-Tables><Target-Table><Alias>a</Alias></Target-Table></Target-Tables>
</Plan></Query>)"),
       R"({"root":0,"source_format":"xml"}
{"children":[1,2,3],"extra":{"Target Tables":"{\"Target Table\":{\"Alias\":\"a\"}}"},"id":0,"kind":"append","raw_type":"Append","relationship":"root"}
{"id":1,"kind":"result","parent":0,"raw_type":"Result","relationship":"outer"}
{"id":2,"kind":"sort","parent":0,"raw_type":"Sort","relationship":"outer"}
{"id":3,"kind":"hash","parent":0,"raw_type":"Hash","relationship":"outer"})"},
      {"references and CDATA", explain(R"(<Query><Plan><Node-Type>Seq Scan</Node-Type>
<Filter> <![CDATA[ (a < 'x') ]]>AND &lt;&#65;&#x41;&amp;&quot;&apos;&gt; &nbsp; </Filter>
</Plan></Query>)"),
       R"({"root":0,"source_format":"xml"}
{"detail":{"filter":"(a < 'x') AND <AA&\"'> nbsp"},"id":0,"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})"},
      {"references to no XML character keep their bare name",
       explain(R"(<Query><Plan><Node-Type>Seq Scan</Node-Type>
<Filter>&#xD800;|&#0;|&#x110000;|&#99999999999;|&#x;|&#+65;|&#x+42;|&#1;|&#x41;</Filter>
</Plan></Query>)"),
       R"({"root":0,"source_format":"xml"}
{"detail":{"filter":"#xD800|#0|#x110000|#99999999999|#x|A|B|\u0001|A"},"id":0,"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})"},
      // PostgreSQL escapes only markup characters: a control character of a
      // literal reaches its XML output as it is.
      {"raw control characters in a text",
       explain("<Query><Plan><Node-Type>Seq Scan</Node-Type>\n"
               "<Filter>(a = 'x\x01y\x1f')</Filter>\n</Plan></Query>"),
       R"~({"root":0,"source_format":"xml"}
{"detail":{"filter":"(a = 'x\u0001y\u001f')"},"id":0,"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // XML values carry no types, so figures such as a Plan-Width of 8 reach the plan as texts and
    // are converted there, like quoted numbers in JSON.
    EXPECT_EQ(sketch(read_xml_plan(c.input)), c.expected);
  }
}

// Control characters and references are looked for eight bytes at a time,
// and a node's repeated elements grouped through an order of their places;
// each must come out the same wherever it stands.
TEST(XmlReader, SubstitutesAndRepeatedElementsAtAnyPlace) {
  std::string filter;
  std::string expected_filter;
  // Runs of 0 to 17 plain bytes reach past two steps of eight, so what has to be replaced stands
  // at varying places within a step, including its edges.
  for (std::size_t run = 0; run < 18; ++run) {
    filter += std::string(run, 'a') + "\x01&#0;&#65;b|";
    // A raw string, because the sketch is JSON and shows the control character as a written-out
    // escape.
    expected_filter += std::string(run, 'a') + R"(\u0001#0Ab|)";
  }
  // Elements of the same name are gathered into one list in document order, even with others
  // between them: Foo gives 1, 3, 5 and Bar 2, 4. Baz occurs once and stays a plain text.
  const std::vector<Case> cases = {
      {"a control character and references after runs of every length",
       explain("<Query><Plan><Node-Type>Seq Scan</Node-Type><Filter>" + filter +
               "</Filter></Plan></Query>"),
       R"({"root":0,"source_format":"xml"}
{"detail":{"filter":")" +
           expected_filter +
           R"("},"id":0,"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})"},
      {"repeated elements apart from each other keep their order",
       explain("<Query><Plan><Node-Type>Seq Scan</Node-Type><Foo>1</Foo><Bar>2</Bar><Foo>3</Foo>"
               "<Bar>4</Bar><Foo>5</Foo><Baz>6</Baz></Plan></Query>"),
       R"({"root":0,"source_format":"xml"}
{"extra":{"Bar":"[\"2\",\"4\"]","Baz":"6","Foo":"[\"1\",\"3\",\"5\"]"},"id":0,"kind":"seq_scan","raw_type":"Seq Scan","relationship":"root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(read_xml_plan(c.input)), c.expected);
  }
}

// Each start tag takes three bytes, so the tag that opens level n begins at byte 3 * (n - 1). The
// first one past the limit, level 1025, is at byte 3072, the position the errors below report.
// Inserting at that same byte puts an element inside the innermost open one.
std::string nested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a>";
  for (std::size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

// Each entity doubles the one before it ten times over.
std::string entity_bomb(std::string_view use) {
  // e0 is three bytes and every later entity refers ten times to the one before, so e9 fully
  // expanded would be a billion copies, three billion bytes, from a declaration part of only 546
  // bytes.
  std::string dtd = "<!DOCTYPE explain [\n<!ENTITY e0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    dtd += fmt::format("<!ENTITY e{} \"", i);
    for (int j = 0; j < 10; ++j) dtd += fmt::format("&e{};", i - 1);
    dtd += "\">\n";
  }
  return dtd + "]>\n" + std::string(use);
}

TEST(XmlReader, BadInput) {
  const std::vector<Case> cases = {
      {"empty text", "", "error: the XML document has no elements"},
      {"one self-closing element", "<explain/>", "error: the XML document has no elements"},
      {"comments only", "<?xml version=\"1.0\"?><!-- nothing -->",
       "error: the XML document has no elements"},
      {"mismatched end tag", "<explain><Plan></Query></explain>",
       "error: invalid XML at byte 17: mismatched tag"},
      {"bad markup", "<explain><Plan><Node-Type>Result</Node-Type><</Plan></explain>",
       "error: invalid XML at byte 45: not well-formed (invalid token)"},
      {"invalid UTF-8", "<explain><Plan><Node-Type>\xC3\x28</Node-Type></Plan></explain>",
       "error: invalid XML at byte 26: not well-formed (invalid token)"},
      {"an empty query", "<explain><Query></Query></explain>",
       "error: expected an object or a one-element array at the top level"},
      {"1024 open elements read", nested(1024), "error: no \"Plan\" key at the top level"},
      {"a start tag inside 1024 open elements", nested(1025),
       "error: XML nested more than 1024 elements deep at byte 3072; no EXPLAIN plan is shaped "
       "like this"},
      {"self-closing elements do not count", nested(1024).insert(3072, "<b/>"),
       "error: no \"Plan\" key at the top level"},
      {"a million nested elements", nested(1'000'000),
       "error: XML nested more than 1024 elements deep at byte 3072; no EXPLAIN plan is shaped "
       "like this"},
      {"entities are never expanded in text",
       entity_bomb("<explain><Plan><Node-Type>&e9;</Node-Type></Plan></explain>"),
       R"({"root":0,"source_format":"xml"}
{"id":0,"kind":"other","raw_type":"e9","relationship":"root"})"},
      {"an external entity keeps its bare name and is never read",
       "<!DOCTYPE explain [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
       "<explain><Plan><Node-Type>&ext;</Node-Type></Plan></explain>",
       R"({"root":0,"source_format":"xml"}
{"id":0,"kind":"other","raw_type":"ext","relationship":"root"})"},
      {"a plan cut before its root closes",
       "<explain>\n  <Query>\n    <Plan>\n      <Node-Type>Result</Node-Type>\n    </Plan>\n",
       "error: line 5: invalid XML: the document ends before its root element is closed; the "
       "plan seems to have been cut short"},
      {"a plan cut inside a tag", "<explain><Query><Plan><Node-Ty",
       "error: line 1: invalid XML: the document ends before its root element is closed; the "
       "plan seems to have been cut short"},
      {"an entity bomb in an attribute is refused",
       entity_bomb("<explain a=\"&e9;\"><Plan><Node-Type>Result</Node-Type></Plan></explain>"),
       "error: invalid XML at byte 546: limit on input amplification factor (from DTD and "
       "entities) breached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sketch(read_xml_plan(c.input)), c.expected);
  }
}

// A captured plan copied as far as its tree: every node is there, closed, but
// the document is not, and what follows the tree may have held more of it.
TEST(XmlReader, ACapturedPlanCutAfterItsTreeIsRefused) {
  const std::string whole =
      testing::read_file(testing::fixtures_dir() / "pg15" / "parallel-count" / "plan.xml");
  // The whole file must read first; otherwise the refusal below could come from something else in
  // it.
  ASSERT_TRUE(read_xml_plan(whole));
  // The cut falls just before the Planning element. Were that text not found, the whole document
  // would be kept and the comparison below would fail.
  const std::string cut = whole.substr(0, whole.find("    <Planning>"));
  EXPECT_EQ(sketch(read_xml_plan(cut)),
            "error: line 144: invalid XML: the document ends before its root element is closed; "
            "the plan seems to have been cut short");
}

// A chain of `levels` nodes, each a Plan inside the Plans of the one above,
// the deepest with a worker's figures nested three elements below it.
std::string chain_plan(std::size_t levels) {
  // `levels` must be at least 1, as the closing tags of the workers' elements are followed by a
  // Plan's end tag only then.
  std::string out = "<explain><Query>";
  for (std::size_t i = 0; i < levels; ++i) {
    // The outermost Plan stands right under Query; only the ones below it are wrapped in Plans.
    // The closing loop mirrors this by leaving out the last </Plans>.
    if (i > 0) out += "<Plans>";
    out += "<Plan><Node-Type>Result</Node-Type>";
  }
  out += "<Workers><Worker><Worker-Number>0</Worker-Number></Worker></Workers>";
  for (std::size_t i = 0; i < levels; ++i) {
    out += "</Plan>";
    if (i + 1 < levels) out += "</Plans>";
  }
  return out + "</Query></explain>";
}

// Plan levels are bounded as in every other form, not by the elements they take.
TEST(XmlReader, PlanLevelsAreBoundAsInTheOtherForms) {
  struct LevelCase {
    std::size_t levels;
    std::string expected;
  };
  // Each level below the first takes two elements. For 500 levels that is 999, plus explain, Query
  // and three for the worker: 1004 deep, still within 1024. With 501 levels it is 1006, so the
  // refusal comes from the plan limit and not the element limit. At 5000 levels both limits are
  // passed, and the message must still be the one about plan levels.
  const std::vector<LevelCase> cases = {
      {500, "500 nodes"},
      {501, "the plan nests more than 500 levels deep; no EXPLAIN plan is shaped like this"},
      {5000, "the plan nests more than 500 levels deep; no EXPLAIN plan is shaped like this"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    const auto plan = read_xml_plan(chain_plan(c.levels));
    // A count of nodes stands in for the sketch, which would be hundreds of lines long.
    EXPECT_EQ(plan ? fmt::format("{} nodes", plan->nodes.size()) : plan.error().display(),
              c.expected);
  }
}

TEST(XmlReader, KeysOfTags) {
  // Each exception key must survive the way to a tag and back. The tag may hold neither a space
  // nor a slash, and reading an element of that name has to give the original key again, for which
  // turning dashes into spaces would not be enough.
  for (std::string_view key : TAG_EXCEPTION_KEYS) {
    SCOPED_TRACE(key);
    const std::string tag = xml_tag_of_key(key);
    EXPECT_EQ(tag.find_first_of(" /"), std::string::npos);
    auto value = read_xml_value("<r><" + tag + ">1</" + tag + "></r>");
    // The value is read through on the next line, so a failed reading has to stop the test.
    ASSERT_TRUE(value.has_value());
    // The root's own name does not appear in the value; only its child does, with the 1 as a text.
    EXPECT_EQ(value_to_json(*value), "{" + util::json_quote(key) + ":\"1\"}");
  }
  // Letters outside ASCII are kept, while the slash, the space and each parenthesis become a dash
  // of their own, which makes two in a row before ms.
  EXPECT_EQ(xml_tag_of_key("Größe/Zeit (ms)"), "Größe-Zeit--ms-");
}

}  // namespace
}  // namespace trob::parse_structured
