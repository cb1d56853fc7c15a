#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "derive/metrics.h"

namespace trob::render {

// A row count as a short text: 2.5M, 12k, 42, 3.50.
std::string format_count(double rows);

// "12x under", "3.5x over": the factor without decimals from 10 on.
std::string misestimate_text(double factor, derive::MisestimateDirection direction);

// Pads a text on the left to `width` characters (Unicode scalar values).
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace trob::render
