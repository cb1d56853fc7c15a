#include "advise/sql_names.h"

namespace trob::advise {

namespace {

// Bytes of a multi-byte character count as letters, as the server's own
// scanner takes them. Capitals are left out: the server folds an unquoted
// name to lower case, so `Orders` must be quoted to name the same relation.
bool starts_identifier(unsigned char c) { return (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }

bool continues_identifier(unsigned char c) {
  return starts_identifier(c) || (c >= '0' && c <= '9') || c == '$';
}

bool is_plain(std::string_view name) {
  if (name.empty() || !starts_identifier(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!continues_identifier(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_quoted(std::string_view name) {
  if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
  const std::string_view inner = name.substr(1, name.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 >= inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string sql_identifier(std::string_view name) {
  if (is_plain(name) || is_quoted(name)) return std::string(name);
  return sql_quoted_identifier(name);
}

std::string sql_quoted_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string sql_quoted_identifiers(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += sql_quoted_identifier(name);
  }
  return joined;
}

std::string sql_relation_name(const std::optional<std::string>& schema, std::string_view name) {
  if (schema) return sql_identifier(*schema) + "." + sql_identifier(name);
  return sql_identifier(name);
}

std::string sql_string_literal(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += '\'';
  return literal;
}

}  // namespace trob::advise
