/*
 * Gives tests their input files and a PostgreSQL server to talk to. Folders come from macros set
 * at compile time, and a missing corpus gives empty results, which lets a test skip. The server is
 * settled once per process, on the first call of test_server, either from an info file named in
 * the environment or by running a script. stop_test_server_if_ours ends only a server that this
 * process set out to start.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace trob::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The test fails but the function goes on, and the caller gets an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<std::filesystem::path> corpus_dir() {
  std::filesystem::path dir(TROB_CORPUS_DIR);
  // The manifest decides, so a folder without it counts as no corpus.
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
    // Pads short rows with empty fields, so the indexes below exist for a row that ends early.
    fields.resize(6);
    CorpusEntry entry{fields[0], fields[1], fields[2], std::nullopt, fields[4]};
    // An empty count stays absent; text that does not begin with a number makes stoul throw.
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
    // The slash check keeps a.txt from matching plans/ba.txt. Equality is tested first, so here
    // the path is longer than tail and the index cannot wrap around.
    if (path == tail || (path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/')) {
      return *dir / entry.path;
    }
  }
  return {};
}

std::filesystem::path fixtures_dir() { return TROB_FIXTURES_DIR; }

namespace {

std::filesystem::path test_server_script() {
  return fixtures_dir().parent_path() / "snapshot" / "connect" / "test_server.sh";
}

std::map<std::string, std::string> read_info(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign, so a=b=c gives the value b=c.
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Set once this program has asked for the server, so that stopping it never
// starts one.
bool test_server_asked = false;

}  // namespace

// A missing key and an empty value look alike to the caller.
std::string TestServer::get(const std::string& key) const {
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

TestServer& test_server() {
  // The initializer runs once, so a failed start is remembered and not tried again.
  static TestServer s = [] {
    test_server_asked = true;
    TestServer out;
    const char* shared = std::getenv("TROB_TEST_SERVER_INFO");
    // A variable that names a file which does not exist falls through to starting a server here.
    if (shared != nullptr && std::filesystem::exists(shared)) {
      out.info_file = shared;
    } else {
      out.ours = true;
      // The process id keeps test programs that run side by side from sharing an info file.
      const std::string pid = std::to_string(getpid());
      out.info_file = std::filesystem::temp_directory_path() / ("trob-pg-" + pid + ".info");
      const std::string command =
          "'" + test_server_script().string() + "' start '" + out.info_file.string() + "' " + pid;
      // ours is already set, so the stop script also runs after a failed start.
      if (std::system(command.c_str()) != 0) {
        out.failure = "the test server did not start: " + command;
        return out;
      }
    }
    out.info = read_info(out.info_file);
    out.skip = out.get("skip");
    if (out.skip.empty() && out.get("port").empty()) {
      out.failure = "no test server is described in " + out.info_file.string();
    }
    return out;
  }();
  return s;
}

void stop_test_server_if_ours() {
  // Without this check the call below would start a server just to stop it.
  if (!test_server_asked) return;
  TestServer& s = test_server();
  if (!s.ours) return;
  const std::string command =
      "'" + test_server_script().string() + "' stop '" + s.info_file.string() + "'";
  (void)std::system(command.c_str());
}

}  // namespace trob::testing
