#pragma once

#include <string>

namespace trob::schema_load {

// Why a schema could not be loaded.
struct SchemaError {
  enum class Kind { missing, read, fetch, invalid_snapshot, no_tables };

  Kind kind = Kind::missing;
  // The path for missing and read, the text for fetch and invalid_snapshot,
  // the source's description for no_tables.
  std::string subject;
  // The system's message; only for read.
  std::string message;

  static SchemaError Missing(std::string path) { return {Kind::missing, std::move(path), {}}; }
  static SchemaError Read(std::string path, std::string message) {
    return {Kind::read, std::move(path), std::move(message)};
  }
  static SchemaError Fetch(std::string text) { return {Kind::fetch, std::move(text), {}}; }
  static SchemaError InvalidSnapshot(std::string text) {
    return {Kind::invalid_snapshot, std::move(text), {}};
  }
  static SchemaError NoTables(std::string description) {
    return {Kind::no_tables, std::move(description), {}};
  }

  std::string display() const;
  bool operator==(const SchemaError&) const = default;
};

std::string display_schema_error(const SchemaError& error);

}  // namespace trob::schema_load
