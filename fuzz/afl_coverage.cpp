// Edge coverage for AFL++ from GCC's basic-block hook. GCC calls
// __sanitizer_cov_trace_pc at the start of every instrumented block; the edge
// between the previous block and this one is counted in AFL++'s shared map,
// the way AFL++'s own compiler pass would count it.
#include <cstdint>

extern "C" {

extern std::uint8_t* __afl_area_ptr;

// The map size AFL++ uses when the target does not ask for another.
constexpr std::uintptr_t MAP_SIZE = 1 << 16;

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t previous = 0;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Call sites lie a few bytes apart; the multiply spreads them over the map.
  const std::uintptr_t block = (here ^ (here >> 15)) * 0x9E3779B97F4A7C15ull >> 40;
  ++__afl_area_ptr[(block ^ previous) & (MAP_SIZE - 1)];
  // Shifted, so that A->B and B->A are different edges.
  previous = block >> 1;
}
}
