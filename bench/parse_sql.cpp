// What the SQL parser library alone takes for a text: its scan into tokens
// and its parse into the cheaper of the two forms of its tree that it writes
// (JSON), nothing read from either. A reference for the SQL inputs of
// bench/cold_runs.py: no reading of the tree can take less.
//
//     bench/parse_sql FILE
#include <pg_query.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: parse_sql FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "parse_sql: could not read %s\n", argv[1]);
    return 1;
  }
  const PgQueryScanResult scanned = pg_query_scan(text.c_str());
  const bool scan_failed = scanned.error != nullptr;
  pg_query_free_scan_result(scanned);
  const PgQueryParseResult parsed = pg_query_parse(text.c_str());
  const bool parse_failed = parsed.error != nullptr;
  pg_query_free_parse_result(parsed);
  pg_query_exit();
  return scan_failed || parse_failed ? 1 : 0;
}
