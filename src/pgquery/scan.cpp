#include "pgquery/scan.h"

#include <google/protobuf/arena.h>
#include <pg_query.h>

#include <climits>
#include <string>

#include "pgquery/exit_hook.h"

namespace trob::pgquery {

namespace {

// Frees the C result on every path out of scan_tokens.
class CResult {
 public:
  explicit CResult(PgQueryScanResult result) : result_(result) {}
  CResult(const CResult&) = delete;
  CResult& operator=(const CResult&) = delete;
  ~CResult() { pg_query_free_scan_result(result_); }
  const PgQueryScanResult& get() const { return result_; }

 private:
  PgQueryScanResult result_;
};

}  // namespace

std::optional<std::vector<Token>> scan_tokens(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  ensure_exit_hook();
  const std::string text(sql);
  const CResult scanned(pg_query_scan(text.c_str()));
  if (scanned.get().error != nullptr) return std::nullopt;
  const PgQueryProtobuf& buffer = scanned.get().pbuf;
  if (buffer.len > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  // The token list is flat, so the decoder's default recursion limit holds.
  // On an arena, its million tokens are not a million allocations.
  google::protobuf::Arena arena;
  auto& result = *google::protobuf::Arena::CreateMessage<pg_query::ScanResult>(&arena);
  if (!result.ParseFromArray(buffer.data, static_cast<int>(buffer.len))) return std::nullopt;

  std::vector<Token> tokens;
  tokens.reserve(static_cast<std::size_t>(result.tokens_size()));
  for (const pg_query::ScanToken& token : result.tokens()) {
    if (token.token() == pg_query::SQL_COMMENT || token.token() == pg_query::C_COMMENT) continue;
    if (token.start() < 0 || token.end() < token.start()) continue;
    const auto start = static_cast<std::size_t>(token.start());
    const auto end = static_cast<std::size_t>(token.end());
    if (end > sql.size()) continue;
    tokens.push_back(
        {.start = start, .end = end, .kind = token.token(), .keyword = token.keyword_kind()});
  }
  return tokens;
}

}  // namespace trob::pgquery
