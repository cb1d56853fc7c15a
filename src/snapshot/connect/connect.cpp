#include "snapshot/connect/connect.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "snapshot/collector.h"
#include "snapshot/connect/client_library.h"
#include "snapshot/connect/password_prompt.h"
#include "snapshot/connect/tls_files.h"
#include "util/text.h"

namespace trob::snapshot_connect {

namespace {

// A path that can never exist (nothing lives below a device file). Handing it
// to the client in place of a file it would otherwise look for in the home
// directory keeps it from reading that file.
constexpr const char* NO_FILE = "/dev/null/none";

// The array parameter's type, text[], and the column's, text.
constexpr Oid TEXT_ARRAY_OID = 1009;
constexpr Oid TEXT_OID = 25;

// The client library. Every path that gets here has a connection, and so
// passed connect_for_snapshot, which loads it first.
const ClientLibrary& pq() { return **client_library(); }

struct ResultDeleter {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Keywords and values for the client, later entries overriding earlier ones.
class Parameters {
 public:
  void set(std::string keyword, std::string value) {
    keywords_.push_back(std::move(keyword));
    values_.push_back(std::move(value));
  }
  // Whether the string set the keyword to something the client will use; the
  // client treats an empty value as unset.
  bool has(std::string_view keyword) const {
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      if (keywords_[i] == keyword && !values_[i].empty()) {
        return true;
      }
    }
    return false;
  }
  std::string value(std::string_view keyword) const {
    std::string found;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      if (keywords_[i] == keyword) found = values_[i];
    }
    return found;
  }
  void set_default(std::string keyword, std::string value) {
    if (!has(keyword)) {
      set(std::move(keyword), std::move(value));
    }
  }
  PGconn* connect() const {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
      keywords.push_back(keywords_[i].c_str());
      values.push_back(values_[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    return pq().PQconnectdbParams(keywords.data(), values.data(), 0);
  }

 private:
  std::vector<std::string> keywords_;
  std::vector<std::string> values_;
};

// The client fills every parameter the string leaves out from a PG*
// variable, and looks for service files where PGSERVICEFILE and PGSYSCONFDIR
// say. None of that may decide where or as whom we connect.
void clear_client_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("PG")) {
      names.emplace_back(text.substr(0, text.find('=')));
    }
  }
  for (const std::string& name : names) {
    unsetenv(name.c_str());
  }
  setenv("PGSERVICEFILE", NO_FILE, 1);
  setenv("PGSYSCONFDIR", NO_FILE, 1);
}

std::optional<std::string> home_root_certificates() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  std::filesystem::path path = std::filesystem::path(home) / ".postgresql/root.crt";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return std::nullopt;
  }
  return path.string();
}

std::string_view client_sslmode(TlsPolicy policy) {
  switch (policy) {
    case TlsPolicy::Disable:
      return "disable";
    case TlsPolicy::Prefer:
      return "prefer";
    case TlsPolicy::Require:
      return "require";
    case TlsPolicy::VerifyCa:
      return "verify-ca";
    case TlsPolicy::VerifyFull:
      return "verify-full";
  }
  return "require";
}

// The relations as a text[] literal, every element quoted so that no name
// can be read as NULL or split in two.
std::string text_array_literal(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

bool value_boundary_before(std::string_view text, std::size_t at) {
  return at > 0 && std::string_view("=:'\"").find(text[at - 1]) != std::string_view::npos;
}

bool value_boundary_after(std::string_view text, std::size_t end) {
  return end == text.size() ||
         std::string_view(" \t\r\n'\"@&/?;,").find(text[end]) != std::string_view::npos;
}

}  // namespace

namespace {

// Whether a line of a client's message starts as the client or the server
// starts one of its own: another host tried, a hint indented by a tab, a
// field of an error, a quoted line of the statement and the caret under it.
bool starts_client_line(std::string_view line) {
  constexpr std::array<std::string_view, 8> STARTS = {"\t",         "connection to server ",
                                                      "DETAIL:  ",  "HINT:  ",
                                                      "CONTEXT:  ", "QUERY:  ",
                                                      "LINE ",      "LOCATION:  "};
  for (const std::string_view start : STARTS) {
    if (line.starts_with(start)) return true;
  }
  const std::size_t caret = line.find_first_not_of(' ');
  return caret != std::string_view::npos && line[caret] == '^';
}

// The message with a line feed written as "\x0a" where it does not start
// such a line: one the server's text brought (a database name that holds
// line feeds), which would print lines that read as the program's own.
std::string lines_of_client_only(std::string text) {
  for (std::size_t feed = text.find('\n'); feed != std::string::npos;
       feed = text.find('\n', feed + 1)) {
    if (!starts_client_line(std::string_view(text).substr(feed + 1))) {
      text.replace(feed, 1, "\\x0a");
    }
  }
  return text;
}

}  // namespace

std::string client_message(std::string_view message, const std::vector<std::string>& secrets) {
  std::string text = lines_of_client_only(std::string(util::trim_end(message)));
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;) {
      if (value_boundary_before(text, at) && value_boundary_after(text, at + secret.size())) {
        text.replace(at, secret.size(), "********");
        at = text.find(secret, at + 8);
      } else {
        at = text.find(secret, at + 1);
      }
    }
  }
  return text;
}

namespace {

// Connects once; when the server wants a password the string does not give
// and a person is at the terminal, asks for it as psql does and tries again.
std::expected<Connection, SnapshotError> open_connection(Parameters& parameters,
                                                         std::vector<std::string>& secrets,
                                                         std::optional<int> default_timeout) {
  Connection connection(parameters.connect());
  if (!connection) {
    return std::unexpected(SnapshotError::Connect("out of memory"));
  }
  if (pq().PQstatus(connection.get()) != CONNECTION_OK &&
      pq().PQconnectionNeedsPassword(connection.get()) == 1 && !parameters.has("password") &&
      standard_input_is_terminal()) {
    const char* user = pq().PQuser(connection.get());
    auto password = read_password(fmt::format("Password for user {}: ", user ? user : ""));
    if (password) {
      secrets.push_back(password->text);
      parameters.set("password", password->text);
      connection.reset(parameters.connect());
      if (!connection) {
        return std::unexpected(SnapshotError::Connect("out of memory"));
      }
    }
  }
  if (pq().PQstatus(connection.get()) != CONNECTION_OK) {
    std::string message = client_message(pq().PQerrorMessage(connection.get()), secrets);
    if (default_timeout && message.find("timeout expired") != std::string::npos) {
      message += fmt::format(
          " (no answer within {} seconds; set connect_timeout in the connection string to wait "
          "longer)",
          *default_timeout);
    }
    return std::unexpected(SnapshotError::Connect(std::move(message)));
  }
  return connection;
}

}  // namespace

std::expected<Connection, SnapshotError> connect_for_snapshot(std::string_view dsn,
                                                              int default_timeout_seconds) {
  auto parsed = parse_connection_string(dsn);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto policy = tls_policy(connection_parameter(parsed->taken, "sslmode", "PGSSLMODE"));
  if (!policy) {
    return std::unexpected(policy.error());
  }
  const auto root_cert = connection_parameter(parsed->taken, "sslrootcert", "PGSSLROOTCERT");
  const auto cert = connection_parameter(parsed->taken, "sslcert", "PGSSLCERT");
  const auto key = connection_parameter(parsed->taken, "sslkey", "PGSSLKEY");
  clear_client_environment();

  Parameters parameters;
  for (const auto& [keyword, value] : parsed->client) {
    parameters.set(keyword, value);
  }
  parameters.set_default("passfile", NO_FILE);
  // The snapshot is read as UTF-8 whatever the string or the database says.
  parameters.set("client_encoding", "UTF8");
  // An encrypted GSSAPI session would take the place of TLS and of the
  // policy below.
  parameters.set_default("gssencmode", "disable");
  // The limit the run set, when the string sets none: the message then says it.
  std::optional<int> default_timeout;
  if (!parameters.has("connect_timeout")) default_timeout = default_timeout_seconds;
  parameters.set_default("connect_timeout", std::to_string(default_timeout_seconds));

  if (*policy != TlsPolicy::Disable) {
    RootCertificates roots;
    std::optional<std::string> root_file = root_cert ? root_cert : home_root_certificates();
    if (root_file) {
      if (auto loaded = load_root_certificates(roots, *root_file); !loaded) {
        return std::unexpected(loaded.error());
      }
      // The client checks the server against a root file it has, named or
      // in the home directory, even under require, which then means
      // verify-ca: psql refuses a server that authority did not sign, and so
      // must this. Under prefer it falls back to a connection without TLS.
      if (*policy == TlsPolicy::Require) {
        policy = TlsPolicy::VerifyCa;
      }
    } else if (*policy >= TlsPolicy::VerifyCa) {
      if (auto loaded = load_system_root_certificates(roots, DEFAULT_ROOT_CERTIFICATES); !loaded) {
        return std::unexpected(loaded.error());
      }
    }
    if (key && !cert) {
      return std::unexpected(
          SnapshotError::Tls("sslkey was given without sslcert, so there is nothing to present"));
    }
    if (cert && !key) {
      return std::unexpected(SnapshotError::Tls(
          "sslcert was given without sslkey, so the certificate cannot be used"));
    }
    if (cert && key) {
      const std::string passphrase = parameters.value("sslpassword");
      if (auto usable = check_client_certificate(*cert, *key, passphrase); !usable) {
        return std::unexpected(usable.error());
      }
    }
    // Without a root file prefer and require accept the server unchecked;
    // the client must then not find one of its own in the home directory.
    parameters.set("sslrootcert", roots.file.value_or(NO_FILE));
    parameters.set("sslcert", cert.value_or(NO_FILE));
    parameters.set("sslkey", key.value_or(NO_FILE));
    if (!parameters.has("sslcrldir")) {
      parameters.set_default("sslcrl", NO_FILE);
    }
  }
  parameters.set("sslmode", std::string(client_sslmode(*policy)));

  return open_connection(parameters, parsed->secrets, default_timeout);
}

std::expected<snapshot::Snapshot, SnapshotError> collect_snapshot(
    std::string_view dsn, const std::vector<std::string>& relations, int default_timeout_seconds) {
  auto connection = connect_for_snapshot(dsn, default_timeout_seconds);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  PGconn* session = connection->get();
  auto failed = [&](const Result& result) {
    const char* message =
        result ? pq().PQresultErrorMessage(result.get()) : pq().PQerrorMessage(session);
    return std::unexpected(SnapshotError::Query(client_message(message, {})));
  };
  // The script's own settings, in one transaction with the statement: behind
  // a pooler that hands each transaction any server connection, a setting
  // made on its own could stay behind on another connection than the one the
  // statement runs on.
  const std::string settings(snapshot::collector_settings());
  if (Result begun(pq().PQexec(session, settings.c_str()));
      !begun || pq().PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
    return failed(begun);
  }
  std::string statement(snapshot::collector_statement());
  statement.replace(statement.find(snapshot::COLLECTOR_PLACEHOLDER),
                    snapshot::COLLECTOR_PLACEHOLDER.size(), "$1::pg_catalog.text[]");
  const std::string wanted = text_array_literal(relations);
  const char* values[] = {wanted.c_str()};
  const Oid types[] = {TEXT_ARRAY_OID};
  Result result(
      pq().PQexecParams(session, statement.c_str(), 1, types, values, nullptr, nullptr, 0));
  if (!result || pq().PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return failed(result);
  }
  if (Result ended(pq().PQexec(session, "commit"));
      !ended || pq().PQresultStatus(ended.get()) != PGRES_COMMAND_OK) {
    return failed(ended);
  }
  if (pq().PQntuples(result.get()) != 1) {
    return std::unexpected(SnapshotError::Query(fmt::format(
        "the statement returned {} rows instead of one", pq().PQntuples(result.get()))));
  }
  if (pq().PQnfields(result.get()) < 1 || pq().PQftype(result.get(), 0) != TEXT_OID) {
    return std::unexpected(SnapshotError::ReadBack("the first column is not text"));
  }
  if (pq().PQgetisnull(result.get(), 0, 0)) {
    return std::unexpected(SnapshotError::ReadBack("the first column is null"));
  }
  std::string_view text(pq().PQgetvalue(result.get(), 0, 0),
                        static_cast<std::size_t>(pq().PQgetlength(result.get(), 0, 0)));
  auto document = snapshot::parse_snapshot_json(text);
  if (!document) {
    return std::unexpected(SnapshotError::ReadBack(document.error()));
  }
  return std::move(*document);
}

void ConnectionDeleter::operator()(PGconn* connection) const { pq().PQfinish(connection); }

}  // namespace trob::snapshot_connect
