// Writes one generated plan to standard output, for timing the whole program:
//   generate_plan <nodes> <text|json|yaml|xml>
//   generate_plan <children> <dense-text|dense-json>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plan_generator.h"
#include "util/number.h"

// The exit status tells a calling script what happened: 2 for wrong arguments, 1 for a short write
// and 0 for a plan written whole.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: generate_plan <nodes> <text|json|yaml|xml|dense-text|dense-json>\n", stderr);
    return 2;
  }
  const auto nodes = trob::util::parse_u64(argv[1]);
  const std::string_view form = argv[2];
  if (!nodes) {
    std::fputs("generate_plan: the node count must be a whole number\n", stderr);
    return 2;
  }
  // The plan is built whole in memory and written once, after the count and the form have been
  // accepted, so wrong arguments leave standard output empty.
  std::string plan;
  if (form == "text") {
    plan = trob::bench::generate_text_plan(*nodes);
  } else if (form == "json") {
    plan = trob::bench::generate_json_plan(*nodes);
  } else if (form == "yaml") {
    plan = trob::bench::generate_yaml_plan(*nodes);
  } else if (form == "xml") {
    plan = trob::bench::generate_xml_plan(*nodes);
  } else if (form == "dense-text") {
    // In the dense forms the number counts the scans under one Append, so 100 gives a tree of 101
    // nodes.
    plan = trob::bench::generate_dense_text_plan(*nodes);
  } else if (form == "dense-json") {
    plan = trob::bench::generate_dense_json_plan(*nodes);
  } else {
    std::fputs("generate_plan: the form is one of text, json, yaml, xml, dense-text, dense-json\n",
               stderr);
    return 2;
  }
  return std::fwrite(plan.data(), 1, plan.size(), stdout) == plan.size() ? 0 : 1;
}
