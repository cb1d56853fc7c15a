// One reader on its own, on text that has not been through the cleaner.
#include "parse/text/text_reader.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = trob::fuzz::as_text(data, size);
  if (!trob::fuzz::readable_text(text)) return 0;
  auto plan = trob::parse_text::parse_text_plan(text);
  if (plan) trob::fuzz::check_plan_shape(*plan);
  return 0;
}
