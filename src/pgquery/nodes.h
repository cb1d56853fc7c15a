#pragma once

// The message types of libpg_query's decoded parse tree (pg_query::ParseResult,
// pg_query::RawStmt, pg_query::Node and the node messages), generated from the
// schema the library ships. Read their typed fields directly; locations are
// 0-based byte offsets into the parsed text, -1 where the parser recorded none.
#include <pg_query.pb.h>  // IWYU pragma: export
