#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "snapshot/connect/client_library.h"
#include "snapshot/connect/connect.h"
#include "util/text.h"
#include "util/valid_utf8.h"

namespace trob::snapshot_connect {

namespace {

constexpr std::array<std::string_view, 4> TAKEN_NAMES = {"sslmode", "sslrootcert", "sslcert",
                                                         "sslkey"};

bool is_taken_name(std::string_view name) {
  for (std::string_view taken : TAKEN_NAMES) {
    if (name == taken) {
      return true;
    }
  }
  return false;
}

// The parameters whose values are passwords: the server's, and the one that
// opens an encrypted client key.
bool is_secret_name(std::string_view name) { return name == "password" || name == "sslpassword"; }

void add_secret(std::vector<std::string>& secrets, std::string text) {
  if (!text.empty()) {
    secrets.push_back(std::move(text));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The password of a URL's user information, found the way the client finds
// it: the user information ends at the first "@" before any "/", and the
// password follows the first ":" in it. The client does not stop at a "?"
// there, so neither may this.
void add_url_password(std::vector<std::string>& secrets, std::string_view url) {
  const std::size_t start = url.find("://") + 3;
  const std::size_t end = url.find_first_of("@/", start);
  if (end == std::string_view::npos || url[end] != '@') {
    return;
  }
  std::string_view user_info = url.substr(start, end - start);
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  std::string_view password = user_info.substr(colon + 1);
  add_secret(secrets, std::string(password));
  add_secret(secrets, percent_decode(password));
}

bool is_url(std::string_view dsn) {
  return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
}

// The passwords of a URL as written, encoded or not: the client repeats
// parts of a URL it cannot read in its message, before anything is parsed.
void add_url_secrets(std::vector<std::string>& secrets, std::string_view url) {
  add_url_password(secrets, url);
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) {
    return;
  }
  std::string_view query = url.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && is_secret_name(percent_decode(piece.substr(0, eq)))) {
      add_secret(secrets, std::string(piece.substr(eq + 1)));
      add_secret(secrets, percent_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
}

// The value as a string literal is written: in double quotes, with a double
// quote, a backslash and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const util::Decoded d = util::decode_utf8(text, pos);
    switch (d.scalar) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (d.scalar < 0x20 || (d.scalar >= 0x7f && d.scalar < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
        } else {
          util::append_utf8(out, d.scalar);
        }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

}  // namespace

std::string SnapshotError::display() const {
  switch (kind) {
    case Kind::ConnectionString:
      return fmt::format("could not read the connection string: {}", message);
    case Kind::Tls:
      return fmt::format("could not set up TLS: {}", message);
    case Kind::Connect:
      return fmt::format("could not connect: {}", message);
    case Kind::Query:
      return fmt::format("the collector query failed: {}", message);
    case Kind::ReadBack:
      return fmt::format("could not read the snapshot back: {}", message);
  }
  return message;
}

std::string display_snapshot_error(const SnapshotError& error) { return error.display(); }

std::string percent_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
               hex_value(component[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return util::lossy_utf8(bytes);
}

std::expected<ParsedConnectionString, SnapshotError> parse_connection_string(std::string_view dsn) {
  auto library = client_library();
  if (!library) {
    return std::unexpected(SnapshotError::Connect(library.error()));
  }
  const ClientLibrary& pq = **library;
  ParsedConnectionString out;
  if (is_url(dsn)) {
    add_url_secrets(out.secrets, dsn);
  }
  // The client's own parser, so that the string means here what it means to
  // psql: which characters separate words, how quotes, backslashes and
  // percent signs decode, which keywords exist.
  char* parse_error = nullptr;
  PQconninfoOption* options = pq.PQconninfoParse(std::string(dsn).c_str(), &parse_error);
  if (options == nullptr) {
    std::string message = parse_error != nullptr ? parse_error : "out of memory";
    pq.PQfreemem(parse_error);
    return std::unexpected(SnapshotError::ConnectionString(client_message(message, out.secrets)));
  }
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    std::string name = option->keyword;
    if (is_secret_name(name)) {
      add_secret(out.secrets, option->val);
    }
    if (is_taken_name(name)) {
      out.taken.emplace_back(std::move(name), option->val);
    } else {
      out.client.emplace_back(std::move(name), option->val);
    }
  }
  pq.PQconninfoFree(options);
  return out;
}

std::optional<std::string> connection_parameter(const TakenParameters& taken, std::string_view name,
                                                const char* variable) {
  for (const auto& [taken_name, value] : taken) {
    if (taken_name == name) {
      return value;
    }
  }
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::expected<TlsPolicy, SnapshotError> tls_policy(const std::optional<std::string>& sslmode) {
  if (!sslmode) return TlsPolicy::Prefer;
  if (*sslmode == "disable") return TlsPolicy::Disable;
  if (*sslmode == "allow" || *sslmode == "prefer") return TlsPolicy::Prefer;
  if (*sslmode == "require") return TlsPolicy::Require;
  if (*sslmode == "verify-ca") return TlsPolicy::VerifyCa;
  if (*sslmode == "verify-full") return TlsPolicy::VerifyFull;
  return std::unexpected(SnapshotError::ConnectionString(fmt::format(
      "sslmode {} is not one of disable, allow, prefer, require, verify-ca, verify-full",
      quoted(*sslmode))));
}

}  // namespace trob::snapshot_connect
