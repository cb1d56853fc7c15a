/*
 * Gives findings their words, their shared rule ids and their JSON form. The word tables are
 * indexed by the enum values, and parse_severity searches the same table to go the other way.
 * Every RuleId is built through kept_id, which hands out a pointer to one stored copy of the text,
 * so copying an id copies a pointer. write_finding_json lays out the whole object and leaves its
 * nested parts to the smaller writers.
 */
#include "advise/finding.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "util/only_thread.h"
#include "util/text.h"

namespace trob::advise {

namespace {

// The order must follow the enum's, since word() indexes by value and parse_severity casts the
// index back: "high" is found at 3 and becomes Severity::high.
constexpr std::array<std::string_view, 5> SEVERITY_WORDS = {"info", "low", "medium", "high",
                                                            "critical"};
constexpr std::array<std::string_view, 3> CONFIDENCE_WORDS = {"speculative", "likely", "certain"};

struct ContextText {
  std::string_view word;
  std::string_view display;
};
// Indexed by RuleContext, so the rows must keep that enum's order.
constexpr std::array<ContextText, 3> CONTEXT_TEXTS = {{
    {"plan_only", "plan only"},
    {"with_query", "plan and query"},
    {"with_schema", "plan and schema"},
}};

// Every id a run has made, each once; they live as long as the program.
const std::string* kept_id(std::string_view id) {
  static std::mutex lock;
  // Elements of an unordered_set keep their address when it rehashes, and none is erased here, so
  // the pointers handed out stay valid. The transparent hash and comparison let find take a view
  // without building a string.
  static std::unordered_set<std::string, util::TextHash, std::equal_to<>> kept;
  // A rule makes its findings one after another, all with its own id.
  thread_local const std::string* last = nullptr;
  // Compares the text, not the address, and returns before the lock is needed.
  if (last != nullptr && *last == id) return last;
  const util::LockUnlessAlone held(lock);
  auto found = kept.find(id);
  if (found == kept.end()) found = kept.emplace(id).first;
  last = &*found;
  return last;
}

}  // namespace

// The empty id is kept like the others, so text_ is not null even in a default-made finding.
RuleId::RuleId() : RuleId(std::string_view()) {}

RuleId::RuleId(std::string_view id) : text_(kept_id(id)) {}

std::string_view word(Severity severity) { return SEVERITY_WORDS[static_cast<int>(severity)]; }

std::string_view word(Confidence confidence) {
  return CONFIDENCE_WORDS[static_cast<int>(confidence)];
}

std::string_view word(RuleContext context) { return CONTEXT_TEXTS[static_cast<int>(context)].word; }

std::string_view display(RuleContext context) {
  return CONTEXT_TEXTS[static_cast<int>(context)].display;
}

std::expected<Severity, std::string> parse_severity(std::string_view text) {
  // Only ASCII letters fold: a word in another script is no severity anyway,
  // and the message quotes the argument otherwise as given.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < SEVERITY_WORDS.size(); ++i) {
    if (lowered == SEVERITY_WORDS[i]) return static_cast<Severity>(i);
  }
  return std::unexpected(
      fmt::format("unknown severity {} (expected info, low, medium, high, or critical)", lowered));
}

Evidence make_evidence(std::string_view label, std::string_view value) {
  return Evidence{std::string(label), std::string(value)};
}

void assign_evidence(std::vector<Evidence>& list,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  // Resizing first gives each entry a slot and keeps the strings already there for reuse. The
  // entries must not view texts held in this list, since resizing can move or destroy them.
  list.resize(entries.size());
  auto entry = list.begin();
  for (const auto& [label, value] : entries) {
    util::assign_concat(entry->label, label);
    util::assign_concat(entry->value, value);
    ++entry;
  }
}

void write_evidence_json(util::JsonWriter& out, const Evidence& evidence) {
  out.begin_object();
  out.key("label").value(evidence.label);
  out.key("value").value(evidence.value);
  out.end_object();
}

void write_remedy_json(util::JsonWriter& out, const util::OutOfLine<Remedy>& remedy) {
  if (!remedy) {
    // The caller has already written the key, so a value must follow even when there is no remedy.
    out.null();
    return;
  }
  out.begin_object();
  out.key("action").value(remedy->action);
  out.key("sql").value(remedy->sql);
  out.end_object();
}

void write_severity_json(util::JsonWriter& out, Severity severity) { out.value(word(severity)); }

void write_confidence_json(util::JsonWriter& out, Confidence confidence) {
  out.value(word(confidence));
}

void write_rule_context_json(util::JsonWriter& out, RuleContext context) {
  out.value(word(context));
}

void write_finding_json(util::JsonWriter& out, const Finding& finding) {
  out.begin_object();
  out.key("rule_id").value(finding.rule_id.str());
  out.key("severity");
  write_severity_json(out, finding.severity);
  out.key("confidence");
  write_confidence_json(out, finding.confidence);
  out.key("node").value(finding.node);
  // The texts and the remedy are written as the finding holds them; texts_from is not consulted
  // here.
  out.key("title").value(finding.texts->title);
  out.key("detail").value(finding.texts->detail);
  out.key("evidence");
  out.begin_array();
  for (const Evidence& evidence : finding.texts->evidence) write_evidence_json(out, evidence);
  out.end_array();
  out.key("remedy");
  write_remedy_json(out, finding.remedy);
  out.end_object();
}

}  // namespace trob::advise
