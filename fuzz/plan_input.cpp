// The one entry for plan text: cleaning, form detection and the reader the
// form picks, as the command runs it.
#include "clean/plan_input.h"

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = trob::fuzz::as_text(data, size);
  if (!trob::fuzz::readable_text(text)) return 0;
  auto plan = trob::clean::parse_plan_input(text, trob::clean::InputFormat::auto_);
  if (plan) trob::fuzz::check_plan_shape(*plan);
  return 0;
}
