#pragma once

// The cases of tests/golden: one directory each, holding the input plan, an
// `args` file (one argument per line, paths relative to the directory) and
// the expected output.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace trob::testing {

inline std::vector<std::string> golden_cases() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  if (!fs::is_directory(TROB_GOLDEN_DIR)) return names;
  for (const auto& entry : fs::directory_iterator(TROB_GOLDEN_DIR)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> read_args(const std::filesystem::path& file) {
  std::vector<std::string> args;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) args.push_back(line);
  }
  return args;
}

}  // namespace trob::testing
