/*
 * Turns a plan-reading error into the sentence shown to the user, its wording chosen by the
 * error's kind, with the place put first where known.
 */
#include "model/plan_input_error.h"

#include <fmt/format.h>

namespace trob::model {

std::string PlanInputError::display() const {
  switch (kind) {
    case Kind::message:
      return message;
    case Kind::at_line:
      if (column > 0) return fmt::format("line {}, column {}: {}", line, column, message);
      return fmt::format("line {}: {}", line, message);
    case Kind::unrecognised:
      break;
  }
  return "input doesn't look like EXPLAIN output in any format (text, JSON, YAML, or XML)";
}

}  // namespace trob::model
