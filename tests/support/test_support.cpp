#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace trob::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::filesystem::path> corpus_dir() {
  std::filesystem::path dir(TROB_CORPUS_DIR);
  if (!std::filesystem::exists(dir / "manifest.tsv")) return std::nullopt;
  return dir;
}

std::vector<CorpusEntry> corpus_manifest() {
  std::vector<CorpusEntry> entries;
  const auto dir = corpus_dir();
  if (!dir) return entries;
  std::istringstream lines(read_file(*dir / "manifest.tsv"));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    fields.resize(6);
    CorpusEntry entry{fields[0], fields[1], fields[2], std::nullopt, fields[4]};
    if (!fields[3].empty()) entry.nodes = std::stoul(fields[3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::filesystem::path corpus_file(std::string_view tail) {
  const auto dir = corpus_dir();
  if (!dir) return {};
  for (const auto& entry : corpus_manifest()) {
    const std::string_view path = entry.path;
    if (path == tail || (path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/')) {
      return *dir / entry.path;
    }
  }
  return {};
}

std::filesystem::path fixtures_dir() { return TROB_FIXTURES_DIR; }

}  // namespace trob::testing
