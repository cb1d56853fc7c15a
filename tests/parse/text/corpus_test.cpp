#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parse/text/text_reader.h"
#include "support/test_support.h"
#include "util/text.h"

namespace trob::parse_text {
namespace {

// Noise the text reader copes with on its own: line ends and indentation.
bool reader_handles_noise(std::string_view noise) {
  while (!noise.empty()) {
    const std::size_t comma = noise.find(',');
    const std::string_view token = noise.substr(0, comma);
    if (token != "none" && token != "crlf" && token != "indented" && token != "tabs") return false;
    noise = comma == std::string_view::npos ? std::string_view() : noise.substr(comma + 1);
  }
  return true;
}

// Text plans of other projects without paste noise: each must read, and where
// the manifest counts its nodes, into that many nodes.
TEST(Corpus, ReadsCleanTextPlans) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "no corpus in this checkout";
  for (const auto& entry : testing::corpus_manifest()) {
    if (entry.form != "text" || !reader_handles_noise(entry.noise)) continue;
    SCOPED_TRACE(entry.path);
    const std::string text = testing::read_file(*dir / entry.path);
    // An auto_explain body opens with its query text, which the cleaner takes off.
    if (util::trim(text).starts_with("Query Text:")) continue;
    const auto plan = parse_text_plan(text);
    if (!plan) {
      ADD_FAILURE() << plan.error().display();
      continue;
    }
    if (entry.nodes) {
      EXPECT_EQ(plan->nodes.size(), *entry.nodes);
    }
  }
}

}  // namespace
}  // namespace trob::parse_text
