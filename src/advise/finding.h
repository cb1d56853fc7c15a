#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/plan.h"
#include "util/json_writer.h"
#include "util/made_on_use.h"
#include "util/out_of_line.h"
#include "util/text.h"

namespace trob::advise {

class Rule;

// Ordered lowest first, so the comparison operators rank them.
enum class Severity { info, low, medium, high, critical };
enum class Confidence { speculative, likely, certain };

// What a run has and what a rule needs, ordered lowest first.
enum class RuleContext { plan_only, with_query, with_schema };

// The one word of a severity or confidence, used in JSON, the report and on
// the command line ("medium", "certain").
std::string_view word(Severity severity);
std::string_view word(Confidence confidence);
// The JSON word of a context ("with_schema").
std::string_view word(RuleContext context);
// How people see a context ("plan and schema").
std::string_view display(RuleContext context);

// A severity word in any letter case; the error is the option's message.
std::expected<Severity, std::string> parse_severity(std::string_view text);

// A measured fact, both texts ready to print.
struct Evidence {
  std::string label;
  std::string value;
  bool operator==(const Evidence&) const = default;
};

struct Remedy {
  std::string action;
  // A ready statement or script, possibly of several lines.
  std::optional<std::string> sql;
  bool operator==(const Remedy&) const = default;
};

// The id of the rule a finding is from. Each id is kept once for the run,
// and a finding holds a pointer to it: the findings of a large plan number
// hundreds of thousands, and each id held as a string of its own would take
// an allocation. It reads as the text it is.
class RuleId {
 public:
  RuleId();
  RuleId(std::string_view id);
  RuleId(const std::string& id) : RuleId(std::string_view(id)) {}
  RuleId(const char* id) : RuleId(std::string_view(id)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }
  operator std::string_view() const { return *text_; }
  bool empty() const { return text_->empty(); }
  std::size_t size() const { return text_->size(); }

  friend bool operator==(const RuleId& a, const RuleId& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend bool operator==(const RuleId& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const RuleId& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const RuleId& a, const char* b) { return *a.text_ == b; }
  friend std::strong_ordering operator<=>(const RuleId& a, const RuleId& b) {
    return *a.text_ <=> *b.text_;
  }
  friend std::string operator+(const RuleId& a, std::string_view b) {
    return util::concat(*a.text_, b);
  }
  friend std::string operator+(std::string_view a, const RuleId& b) {
    return util::concat(a, *b.text_);
  }
  friend std::ostream& operator<<(std::ostream& out, const RuleId& id) { return out << *id.text_; }

 private:
  const std::string* text_;
};

// What a finding tells, ready to print.
struct FindingTexts {
  std::string title;
  std::string detail;
  std::vector<Evidence> evidence;
  bool operator==(const FindingTexts&) const = default;
};

struct Finding {
  RuleId rule_id;
  Severity severity = Severity::info;
  Confidence confidence = Confidence::speculative;
  // Absent for findings about the whole plan or about the schema.
  std::optional<model::NodeId> node;
  // Most findings of a large plan are held without their texts: the texts
  // and the remedy are kept apart, so that a finding without them costs a
  // pointer for each.
  util::MadeOnUse<FindingTexts> texts;
  util::OutOfLine<Remedy> remedy;
  // Set where the rule left the texts above (title, detail, evidence and
  // remedy) to be made as the finding is written, by that rule: one that
  // finds something on each of a hundred thousand nodes would otherwise hold
  // all their texts at once, most of what such a run holds.
  const Rule* texts_from = nullptr;
  bool operator==(const Finding&) const = default;
};

Evidence make_evidence(std::string_view label, std::string_view value);
// Sets the list to these entries, each copied into the room the list's own
// entries have: for evidence made again and again in one finding.
void assign_evidence(std::vector<Evidence>& list,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

// Evidence entries moved into their list, where a braced list would copy
// each of them.
template <typename... Entries>
std::vector<Evidence> evidence_list(Entries&&... entries) {
  std::vector<Evidence> list;
  list.reserve(sizeof...(Entries));
  (list.push_back(std::forward<Entries>(entries)), ...);
  return list;
}

// The JSON forms, keys in field order, absent values as null.
void write_finding_json(util::JsonWriter& out, const Finding& finding);
void write_evidence_json(util::JsonWriter& out, const Evidence& evidence);
void write_remedy_json(util::JsonWriter& out, const util::OutOfLine<Remedy>& remedy);
void write_severity_json(util::JsonWriter& out, Severity severity);
void write_confidence_json(util::JsonWriter& out, Confidence confidence);
void write_rule_context_json(util::JsonWriter& out, RuleContext context);

}  // namespace trob::advise

template <>
struct fmt::formatter<trob::advise::RuleId> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trob::advise::RuleId& id, Context& context) const {
    return fmt::formatter<std::string_view>::format(id.str(), context);
  }
};
