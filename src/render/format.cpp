#include "render/format.h"

#include <fmt/format.h>

#include <cmath>

#include "util/number.h"
#include "util/text.h"

namespace trob::render {

std::string format_count(double rows) {
  if (rows >= 1000000) return util::format_fixed(rows / 1000000, 1) + "M";
  if (rows >= 10000) return util::format_fixed(rows / 1000, 0) + "k";
  if (std::isfinite(rows) && rows == std::trunc(rows)) return util::format_fixed(rows, 0);
  return util::format_fixed(rows, 2);
}

std::string misestimate_text(double factor, derive::MisestimateDirection direction) {
  const std::string amount = util::format_fixed(factor, factor >= 10 ? 0 : 1);
  const char* side = direction == derive::MisestimateDirection::underestimated ? "under" : "over";
  return fmt::format("{}x {}", amount, side);
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t chars = util::count_scalars(text);
  std::string out;
  if (chars < width) out.assign(width - chars, ' ');
  out += text;
  return out;
}

}  // namespace trob::render
