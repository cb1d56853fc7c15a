/*
 * Turns node names, row counts, misestimates and clamp causes into short display texts, and
 * measures and pads text for columns. Where a text comes in two forms, the appending one writes at
 * the end of the caller's string, and the returning one gives the same text on its own. Nothing
 * here keeps state between calls.
 */
#include "render/format.h"

#include <cmath>

#include "util/control_chars.h"
#include "util/huge_pages.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::render {

void append_node_label(std::string& out, const model::PlanNode& node) {
  // Only what is appended from here on gets escaped; text already in `out` stays as it was.
  const std::size_t from = out.size();
  model::append_node_target_label(out, node);
  util::escape_control_chars(out, from);
}

std::string node_label(const model::PlanNode& node) {
  std::string out;
  append_node_label(out, node);
  return out;
}

std::string format_count(double rows) {
  std::string out;
  append_count(out, rows);
  return out;
}

void append_count(std::string& out, double rows) {
  // Whole, large and non-finite values take the compact form, so decimals appear only on fractions
  // below 10000: 3.5 gives 3.50.
  if (!std::isfinite(rows) || rows >= 10000 || rows == std::trunc(rows)) {
    util::append_compact_count(out, rows);
  } else {
    util::append_figure(out, rows, 2);
  }
}

std::string misestimate_text(double factor, derive::MisestimateDirection direction) {
  std::string out;
  append_misestimate_text(out, factor, direction);
  return out;
}

void append_misestimate_text(std::string& out, double factor,
                             derive::MisestimateDirection direction) {
  // The unrounded factor decides: 9.96 still takes one decimal, 10 takes none.
  util::append_figure(out, factor, factor >= 10 ? 0 : 1);
  out += direction == derive::MisestimateDirection::underestimated ? "x under" : "x over";
}

bool has_misestimate_mark(const derive::NodeMetrics& m) {
  // The negated comparison also marks a NaN factor, and one exactly at the threshold.
  return derive::misestimate_counts(m) &&
         !(*m.misestimate_factor < derive::MARKED_MISESTIMATE_FACTOR);
}

// Call only after has_misestimate_mark returned true: both optionals are read unchecked.
void append_misestimate_mark(std::string& out, const derive::NodeMetrics& m) {
  append_misestimate_text(out, *m.misestimate_factor, *m.misestimate_direction);
}

std::optional<std::string> misestimate_mark(const derive::NodeMetrics& m) {
  if (!has_misestimate_mark(m)) return std::nullopt;
  return misestimate_text(*m.misestimate_factor, *m.misestimate_direction);
}

bool never_executed(const model::PlanNode& node) {
  // A node without actual figures gives false: nothing says it did not run.
  return node.actual && node.actual->never_executed;
}

std::string_view clamp_reason(derive::ClampCause cause) {
  switch (cause) {
    case derive::ClampCause::parallel:
      return "servers before 13 time the shutdown of parallel workers in the Gather, not above it";
    case derive::ClampCause::asynchronous:
      return "asynchronous scans overlap in time";
    case derive::ClampCause::rounding:
      return "the plan rounds each loop's time to 0.001 ms";
    case derive::ClampCause::unexplained:
      break;
  }
  return "the plan's times do not add up here";
}

void reserve_output(std::string& out, std::size_t bytes) {
  if (out.capacity() - out.size() >= bytes) return;
  out.reserve(out.size() + bytes);
  // Must follow the reserve, which may move the buffer.
  util::prefer_huge_pages(out.data(), out.capacity());
}

std::size_t display_width(std::string_view text) {
  // Nearly every text a table holds is ASCII, whose bytes are its characters.
  unsigned char high = 0;
  // The OR keeps the top bit of any non-ASCII byte: "é" in UTF-8 is C3 A9, so its scalars are
  // counted, giving 1 and not 2.
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80 ? text.size() : util::count_scalars(text);
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  append_padded_left(out, text, width);
  return out;
}

// `text` must not view `out`, whose buffer the padding may move.
void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t chars = display_width(text);
  // The test keeps the unsigned subtraction from wrapping; a text wider than `width` is written
  // uncut.
  if (chars < width) out.append(width - chars, ' ');
  out += text;
}

}  // namespace trob::render
