#pragma once

#include <cstddef>
#include <string>

namespace trob::bench {

// Large, realistic plans for the benchmarks: the same deterministic tree of
// about `nodes` nodes (joins over scans with filters, index conditions,
// sorts, hashes and buffer counters), printed the way PostgreSQL 15 prints
// EXPLAIN (ANALYZE, BUFFERS) in each of its four forms, summary included.
// The tree is kept shallow enough for every reader's nesting limit.
std::string generate_text_plan(std::size_t nodes);
std::string generate_json_plan(std::size_t nodes);
std::string generate_yaml_plan(std::size_t nodes);
std::string generate_xml_plan(std::size_t nodes);

}  // namespace trob::bench
