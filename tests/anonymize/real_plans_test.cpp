// Real plans, anonymized with and without names, must still read as the same
// plan: the same tree, the same figures, only the texts changed; and none of
// the literals (or names) that the plan's expressions held may be left in them.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anonymize/anonymize.h"
#include "anonymize/plan_text.h"
#include "clean/plan_input.h"
#include "model/plan.h"
#include "model/plan_json.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::anonymize {
namespace {

namespace fs = std::filesystem;

void blank(std::optional<std::string>& text) {
  if (text) text->clear();
}

void blank(util::OutOfLine<std::string>& text) {
  if (text) text->clear();
}

template <typename Room>
void blank(util::BasicCompactText<Room>& text) {
  if (text) text = "";
}

void blank(std::vector<std::string>& texts) {
  for (auto& text : texts) text.clear();
}

// A pasted plan that the text reader half misreads can hold names and
// literals in its keys too; only their number must stay.
void blank(model::TextMap& map) { map = {{"keys", fmt::format("{}", map.size())}}; }

// The plan with every text emptied (but its presence kept), so that what is
// left is what anonymizing must not change.
model::Plan shape_of(model::Plan plan) {
  for (auto& node : plan.nodes) {
    // Header texts such as "Update on events" name the relation.
    node.raw_type = "";
    if (node.detail.made()) blank(node.detail->rare->label);
    if (node.target) {
      blank(node.target->schema);
      blank(node.target->name);
      blank(node.target->alias);
      blank(node.target->index);
    }
    auto& detail = *node.detail;
    for (auto* text :
         {&detail.filter, &detail.index_cond, &detail.recheck_cond, &detail.rare->join_filter,
          &detail.rare->hash_cond, &detail.rare->merge_cond, &detail.rare->tid_cond,
          &detail.rare->one_time_filter, &detail.rare->cache_key}) {
      blank(*text);
    }
    for (auto* list : {&detail.rare->sort_key, &detail.rare->group_key, &detail.rare->presorted_key,
                       &detail.output}) {
      blank(**list);
    }
    blank(*node.extra);
  }
  for (auto& trigger : plan.triggers) {
    trigger.name.clear();
    blank(trigger.relation);
    blank(trigger.constraint);
  }
  blank(plan.query_text);
  // A setting's value is a quoted literal too, and is replaced where an
  // expression holds the same literal.
  for (auto& [key, value] : plan.settings) value.clear();
  blank(plan.extra);
  return plan;
}

std::vector<std::string> expressions_of(const model::Plan& plan) {
  std::vector<std::string> expressions;
  for (const auto& node : plan.nodes) {
    const auto& detail = *node.detail;
    for (const auto* text :
         {&detail.filter, &detail.index_cond, &detail.recheck_cond, &detail.rare->join_filter,
          &detail.rare->hash_cond, &detail.rare->merge_cond, &detail.rare->tid_cond,
          &detail.rare->one_time_filter, &detail.rare->cache_key}) {
      if (*text) expressions.push_back(**text);
    }
    for (const auto* list : {&detail.rare->sort_key, &detail.rare->group_key,
                             &detail.rare->presorted_key, &detail.output}) {
      expressions.insert(expressions.end(), list->begin(), list->end());
    }
  }
  return expressions;
}

std::set<std::string> literals_of(const model::Plan& plan) {
  std::set<std::string> literals;
  for (const auto& expression : expressions_of(plan)) {
    for (auto& literal : expression_string_literals(expression)) literals.insert(literal);
  }
  return literals;
}

bool is_word(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto decoded = util::decode_utf8(name, pos);
    if (decoded.scalar != U'_' && !util::is_alphanumeric(decoded.scalar)) return false;
    pos += decoded.length;
  }
  return true;
}

// The names of relations, aliases, indexes and schemas the plan's nodes name,
// as the readers took them.
std::set<std::string> target_names(const model::Plan& plan) {
  std::set<std::string> names;
  for (const auto& node : plan.nodes) {
    if (!node.target) continue;
    for (const std::optional<std::string_view> name :
         {node.target->name.view(), node.target->alias.view(), node.target->index.view(),
          node.target->schema.view()}) {
      if (name && is_word(*name)) names.insert(std::string(*name));
    }
  }
  return names;
}

std::set<std::string> names_of(const model::Plan& plan) {
  std::set<std::string> names = target_names(plan);
  for (const auto& expression : expressions_of(plan)) {
    for (auto& name : expression_identifiers(expression)) {
      if (is_word(name)) names.insert(name);
    }
  }
  return names;
}

// Quoted literals read the plainest way there is, independent of the
// anonymizer's own reading: every run between two single quotes, a doubled
// quote standing for one, in each text on its own.
std::set<std::string> quoted_runs(std::string_view text) {
  std::set<std::string> runs;
  std::size_t open = text.find('\'');
  while (open != std::string_view::npos) {
    std::string value;
    std::size_t pos = open + 1;
    bool closed = false;
    while (pos < text.size()) {
      if (text[pos] == '\'') {
        if (pos + 1 < text.size() && text[pos + 1] == '\'') {
          value += '\'';
          pos += 2;
          continue;
        }
        closed = true;
        break;
      }
      value += text[pos++];
    }
    if (!closed) break;
    runs.insert(std::move(value));
    open = text.find('\'', pos + 1);
  }
  return runs;
}

// Every text of the plan that holds what the user wrote: its expressions, the
// texts the readers kept aside and the query text.
std::vector<std::string> user_texts(const model::Plan& plan) {
  std::vector<std::string> texts = expressions_of(plan);
  for (const auto& node : plan.nodes) {
    for (const auto& [key, value] : node.extra) texts.push_back(value);
  }
  for (const auto& [key, value] : plan.extra) texts.push_back(value);
  if (plan.query_text) texts.push_back(*plan.query_text);
  return texts;
}

// The literals of the original that are still in the rewritten plan, in its
// fields or anywhere in its text. An empty literal says nothing, and one that
// already read like a placeholder may stay one.
// How a quoted literal stands in a text of some form: as it is, or, in a
// single-quoted YAML scalar, with its quotes doubled.
using RawForm = std::string (*)(std::string_view quoted);
std::string as_it_is(std::string_view quoted) { return std::string(quoted); }
std::string in_single_quoted_yaml(std::string_view quoted) {
  std::string out;
  for (const char c : quoted) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

std::string surviving_literals(const model::Plan& original, const model::Plan& reread,
                               std::string_view rewritten, RawForm raw_form = as_it_is) {
  std::set<std::string> before;
  for (const auto& text : user_texts(original)) {
    for (const auto& run : quoted_runs(text)) {
      const bool placeholder = run.starts_with("value") && run.size() > 5 &&
                               run.find_first_not_of("0123456789", 5) == std::string::npos;
      if (!run.empty() && !placeholder) before.insert(run);
    }
  }
  std::set<std::string> after;
  for (const auto& text : user_texts(reread)) {
    for (const auto& run : quoted_runs(text)) after.insert(run);
  }
  std::vector<std::string> left;
  for (const auto& value : before) {
    std::string quoted = "'";
    for (const char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    if (after.contains(value) || rewritten.find(raw_form(quoted)) != std::string_view::npos) {
      left.push_back(value);
    }
  }
  return fmt::format("{}", fmt::join(left, ", "));
}

std::string common(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return fmt::format("{}", fmt::join(both, ", "));
}

void expect_same_plan_after_anonymizing(const std::string& text, RawForm raw_form = as_it_is) {
  const auto original = clean::parse_plan_input(text, clean::InputFormat::auto_);
  if (!original) {
    // Not the anonymizer's to read: it must refuse it the same way.
    const auto refused = anonymize_plan_text(text, clean::InputFormat::auto_, WithIdentifiers::no);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), original.error().display());
    return;
  }
  const std::string expected_shape = model::plan_to_json(shape_of(*original));
  for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
    SCOPED_TRACE(identifiers == WithIdentifiers::yes ? "with names" : "values only");
    const auto anonymized = anonymize_plan_text(text, clean::InputFormat::auto_, identifiers);
    ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
    const auto reread = clean::parse_plan_input(anonymized->text, clean::InputFormat::auto_);
    ASSERT_TRUE(reread.has_value()) << reread.error().display();
    EXPECT_EQ(model::plan_to_json(shape_of(*reread)), expected_shape);
    EXPECT_EQ(common(literals_of(*original), literals_of(*reread)), "");
    EXPECT_EQ(surviving_literals(*original, *reread, anonymized->text, raw_form), "");
    if (identifiers == WithIdentifiers::yes) {
      EXPECT_EQ(common(names_of(*original), names_of(*reread)), "");
      EXPECT_EQ(common(target_names(*original), target_names(*reread)), "");
    } else {
      EXPECT_EQ(anonymized->identifier_count, 0u);
    }
  }
}

void expect_same_plan_after_anonymizing(const fs::path& path) {
  SCOPED_TRACE(path.string());
  expect_same_plan_after_anonymizing(testing::read_file(path));
}

TEST(RealPlans, CapturedFixtures) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(testing::fixtures_dir() / "pg15")) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() &&
        (name.starts_with("plan.") || entry.path().parent_path().filename() == "pasted")) {
      paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) expect_same_plan_after_anonymizing(path);
}

// A JSON document as a tool that writes only ASCII gives it back: every
// other character, and the apostrophe, as a \u escape.
std::string json_ascii_escaped(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = util::decode_utf8(text, pos);
    if (decoded.scalar >= 0x80 || decoded.scalar == U'\'') {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded.scalar));
    } else {
      out += text[pos];
    }
    pos += decoded.length;
  }
  return out;
}

// An XML document with character references for the apostrophe and every
// non-ASCII character, as other XML writers give it back.
std::string xml_references(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = util::decode_utf8(text, pos);
    if (decoded.scalar >= 0x80 || decoded.scalar == U'\'') {
      out += fmt::format("&#{};", static_cast<std::uint32_t>(decoded.scalar));
    } else {
      out += text[pos];
    }
    pos += decoded.length;
  }
  return out;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The distinct placeholders of one kind the text holds ("value" gives 'value3'
// as value3).
std::set<std::string> placeholders_in(std::string_view text, std::string_view prefix) {
  std::set<std::string> found;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const bool alone = (at == 0 || !is_word_byte(text[at - 1])) &&
                       (end == text.size() || !is_word_byte(text[end]));
    if (end > at + prefix.size() && alone) found.emplace(text.substr(at, end - at));
  }
  return found;
}

// Whether the name stands somewhere in the text as a word of its own (a name
// inside a longer word is another name).
bool stands_alone(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || !is_word_byte(text[at - 1])) &&
        (end == text.size() || !is_word_byte(text[end]))) {
      return true;
    }
  }
  return false;
}

struct SecretCase {
  std::string plan;  // under the fixtures' literals folder
  // Texts the query put in its constants, as the SQL wrote them.
  std::vector<std::string> values;
  // Names that must go when names are replaced too.
  std::vector<std::string> names;
};

// The captured plans of queries written for this test: every constant the
// query holds is known from its SQL, not from reading the plan, and none of
// them may be left in any form of the plan, however the form escapes it.
TEST(RealPlans, NoCapturedConstantSurvives) {
  const std::vector<SecretCase> cases = {
      {"not-in-subplan", {"topsecret1"}, {"people", "ssn", "blocked"}},
      {"or-exists-subplan", {"O'Brien", "O''Brien", "ssn-hidden"}, {"surname", "blocked"}},
      {"correlated-subplan", {"note 17", "secret-suffix", "team secret"}, {"teams", "label"}},
      {"point-order-by", {"52.52", "13.405"}, {"location", "people_location_idx"}},
      {"function-call", {"secret-client", "(private)"}, {"part"}},
      {"table-function", {"Mrs Hidden", "/people/person"}, {}},
      {"sort-nulls-using", {"marker-secret"}, {"surname", "note"}},
      {"on-conflict", {"frozen label secret"}, {"teams_pkey", "teams"}},
      {"deferred-constraint", {"Nakamura"}, {"memberships_team_id_fkey", "memberships"}},
      {"hashed-grouping-sets", {"group-secret"}, {"surname", "team"}},
      {"newline-literal", {"line1", "line2", "tab"}, {"note"}},
      {"non-ascii-literal", {"Müller", "Dvořák", "Brien"}, {"surname"}},
      // Server logs: two auto_explain entries, statements logged around
      // them (one sets a password) and a failed statement.
      {"pasted/several-entries-text.log",
       {"Hunter2-very-secret", "ssn-4242", "first-plan-secret", "second-plan-secret", "Brien",
        "error-secret"},
       {"people", "surname", "ssn", "note", "nosuchcolumn"}},
      {"pasted/several-entries-json.log",
       {"Hunter2-very-secret", "ssn-4242", "first-plan-secret", "second-plan-secret", "Brien",
        "error-secret"},
       {"people", "surname", "ssn", "note", "nosuchcolumn"}},
  };
  for (const auto& c : cases) {
    const bool log = c.plan.ends_with(".log");
    const std::vector<std::string> forms =
        log ? std::vector<std::string>{"log"}
            : std::vector<std::string>{"txt", "json",       "yaml",
                                       "xml", "json-ascii", "xml-references"};
    for (const std::string& form : forms) {
      SCOPED_TRACE(c.plan + " " + form);
      const std::string file = log                        ? ""
                               : form.starts_with("json") ? "plan.json"
                               : form.starts_with("xml")  ? "plan.xml"
                                                          : "plan." + form;
      const fs::path dir = testing::fixtures_dir() / "pg15/literals" / c.plan;
      std::string text = testing::read_file(log ? dir : dir / file);
      if (form == "json-ascii") text = json_ascii_escaped(text);
      if (form == "xml-references") text = xml_references(text);
      for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
        const auto anonymized = anonymize_plan_text(text, clean::InputFormat::auto_, identifiers);
        ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
        const std::string& out = anonymized->text;
        std::vector<std::string> left;
        for (const auto& value : c.values) {
          for (const auto& spelling : {value, json_ascii_escaped(value), xml_references(value)}) {
            if (out.find(spelling) != std::string::npos) left.push_back(spelling);
          }
        }
        if (identifiers == WithIdentifiers::yes) {
          for (const auto& name : c.names) {
            if (stands_alone(out, name)) left.push_back(name);
          }
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(left, ", ")), "") << out;
        // The counts say what the text now holds.
        EXPECT_EQ(anonymized->value_count, placeholders_in(out, "value").size());
        if (identifiers == WithIdentifiers::yes) {
          EXPECT_EQ(anonymized->identifier_count, placeholders_in(out, "ident").size());
        }
      }
    }
  }
}

// A YAML document written again by libyaml's own emitter, every string
// scalar in `style` and lines wrapped at 40 columns, as YAML writers other
// than the server's give a plan back. Keys stay plain; a string that would
// read as another kind when plain (a number, a boolean) stays quoted.
std::string yaml_restyled(std::string_view text, yaml_scalar_style_t style) {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::string out;
  yaml_emitter_set_output(
      &emitter,
      [](void* data, unsigned char* buffer, std::size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
      },
      &out);
  yaml_emitter_set_width(&emitter, 40);
  yaml_emitter_set_unicode(&emitter, 1);
  // Of each open container: whether it is a mapping, and whether its next
  // node is a key.
  struct Open {
    bool mapping = false;
    bool key_next = false;
  };
  std::vector<Open> open;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ADD_FAILURE() << "the fixture is no YAML";
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    bool key = false;
    if (event.type == YAML_SCALAR_EVENT || event.type == YAML_MAPPING_START_EVENT ||
        event.type == YAML_SEQUENCE_START_EVENT) {
      if (!open.empty() && open.back().mapping) {
        key = open.back().key_next;
        open.back().key_next = !open.back().key_next;
      }
    }
    if (event.type == YAML_MAPPING_START_EVENT) open.push_back({true, true});
    if (event.type == YAML_SEQUENCE_START_EVENT) open.push_back({false, false});
    if (event.type == YAML_MAPPING_END_EVENT || event.type == YAML_SEQUENCE_END_EVENT) {
      open.pop_back();
    }
    if (event.type == YAML_SCALAR_EVENT && !key &&
        event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
      const std::string value(reinterpret_cast<const char*>(event.data.scalar.value),
                              event.data.scalar.length);
      const bool reads_as_other = value.empty() || value == "true" || value == "false" ||
                                  value == "null" || value == "~" ||
                                  value.find_first_not_of("0123456789.-+e") == std::string::npos;
      if (style != YAML_PLAIN_SCALAR_STYLE || !reads_as_other) {
        event.data.scalar.style = style;
        event.data.scalar.plain_implicit = style == YAML_PLAIN_SCALAR_STYLE ? 1 : 0;
        event.data.scalar.quoted_implicit = 1;
      }
    }
    if (yaml_emitter_emit(&emitter, &event) == 0) {
      ADD_FAILURE() << "libyaml did not write the document: " << emitter.problem;
      break;
    }
  }
  yaml_parser_delete(&parser);
  yaml_emitter_delete(&emitter);
  return out;
}

// The captured files of one name, in order.
std::vector<fs::path> captured_files(std::string_view name) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(testing::fixtures_dir() / "pg15")) {
    if (entry.is_regular_file() && entry.path().filename() == name) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Every captured YAML plan in every scalar style YAML has, wrapped: each
// must be anonymized as the server's own YAML is.
TEST(RealPlans, YamlInEveryScalarStyle) {
  const std::vector<fs::path> paths = captured_files("plan.yaml");
  ASSERT_FALSE(paths.empty());
  const std::vector<std::pair<std::string, yaml_scalar_style_t>> styles = {
      {"plain", YAML_PLAIN_SCALAR_STYLE},
      {"single-quoted", YAML_SINGLE_QUOTED_SCALAR_STYLE},
      {"double-quoted", YAML_DOUBLE_QUOTED_SCALAR_STYLE},
      {"literal", YAML_LITERAL_SCALAR_STYLE},
      {"folded", YAML_FOLDED_SCALAR_STYLE}};
  for (const auto& path : paths) {
    const std::string text = testing::read_file(path);
    for (const auto& [name, style] : styles) {
      SCOPED_TRACE(path.string() + " " + name);
      const std::string restyled = yaml_restyled(text, style);
      // The restyled document is the same plan.
      const auto original = clean::parse_plan_input(text, clean::InputFormat::auto_);
      const auto again = clean::parse_plan_input(restyled, clean::InputFormat::auto_);
      ASSERT_TRUE(original.has_value());
      ASSERT_TRUE(again.has_value()) << again.error().display() << "\n" << restyled;
      expect_same_plan_after_anonymizing(
          restyled, style == YAML_SINGLE_QUOTED_SCALAR_STYLE ? in_single_quoted_yaml : as_it_is);
    }
  }
}

// Secrets a paste holds around the plan, none of which the plan explains:
// found by their known text, not by any reading of the anonymizer's.
constexpr std::array<std::string_view, 7> AROUND_SECRETS = {
    "prose-secret-1", "prompt-secret-2",     "comment-secret-3", "detail-secret-4",
    "prose-secret-5", "json-entry-secret-6", "secret-7"};

// The lines of a log entry that auto_explain wrote in JSON for the plan
// of that document, with a query text whose comment and escaped literal are
// secrets.
std::string json_log_entry(std::string_view document) {
  std::string entry(document.substr(document.find('{')));
  entry.erase(entry.rfind('}') + 1);
  entry.insert(1,
               "\n  \"Query Text\": \"select 1 /* json-entry-secret-6 */ where a = "
               "E'escaped\\\\\\\\-secret-7'\",");
  std::string logged = "2026-12-17 10:00:02.000 UTC [4242] LOG:  duration: 1.000 ms  plan:\n";
  for (const std::string_view line : util::split_lines(entry)) {
    logged += '\t';
    logged += line;
    logged += '\n';
  }
  return logged;
}

// A text plan as a user pastes it: a note and the psql prompt that echoed
// the statement above it, or inside a server log entry whose query text
// holds a comment, followed by an error and its detail, and by an entry of
// the same plan logged in JSON; and a note below.
std::vector<std::pair<std::string, std::string>> pasted_around(std::string_view plan,
                                                               std::string_view json) {
  std::string logged =
      "2026-12-17 10:00:00.000 UTC [4242] LOG:  duration: 1.000 ms  plan:\n"
      "\tQuery Text: select 1 /* comment-secret-3 */\n";
  for (const std::string_view line : util::split_lines(plan)) {
    logged += '\t';
    logged += line;
    logged += '\n';
  }
  logged +=
      "2026-12-17 10:00:01.000 UTC [4242] ERROR:  duplicate key value violates unique constraint "
      "\"people_email_key\"\n"
      "2026-12-17 10:00:01.000 UTC [4242] DETAIL:  Key (email)=(detail-secret-4) already "
      "exists.\n";
  logged += json_log_entry(json);
  return {
      {"prose and a prompt above, prose below",
       "The plan for customer 'prose-secret-1' as it came:\n"
       "shop=# EXPLAIN SELECT * FROM people WHERE email = 'prompt-secret-2';\n" +
           std::string(plan) + "All of this was for prose-secret-5 again\n"},
      {"in a server log", logged},
  };
}

TEST(RealPlans, LinesAroundAPlanGiveNothingAway) {
  const std::vector<fs::path> paths = captured_files("plan.txt");
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) {
    // Every capture holds the plan in each form.
    const fs::path json = path.parent_path() / "plan.json";
    for (const auto& [name, text] :
         pasted_around(testing::read_file(path), testing::read_file(json))) {
      SCOPED_TRACE(path.string() + " " + name);
      expect_same_plan_after_anonymizing(text);
      for (const auto identifiers : {WithIdentifiers::no, WithIdentifiers::yes}) {
        const auto anonymized = anonymize_plan_text(text, clean::InputFormat::auto_, identifiers);
        ASSERT_TRUE(anonymized.has_value()) << anonymized.error();
        for (const std::string_view secret : AROUND_SECRETS) {
          EXPECT_EQ(anonymized->text.find(secret), std::string::npos) << secret << " left in\n"
                                                                      << anonymized->text;
        }
      }
    }
  }
}

TEST(RealPlans, Corpus) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus in this checkout";
  for (const auto& entry : testing::corpus_manifest()) {
    expect_same_plan_after_anonymizing(*dir / entry.path);
  }
}

}  // namespace
}  // namespace trob::anonymize
