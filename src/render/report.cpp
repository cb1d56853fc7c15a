#include "render/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <string_view>
#include <utility>

#include "advise/registry.h"
#include "render/format.h"
#include "render/rollups.h"
#include "render/table.h"
#include "render/tree.h"
#include "render/wrap.h"
#include "util/control_chars.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::render {

namespace {

std::string_view context_phrase(const Analysis& analysis) {
  // The phrase follows the correlation, not the query text: a query that did
  // not parse gave the run nothing.
  if (analysis.correlation) {
    return analysis.schema ? "the plan, the query, and a schema" : "the plan and the query";
  }
  return analysis.schema ? "the plan and a schema" : "the plan alone";
}

// The time EXPLAIN's SERIALIZE spent turning the result into what the client
// would get: part of the execution time, yet in no node.
void append_serialization(std::string& out, const Analysis& analysis) {
  const auto& serialization = analysis.plan.serialization;
  if (!serialization || !serialization->time_ms) return;
  out += "serializing the result " + util::format_figure(*serialization->time_ms, 2) + "ms";
  if (const auto share = analysis.derived.serialization_share) {
    out += fmt::format(" ({}% of the time accounted for)", util::format_figure(*share * 100, 0));
  }
  if (serialization->output_kb) {
    out += fmt::format(", {}kB", *serialization->output_kb);
    if (serialization->format) out += " as " + *serialization->format;
  }
  out += '\n';
}

void append_timings(std::string& out, const Analysis& analysis) {
  const model::Plan& plan = analysis.plan;
  if (plan.execution_time_ms) {
    out += "execution " + util::format_figure(*plan.execution_time_ms, 2) + "ms";
    if (plan.planning_time_ms) {
      out += ", planning " + util::format_figure(*plan.planning_time_ms, 2) + "ms";
      if (*plan.execution_time_ms < *plan.planning_time_ms) {
        out += " (planning cost more than execution)";
      }
    }
    out += '\n';
    append_serialization(out, analysis);
  } else if (!plan.planning_time_ms && !analysis.derived.total_exclusive_ms) {
    out += "no timings — run EXPLAIN (ANALYZE, BUFFERS) for time and buffer attribution\n";
  }
}

void append_triggers(std::string& out, const model::Plan& plan) {
  if (plan.triggers.empty()) return;
  double total = 0;
  for (const model::Trigger& trigger : plan.triggers) total += trigger.time_ms.value_or(0);
  out += fmt::format("{} trigger(s), {}ms total\n", plan.triggers.size(),
                     util::format_figure(total, 2));
}

void append_jit(std::string& out, const model::Plan& plan) {
  if (!plan.jit) return;
  const model::Jit& jit = *plan.jit;
  const double total = jit.generation_ms.value_or(0) + jit.inlining_ms.value_or(0) +
                       jit.optimization_ms.value_or(0) + jit.emission_ms.value_or(0);
  if (!(total > 0)) return;
  out += fmt::format("JIT {}ms across {} function(s)\n", util::format_figure(total, 2),
                     jit.functions.value_or(0));
}

void append_costliest(std::string& out, const Analysis& analysis) {
  const auto& metrics = analysis.derived.nodes;
  std::optional<std::size_t> best;
  for (std::size_t id = 0; id < metrics.size(); ++id) {
    if (metrics[id].exclusive_ms_clamped) continue;
    // A time that overflowed is no figure to compare.
    if (metrics[id].exclusive_ms && !std::isfinite(*metrics[id].exclusive_ms)) continue;
    // Ties go to the later node.
    if (!best || metrics[id].exclusive_ms.value_or(0) >= metrics[*best].exclusive_ms.value_or(0)) {
      best = id;
    }
  }
  if (!best || !metrics[*best].exclusive_ms || !(*metrics[*best].exclusive_ms > 0) ||
      !std::isfinite(*metrics[*best].exclusive_ms)) {
    return;
  }
  out +=
      fmt::format("costliest node: {} ({}ms exclusive)\n", node_label(analysis.plan.nodes[*best]),
                  util::format_figure(*metrics[*best].exclusive_ms, 2));
}

void append_worst_estimate(std::string& out, const Analysis& analysis) {
  const std::optional<model::NodeId> worst =
      derive::worst_misestimate(analysis.plan, analysis.derived);
  if (!worst) return;
  const derive::NodeMetrics& m = analysis.derived.nodes[*worst];
  const bool too_low = m.misestimate_direction == derive::MisestimateDirection::underestimated;
  out += fmt::format(
      "worst row estimate: {} off by {}x ({}) — fix this first, everything above it was planned "
      "on it\n",
      node_label(analysis.plan.nodes[*worst]), util::format_figure(*m.misestimate_factor, 0),
      too_low ? "too low" : "too high");
}

// A schema confirms or rules out a speculative finding, and replaces the
// findings of a rule that the schema rules stand in for; any other finding
// stays as it is.
bool schema_could_change(const advise::Finding& f) {
  if (f.confidence == advise::Confidence::speculative) return true;
  const advise::Rule* rule = advise::find_rule(f.rule_id);
  return rule != nullptr && rule->superseded_in() &&
         *rule->superseded_in() <= advise::RuleContext::with_schema;
}

void append_clamp_note(std::string& out, const derive::DerivedMetrics& derived) {
  std::array<bool, 4> seen{};
  for (const derive::NodeMetrics& m : derived.nodes) {
    if (m.clamp_cause) seen[static_cast<std::size_t>(*m.clamp_cause)] = true;
  }
  std::vector<std::string_view> reasons;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) reasons.push_back(clamp_reason(static_cast<derive::ClampCause>(i)));
  }
  if (reasons.empty()) return;
  out += fmt::format("~ marks a node whose exclusive time was clamped: {}, so treat it as a hint\n",
                     fmt::join(reasons, "; "));
}

std::string upper_ascii(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The summary's sentences, each line that passes the width broken at its
// spaces and continued two columns in.
std::string fitted_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view line : util::split_lines(text)) {
    if (util::count_scalars(line) <= TEXT_WIDTH) {
      out += line;
    } else {
      append_fitted(out, line, "  ", 0);
    }
    out += '\n';
  }
  return out;
}

// "title  (likely)"; a title too long for the line goes on under it, two
// columns in, and the confidence follows its last word.
void append_headline(std::string& out, std::string_view title, std::string_view confidence,
                     std::size_t lead) {
  if (lead + util::count_scalars(title) + 4 + confidence.size() <= TEXT_WIDTH) {
    out += title;
    out += "  (";
    out += confidence;
    out += ')';
    return;
  }
  append_fitted(out, fmt::format("{} ({})", title, confidence), "  ", lead);
}

// "  evidence: a=1  b=2", broken between entries where the line is full; an
// entry too long for a line of its own is broken at its spaces.
void append_evidence(std::string& out, const std::vector<std::string>& entries) {
  constexpr std::string_view LABEL = "  evidence: ";
  const std::string indent(LABEL.size(), ' ');
  out += LABEL;
  std::size_t column = LABEL.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t chars = util::count_scalars(entries[i]);
    if (i > 0 && column + 2 + chars <= TEXT_WIDTH) {
      out += "  ";
      column += 2;
    } else if (i > 0) {
      out += '\n';
      out += indent;
      column = indent.size();
    }
    if (column + chars <= TEXT_WIDTH) {
      out += entries[i];
      column += chars;
    } else {
      const std::size_t before = out.size();
      append_fitted(out, entries[i], indent, column);
      const std::size_t last = out.rfind('\n');
      column = last != std::string::npos && last >= before
                   ? util::count_scalars(std::string_view(out).substr(last + 1))
                   : column + chars;
    }
  }
  out += '\n';
}

// What a report of a large plan takes per node, about: its line and details in
// the tree, its row in the table, and its share of the rollups.
constexpr std::size_t kReportBytesPerNode = kTreeBytesPerNode + 128;

// Each line is written straight into the output: a report of a large plan
// has thousands of findings. A finding's texts quote the plan's names and
// values, so their control characters are escaped before any line is made
// of them.
// What the findings of one report are made in, one after another, each in the
// room the one before it left.
struct FindingRoom {
  advise::Finding scratch;
  std::vector<std::string> entries;
  std::string room;
};

void append_finding(std::string& out, const Analysis& analysis, const advise::Finding& finding,
                    FindingRoom& made) {
  const advise::Finding& f = with_texts(finding, analysis, made.scratch);
  std::string& room = made.room;
  out += "\n[";
  out += upper_ascii(advise::word(f.severity));
  out += "] ";
  append_headline(out, util::control_escaped(f.texts->title, room), advise::word(f.confidence),
                  util::count_scalars(advise::word(f.severity)) + 3);
  out += "\n  ";
  append_wrapped(out, util::control_escaped(f.texts->detail, room), "  ");
  out += '\n';
  if (!f.texts->evidence.empty()) {
    std::vector<std::string>& entries = made.entries;
    assign_evidence_text(entries, f.texts->evidence);
    for (std::string& entry : entries) util::escape_control_chars(entry);
    append_evidence(out, entries);
  }
  if (f.remedy) {
    constexpr std::string_view FIX_LABEL = "fix: ";
    out += "  ";
    out += FIX_LABEL;
    append_wrapped(out, util::control_escaped(f.remedy->action, room), "  ", FIX_LABEL.size());
    out += '\n';
    if (f.remedy->sql) {
      // The statement's own lines stay lines; what a name brings does not.
      for (const std::string_view line : util::split_lines(*f.remedy->sql)) {
        out += "      ";
        util::append_control_escaped(out, line);
        out += '\n';
      }
    }
  }
  if (f.confidence == advise::Confidence::speculative && !analysis.schema) {
    out += "  note: a schema snapshot would confirm or rule this out\n";
  } else if (f.confidence == advise::Confidence::likely && !analysis.correlation) {
    out += "  note: the query text would confirm this\n";
  }
  out += "  rule: ";
  out += f.rule_id;
  // A long id puts the command that explains it on a line of its own.
  constexpr std::size_t RULE_LINE_CHARS = 2 + 6 + 15 + 1;
  out += RULE_LINE_CHARS + 2 * util::count_scalars(f.rule_id) <= TEXT_WIDTH ? " " : "\n        ";
  out += "(trob explain ";
  out += f.rule_id;
  out += ")\n";
}

void write_findings(TextOut& to, const Analysis& analysis, advise::Severity min_severity) {
  std::string& out = to.text();
  const std::vector<const advise::Finding*> shown = shown_findings(analysis.findings, min_severity);
  if (shown.empty()) {
    if (analysis.findings.empty()) {
      out += "No findings.\n";
    } else {
      out += fmt::format(
          "No findings at or above {} ({} below it — lower --min-severity to see them).\n",
          advise::word(min_severity), analysis.findings.size());
    }
    return;
  }
  out += fmt::format("findings ({} of {})\n", shown.size(), analysis.findings.size());
  FindingRoom made;
  for (const advise::Finding* f : shown) {
    append_finding(out, analysis, *f, made);
    to.done_part();
  }
  if (std::ranges::any_of(shown,
                          [](const advise::Finding* f) { return schema_could_change(*f); })) {
    out += render_schema_dump_footer(analysis);
  }
}

}  // namespace

std::vector<const advise::Finding*> shown_findings(const std::vector<advise::Finding>& findings,
                                                   advise::Severity min_severity) {
  std::vector<const advise::Finding*> shown;
  for (const advise::Finding& f : findings) {
    if (f.severity >= min_severity) shown.push_back(&f);
  }
  return shown;
}

std::vector<std::string> evidence_text(const std::vector<advise::Evidence>& evidence) {
  std::vector<std::string> texts;
  assign_evidence_text(texts, evidence);
  return texts;
}

void assign_evidence_text(std::vector<std::string>& texts,
                          const std::vector<advise::Evidence>& evidence) {
  std::size_t used = 0;
  for (const advise::Evidence& e : evidence) {
    if (e.value.empty()) continue;
    if (used == texts.size()) texts.emplace_back();
    util::assign_concat(texts[used++], e.label, "=", e.value);
  }
  texts.resize(used);
}

std::string render_summary(const Analysis& analysis) {
  const model::Plan& plan = analysis.plan;
  std::string out = fmt::format("{} nodes, read as {}, analyzed with {}\n", plan.nodes.size(),
                                model::word(plan.source_format), context_phrase(analysis));
  for (const std::string& note : analysis.query_notes) {
    util::append_control_escaped(out, note);
    out += '\n';
  }
  append_timings(out, analysis);
  append_triggers(out, plan);
  append_jit(out, plan);
  append_costliest(out, analysis);
  append_worst_estimate(out, analysis);
  append_clamp_note(out, analysis.derived);
  return fitted_lines(out);
}

std::string render_findings(const Analysis& analysis, advise::Severity min_severity) {
  return written_whole([&](TextOut& out) { write_findings(out, analysis, min_severity); });
}

void stream_findings(const Analysis& analysis, advise::Severity min_severity,
                     const TextOut::Sink& sink) {
  written_to(sink, [&](TextOut& out) { write_findings(out, analysis, min_severity); });
}

std::string render_schema_dump_footer(const Analysis& analysis) {
  if (!analysis.schema_dump) return {};
  const suggest::SchemaDumpHint& hint = *analysis.schema_dump;
  std::string out = "\n";
  append_fitted(out,
                "for certain findings, give trob this plan's schema — this dumps only the tables "
                "it touched:",
                "", 0);
  out += fmt::format(
      "\n\n    {}\n\n"
      "  first set DATABASE to your database's name or a connection URI\n"
      "  (DATABASE=postgresql://host/db); then run trob again with --schema schema.sql.\n",
      util::control_escaped(hint.command));
  if (!hint.schema_qualified) {
    out +=
        "  note: this plan carries no schema names, so the -t patterns match those\n"
        "        tables in any schema: EXPLAIN writes schema names only with VERBOSE.\n";
  }
  if (!hint.likely_partition_parents.empty()) {
    out += "  note: ";
    append_fitted(out,
                  fmt::format("{} looks partitioned — add -t for the parent to get its partition "
                              "key.",
                              util::control_escaped(fmt::format(
                                  "{}", fmt::join(hint.likely_partition_parents, ", ")))),
                  "        ", 8);
    out += '\n';
  }
  out +=
      "  note: -t does not pull in referenced tables or types, which is fine here —\n"
      "        the schema rules read only these tables' own columns, indexes and\n"
      "        constraints.\n";
  return out;
}

namespace {

void write_report(TextOut& out, const Analysis& analysis, advise::Severity min_severity) {
  std::string& text = out.text();
  text += render_summary(analysis);
  text += '\n';
  write_findings(out, analysis, min_severity);
  text += '\n';
  out.done_part();
  // The tree, the table and the rollups of a large plan run to megabytes
  // each. The nodes are walked once, for the tree, and the table's rows are
  // made on the way: they are all the table keeps, since it is written in
  // its own order once the last is in. A report kept whole takes the room
  // for all three at the start, and then the table's exact size if the
  // guess fell short.
  TableText table(analysis, analysis.plan.nodes.size());
  out.expect(analysis.plan.nodes.size() * kReportBytesPerNode);
  append_tree(out, analysis, &table);
  text += '\n';
  table.arrange();
  out.expect(table.size() + rollups_size_bound(analysis.plan, analysis.derived));
  table.append_to(out);
  append_rollups(out, analysis.plan, analysis.derived);
}

}  // namespace

std::string render_report(const Analysis& analysis, advise::Severity min_severity) {
  return written_whole([&](TextOut& out) { write_report(out, analysis, min_severity); });
}

void stream_report(const Analysis& analysis, advise::Severity min_severity,
                   const TextOut::Sink& sink) {
  written_to(sink, [&](TextOut& out) { write_report(out, analysis, min_severity); });
}

}  // namespace trob::render
