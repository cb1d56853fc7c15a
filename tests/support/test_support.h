#pragma once

#include <filesystem>
#include <map>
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

// The PostgreSQL server that tests/snapshot/connect/test_server.sh starts:
// the one ctest started for the run (its info file named by
// TROB_TEST_SERVER_INFO), or one this program starts on first use and stops
// through stop_test_server_if_ours.
struct TestServer {
  std::map<std::string, std::string> info;  // the info file's key=value lines
  std::string skip;                         // why there is no server, when there is none
  std::string failure;                      // why it could not be started
  bool ours = false;
  std::filesystem::path info_file;

  std::string get(const std::string& key) const;
  std::filesystem::path dir() const { return get("dir"); }
};

TestServer& test_server();
void stop_test_server_if_ours();

}  // namespace trob::testing
