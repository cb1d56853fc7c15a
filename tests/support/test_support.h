#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trob::testing {

// The whole content of a file; fails the current test when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The folder of public plans, or absent when this checkout has none.
std::optional<std::filesystem::path> corpus_dir();

// One row of the corpus manifest.
struct CorpusEntry {
  std::string path;  // relative to the corpus folder
  std::string form;
  std::string noise;
  std::optional<std::size_t> nodes;
  std::string pg_version;
};

std::vector<CorpusEntry> corpus_manifest();

// The corpus file whose manifest path is `tail` or ends in "/" and `tail`;
// empty when the corpus or the file is absent.
std::filesystem::path corpus_file(std::string_view tail);

std::filesystem::path fixtures_dir();

}  // namespace trob::testing
