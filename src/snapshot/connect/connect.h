#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/snapshot.h"

namespace trob::snapshot_connect {

// Why a live snapshot could not be collected. The message is the failing
// step's own text; display() puts the lead in front.
struct SnapshotError {
  enum class Kind { ConnectionString, Tls, Connect, Query, ReadBack };

  Kind kind = Kind::ConnectionString;
  std::string message;

  static SnapshotError ConnectionString(std::string text) {
    return {Kind::ConnectionString, std::move(text)};
  }
  static SnapshotError Tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static SnapshotError Connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static SnapshotError Query(std::string text) { return {Kind::Query, std::move(text)}; }
  static SnapshotError ReadBack(std::string text) { return {Kind::ReadBack, std::move(text)}; }

  std::string display() const;
  bool operator==(const SnapshotError&) const = default;
};

std::string display_snapshot_error(const SnapshotError& error);

// How far the server's certificate is trusted, from the connection's sslmode.
enum class TlsPolicy { Disable, Prefer, Require, VerifyCa, VerifyFull };

// The TLS parameters taken out of the connection string, (name, decoded
// value) in the order met.
using TakenParameters = std::vector<std::pair<std::string, std::string>>;

// A connection string as the PostgreSQL client reads it: the keywords it
// sets, with their values, and the TLS parameters handled here taken out.
struct ParsedConnectionString {
  std::vector<std::pair<std::string, std::string>> client;
  TakenParameters taken;
  // Every form of a password the string carries, so that no message that
  // repeats part of the string shows one.
  std::vector<std::string> secrets;
};

// Reads the string with the client's own parser (PQconninfoParse), in either
// of its forms (a URL, or key=value words); its refusal is a ConnectionString
// error with the client's message.
std::expected<ParsedConnectionString, SnapshotError> parse_connection_string(std::string_view dsn);

// A message of the client, its final line feed gone, a line feed that
// starts no line of the client's or the server's own written as "\x0a" (one
// that a name in the message brought), and every secret masked
// where it stands as a value (in an echoed connection string or URL: after
// "=", ":" or a quote, before a blank, a quote, "@", "&", "/" or the end).
// The same letters inside a word of the message stay, since masking them
// there would spell the password out around the mask.
std::string client_message(std::string_view message, const std::vector<std::string>& secrets);

// The first taken value of that name (an empty one counts), else the
// environment variable when it is set, valid UTF-8 and not empty.
std::optional<std::string> connection_parameter(const TakenParameters& taken, std::string_view name,
                                                const char* variable);

// One URL query component: "+" is a space, "%" and two hex digits a byte;
// invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view component);

std::expected<TlsPolicy, SnapshotError> tls_policy(const std::optional<std::string>& sslmode);

// The trust anchors: the one file whose certificates the client will trust.
struct RootCertificates {
  std::optional<std::string> file;
  std::size_t certificates = 0;
};

// Reads every CERTIFICATE block of the PEM file into the store; a file that
// holds none is refused.
std::expected<void, SnapshotError> load_root_certificates(RootCertificates& store,
                                                          const std::string& path);

struct ConnectionDeleter {
  void operator()(PGconn* connection) const;
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

// Opens the one connection of a live snapshot. Only the connection string and
// the four TLS environment variables (and HOME, for the default root
// certificate file) decide how: no other PG variable, password file or
// service file is read.
//
// How long a server has to answer when the connection string does not say:
// a host that takes the connection and never speaks would hold the run
// forever. The tests that wait it out pass a shorter one.
inline constexpr int DEFAULT_CONNECT_TIMEOUT_SECONDS = 10;
std::expected<Connection, SnapshotError> connect_for_snapshot(
    std::string_view dsn, int default_timeout_seconds = DEFAULT_CONNECT_TIMEOUT_SECONDS);

// Runs the collector over its own connection with the relations bound as its
// one text[] parameter and reads the document back as it was returned.
std::expected<snapshot::Snapshot, SnapshotError> collect_snapshot(
    std::string_view dsn, const std::vector<std::string>& relations,
    int default_timeout_seconds = DEFAULT_CONNECT_TIMEOUT_SECONDS);

}  // namespace trob::snapshot_connect
