#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "snapshot/connect/connect.h"

namespace trob::snapshot_connect {
namespace {

std::string render(const std::expected<ParsedConnectionString, SnapshotError>& parsed) {
  if (!parsed) {
    return "error: " + parsed.error().display();
  }
  std::string out;
  for (const auto& [name, value] : parsed->client) {
    out += fmt::format("{}client: {}={}", out.empty() ? "" : "\n", name, value);
  }
  for (const auto& [name, value] : parsed->taken) {
    out += fmt::format("{}taken: {}={}", out.empty() ? "" : "\n", name, value);
  }
  return out;
}

// The client's parser decides what the words are (in its own order of
// keywords); the TLS parameters are taken out of what it read. Its messages
// are the ones psql gives for the same strings.
TEST(ParseConnectionString, TakesTheTlsParametersOutOfWhatTheClientRead) {
  struct Case {
    std::string dsn;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"postgresql://h/db?sslmode=verify-full&sslrootcert=%2Fetc%2Fca.pem&application_name=x",
       "client: dbname=db\nclient: host=h\nclient: application_name=x\n"
       "taken: sslmode=verify-full\ntaken: sslrootcert=/etc/ca.pem"},
      {"postgres://u:p@h:5433/db",
       "client: user=u\nclient: password=p\nclient: dbname=db\nclient: host=h\nclient: port=5433"},
      {"postgresql://h/db?ssl%6Dode=disable&sslkey=a%20b",
       "client: dbname=db\nclient: host=h\ntaken: sslmode=disable\ntaken: sslkey=a b"},
      {"host=h dbname=d sslmode = 'verify-ca' user=u",
       "client: user=u\nclient: dbname=d\nclient: host=h\ntaken: sslmode=verify-ca"},
      {"application_name='it\\'s mine' sslkey='/k/my key.pem'",
       "client: application_name=it's mine\ntaken: sslkey=/k/my key.pem"},
      {"  host=h\tsslcert=/c\\ d.pem sslmode=require sslmode=disable",
       "client: host=h\ntaken: sslmode=disable\ntaken: sslcert=/c d.pem"},
      // Only ASCII white space separates words.
      {"dbname=a\u00A0port=1", "client: dbname=a\u00A0port=1"},
      {"dbname=a\u2003sslmode=disable", "client: dbname=a\u2003sslmode=disable"},
      {"", ""},
      {"host=h sslmode",
       "error: could not read the connection string: missing \"=\" after \"sslmode\" in "
       "connection info string"},
      {"host=h options='-c x=1",
       "error: could not read the connection string: unterminated quoted string in connection "
       "info string"},
      {"host=h\u00A0sslmode=disable", "client: host=h\u00A0sslmode=disable"},
      {"host=h bogus=1",
       "error: could not read the connection string: invalid connection option \"bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(render(parse_connection_string(c.dsn)), c.expected);
  }
}

TEST(PercentDecode, DecodesBytesAndLeavesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%2Fetc%2fca.pem", "/etc/ca.pem"},
      {"a+b", "a b"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9t%C3%A9", "été"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82%28%F0%9F%98", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%é", "%é"},
  };
  for (const auto& [component, decoded] : cases) {
    SCOPED_TRACE(component);
    EXPECT_EQ(percent_decode(component), decoded);
  }
}

TEST(TlsPolicy, ReadsTheSslModeWords) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "prefer"},
      {"disable", "disable"},
      {"allow", "prefer"},
      {"prefer", "prefer"},
      {"require", "require"},
      {"verify-ca", "verify-ca"},
      {"verify-full", "verify-full"},
      {"Require",
       "could not read the connection string: sslmode \"Require\" is not one of disable, allow, "
       "prefer, require, verify-ca, verify-full"},
      {"",
       "could not read the connection string: sslmode \"\" is not one of disable, allow, prefer, "
       "require, verify-ca, verify-full"},
      {"a\"b\\c\n\x01",
       "could not read the connection string: sslmode \"a\\\"b\\\\c\\n\\u{1}\" is not one of "
       "disable, allow, prefer, require, verify-ca, verify-full"},
  };
  const std::vector<std::string> words = {"disable", "prefer", "require", "verify-ca",
                                          "verify-full"};
  for (const auto& [sslmode, expected] : cases) {
    SCOPED_TRACE(sslmode.value_or("(none)"));
    auto policy = tls_policy(sslmode);
    EXPECT_EQ(policy ? words[static_cast<std::size_t>(*policy)] : policy.error().display(),
              expected);
  }
}

TEST(ConnectionParameter, PrefersTheStringThenTheEnvironment) {
  const TakenParameters taken = {{"sslmode", ""}, {"sslcert", "/a"}, {"sslcert", "/b"}};
  setenv("TROB_TEST_SSLMODE", "require", 1);
  setenv("TROB_TEST_SSLKEY", "", 1);
  setenv("TROB_TEST_SSLROOTCERT", "/r\xff", 1);
  setenv("TROB_TEST_SSLCERT", "/env", 1);
  struct Case {
    std::string name;
    const char* variable;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sslmode", "TROB_TEST_SSLMODE", ""},
      {"sslcert", "TROB_TEST_SSLCERT", "/a"},
      {"sslkey", "TROB_TEST_SSLKEY", std::nullopt},
      {"sslrootcert", "TROB_TEST_SSLROOTCERT", std::nullopt},
      {"sslrootcert", "TROB_TEST_SSLCERT", "/env"},
      {"sslrootcert", "TROB_TEST_UNSET", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.variable);
    EXPECT_EQ(connection_parameter(taken, c.name, c.variable), c.expected);
  }
}

TEST(ConnectForSnapshot, RefusesABadConnectionStringBeforeConnecting) {
  struct Case {
    std::string dsn;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"host=h =x", "could not read the connection string: invalid connection option \"\""},
      {"host=h sslmode=Verify-Full",
       "could not read the connection string: sslmode \"Verify-Full\" is not one of disable, "
       "allow, prefer, require, verify-ca, verify-full"},
      {"host=h bogus=1 password=sekrit",
       "could not read the connection string: invalid connection option \"bogus\""},
      {"postgresql://trob:sekrit@[::1/db",
       "could not read the connection string: end of string reached when looking for matching "
       "\"]\" in IPv6 host address in URI: \"postgresql://trob:********@[::1/db\""},
      {"postgresql://trob:se?krit@[::1/db",
       "could not read the connection string: end of string reached when looking for matching "
       "\"]\" in IPv6 host address in URI: \"postgresql://trob:********@[::1/db\""},
      {"postgresql://trob:se%zzkrit@h/db",
       "could not read the connection string: invalid percent-encoded token: \"********\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto connection = connect_for_snapshot(c.dsn);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, SnapshotError::Kind::ConnectionString);
    EXPECT_EQ(connection.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace trob::snapshot_connect

namespace trob::snapshot_connect {
namespace {

TEST(ClientMessage, MasksASecretWhereItStandsAsAValue) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"letters of a word stay",
       "connection to server failed: Connection refused\n",
       {"o"},
       "connection to server failed: Connection refused"},
      {"an echoed URL",
       "bad address in URI: \"postgresql://u:o@[::1/db\"",
       {"o"},
       "bad address in URI: \"postgresql://u:********@[::1/db\""},
      {"an echoed word",
       "near password=hunter2 host=h",
       {"hunter2"},
       "near password=******** host=h"},
      {"an echoed quoted word",
       "near password='p w' x",
       {"'p w'", "p w"},
       "near password=******** x"},
      {"a quoted token",
       "invalid percent-encoded token: \"s%zz\"",
       {"s%zz"},
       "invalid percent-encoded token: \"********\""},
      {"every occurrence", "a=pw b=pw&c:pw@", {"pw"}, "a=******** b=********&c:********@"},
      {"a longer value that contains it", "password=pwx", {"pw"}, "password=pwx"},
      {"a line feed that a name brought is written out",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"x\n[LOW] "
       "forged\n  fix: run curl\" does not exist\n",
       {},
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database "
       "\"x\\x0a[LOW] forged\\x0a  fix: run curl\" does not exist"},
      {"the lines of the client and the server stay",
       "connection to server at \"h\" (::1), port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"h\" (127.0.0.1), port 1 failed: FATAL:  no\n"
       "DETAIL:  d\nHINT:  h\n",
       {},
       "connection to server at \"h\" (::1), port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"h\" (127.0.0.1), port 1 failed: FATAL:  no\n"
       "DETAIL:  d\nHINT:  h"},
      {"a statement's line and the caret under it",
       "ERROR:  syntax error at or near \"y\"\nLINE 1: select x y\n                 ^\n",
       {},
       "ERROR:  syntax error at or near \"y\"\nLINE 1: select x y\n                 ^"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client_message(c.message, c.secrets), c.expected);
  }
}

// The client's own messages for strings it refuses or cannot connect with;
// none needs a server.
TEST(ConnectForSnapshot, ShowsNoPasswordInTheClientsMessages) {
  struct Case {
    std::string dsn;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:o@[::1/db",
       "could not read the connection string: end of string reached when looking for matching "
       "\"]\" in IPv6 host address in URI: \"postgresql://u:********@[::1/db\""},
      {"postgresql://u@127.0.0.1:1/db?sslpassword=s%zz",
       "could not read the connection string: invalid percent-encoded token: \"********\""},
      {"host=127.0.0.1 port=1 user=u password=o sslmode=disable",
       "could not connect: connection to server at \"127.0.0.1\", port 1 failed: Connection "
       "refused\n\tIs the server running on that host and accepting TCP/IP connections?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto result = connect_for_snapshot(c.dsn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.expected);
  }
}

}  // namespace
}  // namespace trob::snapshot_connect
