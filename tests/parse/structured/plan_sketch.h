#pragma once

#include <expected>
#include <string>

#include "model/plan.h"
#include "model/plan_input_error.h"
#include "model/plan_json.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/value.h"

namespace trob::parse_structured {

// Drops every null, false, empty list and empty object, so that a sketch
// shows only what a reader actually filled in.
inline void prune(Value& v) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) prune(item);
    return;
  }
  if (!v.is_object()) return;
  Value::Object kept;
  for (Member& m : v.as_object()) {
    prune(m.value);
    const bool empty = m.value.is_null() || (m.value.is_boolean() && !m.value.as_boolean()) ||
                       (m.value.is_array() && m.value.as_array().empty()) ||
                       (m.value.is_object() && m.value.as_object().empty());
    if (!empty) kept.push_back(std::move(m));
  }
  v = Value::object(std::move(kept));
}

// A plan as text for comparisons: the plan-wide fields on the first line,
// then one line per node, each with only the fields that are set.
inline std::string sketch(const model::Plan& plan) {
  auto document = parse_json_value(model::plan_to_json(plan));
  if (!document) return "unreadable plan JSON: " + document.error().display();
  Value& root = *document;
  std::string nodes;
  if (Value* list = root.find("nodes"); list != nullptr && list->is_array()) {
    for (Value& node : list->as_array()) {
      prune(node);
      nodes += "\n" + value_to_json(node);
    }
    *list = Value();
  }
  prune(root);
  return value_to_json(root) + nodes;
}

inline std::string sketch(const std::expected<model::Plan, model::PlanInputError>& result) {
  if (!result) return "error: " + result.error().display();
  return sketch(*result);
}

}  // namespace trob::parse_structured
