#pragma once

#include <string>
#include <vector>

#include "advise/finding.h"
#include "render/analysis.h"
#include "render/text_out.h"
#include "render/wrap.h"

namespace trob::render {

// The whole text report: summary, findings, tree, table and rollups.
std::string render_report(const Analysis& analysis, advise::Severity min_severity);
// The same, handed to `sink` in pieces as it is written, so that the report
// of a large plan is never held whole.
void stream_report(const Analysis& analysis, advise::Severity min_severity,
                   const TextOut::Sink& sink);

std::string render_summary(const Analysis& analysis);

// The findings at or above the floor, each with its evidence, fix and notes,
// followed by the schema dump footer.
std::string render_findings(const Analysis& analysis, advise::Severity min_severity);
// The same, handed to `sink` in pieces as it is written.
void stream_findings(const Analysis& analysis, advise::Severity min_severity,
                     const TextOut::Sink& sink);

// The empty text when the analysis has no schema dump hint.
std::string render_schema_dump_footer(const Analysis& analysis);

// The findings at or above the floor, in their order; they point into `findings`.
std::vector<const advise::Finding*> shown_findings(const std::vector<advise::Finding>& findings,
                                                   advise::Severity min_severity);

// "label=value" per entry, entries with an empty value left out.
std::vector<std::string> evidence_text(const std::vector<advise::Evidence>& evidence);
// The same, written over the texts of `texts` in their room.
void assign_evidence_text(std::vector<std::string>& texts,
                          const std::vector<advise::Evidence>& evidence);

}  // namespace trob::render
