#include "pgquery/json_tree.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <pg_query.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pgquery/nodes.h"
#include "pgquery/parse.h"
#include "pgquery/scan.h"
#include "support/test_support.h"

namespace trob::pgquery {
namespace {

// The tree of the library's binary form, read by protobuf's generated
// decoder: what every other reading must give.
bool read_binary_tree(const std::string& sql, pg_query::ParseResult& tree) {
  PgQueryProtobufParseResult binary = pg_query_parse_protobuf(sql.c_str());
  bool read = binary.error == nullptr && binary.parse_tree.len <= INT_MAX;
  if (read) {
    google::protobuf::io::CodedInputStream stream(
        reinterpret_cast<const std::uint8_t*>(binary.parse_tree.data),
        static_cast<int>(binary.parse_tree.len));
    stream.SetRecursionLimit(100000);
    read = tree.ParseFromCodedStream(&stream);
  }
  pg_query_free_protobuf_parse_result(binary);
  return read;
}

void expect_equal(const pg_query::ParseResult& expected, const pg_query::ParseResult& read) {
  // Equal trees serialize alike; the differencer, slow on large trees, says
  // where two differ.
  if (expected.SerializeAsString() == read.SerializeAsString()) return;
  std::string difference;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&difference);
  EXPECT_TRUE(differencer.Compare(expected, read)) << difference;
}

// A text's JSON form, read by read_json_tree, against its binary form. Where
// the JSON form leaves an Integer's value out (zero and negative values
// alike), the reader must refuse it, for the binary form to be read instead.
void expect_same_tree(const std::string& sql, const std::string& name) {
  SCOPED_TRACE(name);
  google::protobuf::Arena arena;
  auto* expected = google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(&arena);
  const bool parses = read_binary_tree(sql, *expected);
  PgQueryParseResult json = pg_query_parse(sql.c_str());
  EXPECT_EQ(parses, json.error == nullptr);
  if (parses && json.error == nullptr) {
    const std::string form = json.parse_tree;
    auto* read = google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(&arena);
    if (read_json_tree(json.parse_tree, *read)) {
      expect_equal(*expected, *read);
    } else {
      EXPECT_NE(form.find("{}"), std::string::npos) << "refused a tree without an empty Integer";
    }
  }
  pg_query_free_parse_result(json);
}

TEST(ReadJsonTree, GivesTheTreeTheBinaryFormGives) {
  // Every kind of value the tree holds: constants of each type, enums at
  // their first value and beyond, empty messages, lists of lists, deep
  // nesting, escapes and text beyond ASCII.
  const std::vector<std::string> texts = {
      "select 1, -2, 2147483648, 1.5e10, -0.5, 'a''b\\n', E'tab\\there', B'1010', X'1F', "
      "true, false, null, $1, 'é€𝄞'",
      "select a from t where b = any('{1,2}'::int[]) and c is not null order by a desc nulls "
      "last, b using < limit 10 offset 5",
      "insert into t (a, b) values (1, 'x'), (2, default) on conflict (a) do update set b = "
      "excluded.b returning *",
      "with recursive r(n) as (select 1 union all select n + 1 from r where n < 9) select "
      "count(*) filter (where n > 2) over (partition by n rows between 1 preceding and current "
      "row) from r",
      "create table s.t (id bigint generated always as identity primary key, note text "
      "collate \"C\" default 'x' check (note <> ''), at timestamptz not null) partition by "
      "range (at)",
      "create function f(a int) returns int language sql begin atomic select a + 1; end",
      "alter table only t add constraint c foreign key (a) references u (b) on delete cascade "
      "deferrable initially deferred",
      "create unique index concurrently if not exists i on t using btree (lower(a) "
      "text_pattern_ops desc, (b + 1)) include (c) where d > 0",
      "select \"Mixed Case\", u&'\\0041', $$dollar$$, $q$x$q$, 1::numeric(10,2), "
      "interval '1 day', array[[1,2],[3,4]], row(1, 2), x between 1 and 2, y ilike 'a%'",
      "update t set (a, b) = (select 1, 2) where current of c; delete from t using u where t.a "
      "= u.a; set search_path = a, b; reset all; begin; commit",
      "select " + std::string(1000, '(') + "1" + std::string(1000, ')'),
      "-- only a comment",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) expect_same_tree(texts[i], texts[i]);
}

TEST(ReadJsonTree, GivesTheTreeOfEverySqlFileOfTheTests) {
  std::vector<std::filesystem::path> folders = {trob::testing::fixtures_dir()};
  if (const auto corpus = trob::testing::corpus_dir()) folders.push_back(*corpus);
  std::size_t read = 0;
  for (const auto& folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".sql") continue;
      const std::string sql = trob::testing::read_file(entry.path());
      if (sql.find('\0') != std::string::npos) continue;
      expect_same_tree(sql, entry.path().string());
      ++read;
    }
  }
  EXPECT_GT(read, 50u);
}

TEST(ParseQuery, ALongTextParsedInPartsGivesTheTreeOfOneParse) {
  // Parts of 256 KiB: some with an Integer the JSON form leaves out, whose
  // binary form is read with its positions moved on; and a function whose
  // body holds the first ';' past the first part's end, so that the part cut
  // there does not parse and the whole text is parsed at once.
  constexpr std::size_t part = std::size_t{256} << 10;
  const std::string function = "create function f() returns int begin atomic select 1; end;\n";
  for (const bool with_body : {false, true}) {
    SCOPED_TRACE(with_body);
    std::string sql;
    bool placed = false;
    for (int i = 0; sql.size() < part * 3 / 2; ++i) {
      if (with_body && !placed && sql.size() + function.find(';') >= part) {
        sql += function;
        placed = true;
      }
      sql += fmt::format("select a, '{}' from t where a = {} and b = any('{{1}}'::int[]);\n", i,
                         i % 1000 == 999 ? "-1" : std::to_string(i));
      if (i % 700 == 1) sql += "with w as (select 1) select * from w;";
    }
    google::protobuf::Arena arena;
    auto* expected = google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(&arena);
    ASSERT_TRUE(read_binary_tree(sql, *expected));
    const auto parsed = parse_query(sql, scan_tokens(sql));
    ASSERT_TRUE(parsed);
    expect_equal(*expected, parsed->result());
  }
}

TEST(ReadJsonTree, RefusesWhatTheFormDoesNotHold) {
  const std::vector<std::string> refused = {
      "",
      "[]",
      "{\"stmts\": null}",
      "{\"no_such_field\": 1}",
      "{\"version\": \"150001\"}",
      "{\"version\": 1.5}",
      "{\"version\": 99999999999}",
      "{\"stmts\": {\"stmt_len\": 1}}",
      "{\"stmts\": [[]]}",
      "{\"stmts\": [{\"stmt\": {\"SelectStmt\": {\"op\": \"NO_SUCH_OP\"}}}]}",
      "{\"version\": 1} {\"version\": 1}",
      "{\"version\": 1",
  };
  for (std::string json : refused) {
    SCOPED_TRACE(json);
    pg_query::ParseResult result;
    EXPECT_FALSE(read_json_tree(json.data(), result));
  }
}

}  // namespace
}  // namespace trob::pgquery
