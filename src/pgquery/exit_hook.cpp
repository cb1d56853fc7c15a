/*
 * Hands pg_query_exit to std::atexit inside a function-local static's initializer, so later or
 * concurrent calls add no second registration.
 */
#include "pgquery/exit_hook.h"

#include <pg_query.h>

#include <cstdlib>

namespace trob::pgquery {

namespace {

extern "C" void release_parser_memory() { pg_query_exit(); }

}  // namespace

void ensure_exit_hook() {
  static const bool registered = [] {
    std::atexit(release_parser_memory);
    return true;
  }();
  (void)registered;
}

}  // namespace trob::pgquery
