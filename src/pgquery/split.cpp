/*
 * Turns a text into byte spans, one per statement, by running the C library's scanner-based
 * splitter on a terminated copy and checking each location and length it reports against the
 * text's size.
 */
#include "pgquery/split.h"

#include <pg_query.h>

#include <string>

#include "pgquery/exit_hook.h"

namespace trob::pgquery {

namespace {

// Frees the C result on every path out of split_statements.
class CResult {
 public:
  explicit CResult(PgQuerySplitResult result) : result_(result) {}
  // A copy would hold the same pointers, and the second destructor would free them again.
  CResult(const CResult&) = delete;
  CResult& operator=(const CResult&) = delete;
  ~CResult() { pg_query_free_split_result(result_); }
  const PgQuerySplitResult& get() const { return result_; }

 private:
  PgQuerySplitResult result_;
};

}  // namespace

std::optional<std::vector<StatementSpan>> split_statements(std::string_view sql) {
  // The C string would end at the first NUL, silently losing the statements after it.
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  ensure_exit_hook();
  const std::string text(sql);
  const CResult split(pg_query_split_with_scanner(text.c_str()));
  if (split.get().error != nullptr) return std::nullopt;

  std::vector<StatementSpan> spans;
  // A negative count cast to size_t would become a huge reservation.
  spans.reserve(static_cast<std::size_t>(split.get().n_stmts > 0 ? split.get().n_stmts : 0));
  for (int i = 0; i < split.get().n_stmts; ++i) {
    const PgQuerySplitStmt* stmt = split.get().stmts[i];
    if (stmt == nullptr || stmt->stmt_location < 0) continue;
    const auto location = static_cast<std::size_t>(stmt->stmt_location);
    if (location > sql.size()) continue;
    // A length of 0 means the statement runs to the end of the text.
    std::size_t length = sql.size() - location;
    // With 20 bytes and location 8, a stmt_len of 5 gives 5, while 0 or 30 leaves 12.
    if (stmt->stmt_len > 0 && static_cast<std::size_t>(stmt->stmt_len) < length) {
      length = static_cast<std::size_t>(stmt->stmt_len);
    }
    spans.push_back({.location = location, .length = length});
  }
  return spans;
}

}  // namespace trob::pgquery
