// Runs each file named on the command line through the fuzz target once, so a
// saved input can be checked again without the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto content = trob::util::read_file_bytes(argv[i]);
    if (!content) {
      std::fprintf(stderr, "could not read %s\n", argv[i]);
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
  }
  return 0;
}
