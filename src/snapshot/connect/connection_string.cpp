#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

SplitConnectionString split_url(std::string_view dsn) {
  SplitConnectionString out;
  const std::size_t question = dsn.find('?');
  add_url_password(out.secrets, dsn);
  if (question == std::string_view::npos) {
    out.client_text = std::string(dsn);
    return out;
  }
  std::string kept;
  std::string_view query = dsn.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string name = percent_decode(piece.substr(0, eq));
      std::string_view raw_value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (is_secret_name(name)) {
        add_secret(out.secrets, std::string(raw_value));
        add_secret(out.secrets, percent_decode(raw_value));
      }
      if (is_taken_name(name)) {
        out.taken.emplace_back(std::move(name), percent_decode(raw_value));
      } else {
        if (!kept.empty()) {
          kept += '&';
        }
        kept += piece;
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  out.client_text = std::string(dsn.substr(0, question));
  if (!kept.empty()) {
    out.client_text += '?';
    out.client_text += kept;
  }
  return out;
}

std::expected<SplitConnectionString, SnapshotError> split_words(std::string_view dsn) {
  SplitConnectionString out;
  std::size_t pos = 0;
  auto at_white_space = [&] { return util::is_white_space(util::decode_utf8(dsn, pos).scalar); };
  // Takes the character at pos into the given texts.
  auto take = [&](std::string* raw, std::string* decoded) {
    const std::size_t length = util::decode_utf8(dsn, pos).length;
    if (raw != nullptr) raw->append(dsn.substr(pos, length));
    if (decoded != nullptr) decoded->append(dsn.substr(pos, length));
    pos += length;
  };
  auto skip_white_space = [&] {
    while (pos < dsn.size() && at_white_space()) {
      pos += util::decode_utf8(dsn, pos).length;
    }
  };
  while (true) {
    skip_white_space();
    if (pos >= dsn.size()) {
      break;
    }
    const std::size_t eq = dsn.find('=', pos);
    std::string name(util::trim(dsn.substr(pos, eq == std::string_view::npos ? eq : eq - pos)));
    if (name.empty()) {
      return std::unexpected(SnapshotError::ConnectionString("a connection parameter has no name"));
    }
    std::string raw;
    std::string decoded;
    if (eq == std::string_view::npos) {
      pos = dsn.size();
    } else {
      pos = eq + 1;
      skip_white_space();
      if (pos < dsn.size() && dsn[pos] == '\'') {
        raw += '\'';
        ++pos;
        while (pos < dsn.size()) {
          if (dsn[pos] == '\\') {
            raw += '\\';
            ++pos;
            if (pos < dsn.size()) take(&raw, &decoded);
          } else if (dsn[pos] == '\'') {
            raw += '\'';
            ++pos;
            break;
          } else {
            take(&raw, &decoded);
          }
        }
      } else {
        while (pos < dsn.size() && !at_white_space()) {
          if (dsn[pos] == '\\') {
            raw += '\\';
            ++pos;
            if (pos < dsn.size()) take(&raw, &decoded);
          } else {
            take(&raw, &decoded);
          }
        }
      }
    }
    if (is_secret_name(name)) {
      add_secret(out.secrets, raw);
      add_secret(out.secrets, decoded);
    }
    if (is_taken_name(name)) {
      out.taken.emplace_back(std::move(name), std::move(decoded));
    } else {
      if (!out.client_text.empty()) {
        out.client_text += ' ';
      }
      out.client_text += fmt::format("{}={}", name, raw);
    }
  }
  return out;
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

std::expected<SplitConnectionString, SnapshotError> split_connection_string(std::string_view dsn) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    return split_url(dsn);
  }
  return split_words(dsn);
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
