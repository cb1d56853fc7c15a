#include "render/format.h"

#include <fmt/format.h>

#include <cmath>

#include "util/number.h"
#include "util/text.h"

namespace trob::render {

std::string format_count(double rows) {
  if (!std::isfinite(rows) || rows >= 10000 || rows == std::trunc(rows)) {
    return util::format_compact_count(rows);
  }
  return util::format_figure(rows, 2);
}

std::string misestimate_text(double factor, derive::MisestimateDirection direction) {
  const std::string amount = util::format_figure(factor, factor >= 10 ? 0 : 1);
  const char* side = direction == derive::MisestimateDirection::underestimated ? "under" : "over";
  return fmt::format("{}x {}", amount, side);
}

std::optional<std::string> misestimate_mark(const derive::NodeMetrics& m) {
  if (!derive::misestimate_counts(m) || *m.misestimate_factor < derive::MARKED_MISESTIMATE_FACTOR) {
    return std::nullopt;
  }
  return misestimate_text(*m.misestimate_factor, *m.misestimate_direction);
}

bool never_executed(const model::PlanNode& node) {
  return node.actual && node.actual->never_executed;
}

std::string_view clamp_reason(derive::ClampCause cause) {
  switch (cause) {
    case derive::ClampCause::parallel:
      return "parallel workers make the attribution approximate";
    case derive::ClampCause::asynchronous:
      return "asynchronous scans overlap in time";
    case derive::ClampCause::rounding:
      return "the plan rounds each loop's time to 0.001 ms";
    case derive::ClampCause::unexplained:
      break;
  }
  return "the plan's times do not add up here";
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  append_padded_left(out, text, width);
  return out;
}

void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t chars = util::count_scalars(text);
  if (chars < width) out.append(width - chars, ' ');
  out += text;
}

}  // namespace trob::render
