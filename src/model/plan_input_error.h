#pragma once

#include <cstdint>
#include <string>

namespace trob::model {

// Why a plan cannot be read.
struct PlanInputError {
  enum class Kind { message, at_line, unrecognised };

  Kind kind = Kind::message;
  std::uint64_t line = 0;  // 1-based; only for at_line
  std::string message;
  std::uint64_t column = 0;  // 1-based character of the line; 0 where only the line is known

  static PlanInputError Message(std::string text) { return {Kind::message, 0, std::move(text), 0}; }
  static PlanInputError AtLine(std::uint64_t line, std::string text) {
    return {Kind::at_line, line, std::move(text), 0};
  }
  static PlanInputError AtPosition(std::uint64_t line, std::uint64_t column, std::string text) {
    return {Kind::at_line, line, std::move(text), column};
  }
  static PlanInputError Unrecognised() { return {Kind::unrecognised, 0, {}, 0}; }

  std::string display() const;
  bool operator==(const PlanInputError&) const = default;
};

}  // namespace trob::model
