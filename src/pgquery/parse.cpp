#include "pgquery/parse.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <pg_query.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "pgquery/exit_hook.h"

namespace trob::pgquery {

namespace {

// Every level of SQL nesting costs two message levels (the Node wrapper and
// the node itself). The decoder's default of 100 would refuse ordinary
// queries such as a long chain of || concatenations; this allows a thousand
// SQL levels while keeping the decoder's own recursion well inside the stack.
constexpr int DECODE_RECURSION_LIMIT = 2000;

// The library turns its tree into bytes by recursion, one C stack frame per
// level of nesting, with work that grows with the square of the depth; a
// long chain of operators (`a + a + ...`, `a ISNULL ISNULL ...`) overflows an
// ordinary stack or takes minutes. The decoder refuses such trees anyway, so
// the text is measured first: depth_bound() is an upper bound on how deeply it
// can nest. Shallow texts run on the calling thread, deeper ones on a thread
// whose stack holds the bound with room to spare (a level needs about 300
// bytes), and beyond that the text is refused unseen.
constexpr std::size_t SHALLOW_BOUND = 1000;
constexpr std::size_t MAX_BOUND = 20000;
constexpr std::size_t LARGE_STACK_BYTES = std::size_t{64} << 20;
// Statement structure above the expressions (statement, list entry ...).
constexpr std::size_t STRUCTURE_LEVELS = 64;

bool is_name_byte(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '$' || c >= 0x80;
}

bool is_blank_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The end of a quoted run that opened at `open` (the quote itself), with the
// quote doubled to stand for itself and, when `backslash` is set, a backslash
// escaping the next byte; the end of the text when it never closes.
std::size_t skip_quoted(std::string_view text, std::size_t open, bool backslash) {
  const char quote = text[open];
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (backslash && text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return text.size();
}

// The end of a dollar-quoted string whose opening tag starts at `open`, or
// absent when no tag starts there.
std::optional<std::size_t> skip_dollar_quoted(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
    return std::nullopt;
  }
  while (i < text.size() && text[i] != '$' && is_name_byte(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  if (i >= text.size() || text[i] != '$') return std::nullopt;
  const std::string_view tag = text.substr(open, i + 1 - open);
  const std::size_t close = text.find(tag, i + 1);
  return close == std::string_view::npos ? text.size() : close + tag.size();
}

// The end of a comment starting at `i`, or absent when none starts there.
std::optional<std::size_t> skip_comment(std::string_view text, std::size_t i) {
  if (text.substr(i, 2) == "--") {
    const std::size_t end = text.find('\n', i);
    return end == std::string_view::npos ? text.size() : end;
  }
  if (text.substr(i, 2) != "/*") return std::nullopt;
  std::size_t depth = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "/*") {
      ++depth;
      i += 2;
    } else if (text.substr(i, 2) == "*/") {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return text.size();
}

// Every level of a parse tree below the statement structure costs at least
// one token of its own within its list entry: an operator, a keyword, a name.
// List entries (split at commas) are siblings, and brackets open entries of
// their own, so the depth at any token is at most the tokens so far of the
// entry it stands in plus those of every entry that encloses it.
std::size_t depth_bound(std::string_view text) {
  std::vector<std::size_t> entries = {0};
  std::size_t enclosing = 0;  // sum of the counts of all but the innermost entry
  std::size_t deepest = 0;
  const auto count_token = [&] {
    ++entries.back();
    deepest = std::max(deepest, enclosing + entries.back());
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_blank_byte(c)) {
      ++i;
    } else if (const auto end = skip_comment(text, i)) {
      i = *end;
    } else if (c == '\'' || c == '"') {
      // An E'...' string takes backslash escapes; the E was counted as a name.
      const bool escapes = c == '\'' && i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
                           (i < 2 || !is_name_byte(static_cast<unsigned char>(text[i - 2])));
      count_token();
      i = skip_quoted(text, i, escapes);
    } else if (c == '$' && (i == 0 || !is_name_byte(static_cast<unsigned char>(text[i - 1])))) {
      count_token();
      const auto end = skip_dollar_quoted(text, i);
      i = end ? *end : i + 1;
    } else if (is_name_byte(c)) {
      count_token();
      while (i < text.size() && is_name_byte(static_cast<unsigned char>(text[i]))) ++i;
    } else if (c == '(' || c == '[') {
      count_token();
      enclosing += entries.back();
      entries.push_back(0);
      ++i;
    } else if (c == ')' || c == ']') {
      if (entries.size() > 1) {
        entries.pop_back();
        enclosing -= entries.back();
      }
      count_token();
      ++i;
    } else if (c == ',') {
      entries.back() = 0;
      ++i;
    } else if (c == ';') {
      entries.assign(1, 0);
      enclosing = 0;
      ++i;
    } else {
      count_token();
      ++i;
    }
  }
  return deepest + STRUCTURE_LEVELS;
}

struct ParseCall {
  const char* text;
  PgQueryProtobufParseResult result;
};

void* run_parse(void* arg) {
  auto* call = static_cast<ParseCall*>(arg);
  call->result = pg_query_parse_protobuf(call->text);
  return nullptr;
}

// Runs the parse on a thread with a large stack; absent when no such thread
// could be started.
std::optional<PgQueryProtobufParseResult> parse_on_large_stack(const char* text) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  ParseCall call{.text = text, .result = {}};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, LARGE_STACK_BYTES) == 0 &&
                       pthread_create(&thread, &attr, run_parse, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started || pthread_join(thread, nullptr) != 0) return std::nullopt;
  return call.result;
}

// Frees the C result on every path out of parse_sql.
class CResult {
 public:
  explicit CResult(PgQueryProtobufParseResult result) : result_(result) {}
  CResult(const CResult&) = delete;
  CResult& operator=(const CResult&) = delete;
  ~CResult() { pg_query_free_protobuf_parse_result(result_); }
  const PgQueryProtobufParseResult& get() const { return result_; }

 private:
  PgQueryProtobufParseResult result_;
};

}  // namespace

ParsedQuery::ParsedQuery(std::unique_ptr<google::protobuf::Arena> arena,
                         pg_query::ParseResult* result)
    : arena_(std::move(arena)), result_(result) {}

ParsedQuery::ParsedQuery(ParsedQuery&&) noexcept = default;
ParsedQuery& ParsedQuery::operator=(ParsedQuery&&) noexcept = default;
ParsedQuery::~ParsedQuery() = default;

std::optional<ParsedQuery> parse_sql(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t bound = depth_bound(sql);
  if (bound > MAX_BOUND) return std::nullopt;
  const std::string text(sql);
  std::optional<PgQueryProtobufParseResult> raw;
  if (bound <= SHALLOW_BOUND) {
    // The library's memory for this thread is released at exit.
    ensure_exit_hook();
    raw = pg_query_parse_protobuf(text.c_str());
  } else {
    raw = parse_on_large_stack(text.c_str());
  }
  if (!raw) return std::nullopt;
  const CResult parsed(*raw);
  if (parsed.get().error != nullptr) return std::nullopt;
  const PgQueryProtobuf& buffer = parsed.get().parse_tree;
  if (buffer.len > static_cast<std::size_t>(INT_MAX)) return std::nullopt;

  auto arena = std::make_unique<google::protobuf::Arena>();
  auto* result = google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(arena.get());
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const std::uint8_t*>(buffer.data),
                                                static_cast<int>(buffer.len));
  stream.SetRecursionLimit(DECODE_RECURSION_LIMIT);
  if (!result->ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) {
    return std::nullopt;
  }
  return ParsedQuery(std::move(arena), result);
}

}  // namespace trob::pgquery
