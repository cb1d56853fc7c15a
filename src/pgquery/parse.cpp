#include "pgquery/parse.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <pg_query.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "pgquery/exit_hook.h"
#include "pgquery/json_tree.h"
#include "pgquery/scan.h"

namespace trob::pgquery {

namespace {

// The library turns its tree into bytes by recursion, one C stack frame per
// level of nesting (about 400 bytes a level), with work that grows with the
// square of the depth; a long chain of operators (`a + a + ...`,
// `a ISNULL ISNULL ...`) overflows an ordinary stack. The protobuf decoder
// recurses as deeply. So the text is measured first: depth_bound() is an upper
// bound on how deeply its tree can nest. Shallow texts run on the calling
// thread, deeper ones on a thread whose stack holds the bound with room to
// spare, and beyond that the text is refused unparsed.
constexpr std::size_t SHALLOW_BOUND = 1000;
constexpr std::size_t MAX_BOUND = 20000;
constexpr std::size_t LARGE_STACK_BYTES = std::size_t{64} << 20;
// Levels every text may have beyond what its tokens show: the statement, its
// list entries, the node and name parts of a leaf.
constexpr std::size_t STRUCTURE_LEVELS = 64;
// Levels that one bracket may add: a call and its argument, an indirection and
// its subscript.
constexpr std::size_t BRACKET_LEVELS = 3;
// Levels of statement or CASE structure that may stand between a bracket and
// the expressions in it: a subquery's link, its statement and clause, the OR
// and AND above a condition, a CASE and its WHEN.
constexpr std::size_t STATEMENT_LEVELS = 8;

// Whether a token is a leaf of the tree: a name or a constant, which nests
// nothing by itself. Keywords are not leaves, even those that may serve as
// names, so that the bound stays an upper bound.
bool is_leaf(const Token& token) {
  if (token.keyword != pg_query::NO_KEYWORD) return false;
  switch (token.kind) {
    case pg_query::IDENT:
    case pg_query::UIDENT:
    case pg_query::FCONST:
    case pg_query::SCONST:
    case pg_query::USCONST:
    case pg_query::BCONST:
    case pg_query::XCONST:
    case pg_query::ICONST:
    case pg_query::PARAM:
      return true;
    default:
      return false;
  }
}

// Keywords that begin a part of a statement: what went before them in the same
// bracket is complete, so their expressions are siblings of it, not children.
// FROM after DISTINCT (IS DISTINCT FROM) and GROUP after WITHIN (WITHIN GROUP)
// stand inside an expression and are no such start.
bool starts_statement_part(const Token& token, pg_query::Token previous) {
  switch (token.kind) {
    case pg_query::FROM:
      return previous != pg_query::DISTINCT;
    case pg_query::GROUP_P:
      return previous != pg_query::WITHIN;
    case pg_query::SELECT:
    case pg_query::WHERE:
    case pg_query::HAVING:
    case pg_query::ORDER:
    case pg_query::LIMIT:
    case pg_query::OFFSET:
    case pg_query::FETCH:
    case pg_query::WINDOW:
    case pg_query::RETURNING:
    case pg_query::VALUES:
    case pg_query::ON:
    case pg_query::USING:
    case pg_query::WHEN:
    case pg_query::THEN:
    case pg_query::ELSE:
      return true;
    default:
      return false;
  }
}

// Keywords whose every use nests what came before one level deeper: the
// branches of a UNION and a chain of joins are nested on their left.
bool nests_what_came_before(pg_query::Token kind) {
  return kind == pg_query::UNION || kind == pg_query::INTERSECT || kind == pg_query::EXCEPT ||
         kind == pg_query::JOIN;
}

// A bracket, or CASE ... END, and what the tokens in it so far may nest.
struct Frame {
  bool is_case = false;
  // Levels above the frame's first token.
  std::size_t enclosing = 0;
  // Levels of the frame's own structure.
  std::size_t structure = 0;
  // UNION branches and joins so far, each one level deeper than the next.
  std::size_t chain = 0;
  // Tokens that may nest, since the frame's last list entry or condition
  // began.
  std::size_t run = 0;
  // BETWEENs still waiting for their AND, which joins no conditions.
  std::size_t betweens = 0;

  std::size_t depth() const { return enclosing + structure + chain + run; }
};

// An upper bound on the nesting of the text's parse tree. Within one bracket,
// every level below a list entry or a condition needs a token of its own that
// is not a leaf: an operator, a keyword, a bracket. Commas, AND and OR and the
// starts of statement parts begin such an entry afresh: AND and OR chains are
// flat in the tree, and the OR and AND levels above a condition are counted
// once per bracket. A UNION or a join nests everything before it.
std::size_t depth_bound(const std::vector<Token>& tokens) {
  std::vector<Frame> frames = {Frame{}};
  std::size_t deepest = 0;
  pg_query::Token previous = pg_query::NUL;
  const auto begin_part = [&] {
    Frame& frame = frames.back();
    frame.run = 0;
    if (frames.size() > 1)
      frame.structure = std::max(frame.structure, BRACKET_LEVELS + STATEMENT_LEVELS);
  };
  const auto open = [&](bool is_case) {
    const std::size_t above = frames.back().depth();
    frames.push_back(
        Frame{.is_case = is_case,
              .enclosing = above,
              .structure = is_case ? BRACKET_LEVELS + STATEMENT_LEVELS : BRACKET_LEVELS});
    deepest = std::max(deepest, frames.back().depth());
  };
  for (const Token& token : tokens) {
    Frame& frame = frames.back();
    const pg_query::Token kind = token.kind;
    if (kind == pg_query::ASCII_59) {
      frames.assign(1, Frame{});
    } else if (kind == pg_query::ASCII_44) {
      frame.run = 0;
    } else if ((kind == pg_query::AND && frame.betweens == 0) || kind == pg_query::OR ||
               starts_statement_part(token, previous)) {
      begin_part();
    } else if (nests_what_came_before(kind)) {
      ++frame.chain;
      begin_part();
      deepest = std::max(deepest, frames.back().depth());
    } else if (kind == pg_query::ASCII_41 || kind == pg_query::ASCII_93) {
      // A stray closing bracket of a text that will not parse closes nothing.
      if (frames.size() > 1) frames.pop_back();
    } else if (kind == pg_query::END_P && frame.is_case) {
      frames.pop_back();
    } else if (!is_leaf(token)) {
      if (kind == pg_query::BETWEEN) ++frame.betweens;
      if (kind == pg_query::AND) --frame.betweens;
      ++frame.run;
      deepest = std::max(deepest, frame.depth());
      if (kind == pg_query::ASCII_40 || kind == pg_query::ASCII_91) open(false);
      if (kind == pg_query::CASE) open(true);
    }
    previous = kind;
  }
  return deepest + STRUCTURE_LEVELS;
}

// Levels that one token may add at most in depth_bound: one for itself, and
// a bracket's own and its statement's.
constexpr std::size_t TOKEN_LEVELS = 1 + BRACKET_LEVELS + STATEMENT_LEVELS;

// More tokens than the text can hold, counted without the scanner: a run of
// word characters is one token, or two where it begins with a digit or a
// dollar sign ("1abc" and "$1abc" scan as two), and every other byte that is
// not a blank one (inside quotes and comments too). Absent once the count
// passes `most`.
std::optional<std::size_t> tokens_at_most(std::string_view text, std::size_t most) {
  const auto is_word = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
  };
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
      continue;
    }
    if (!is_word(c)) {
      ++count;
      ++at;
    } else {
      count += (c >= '0' && c <= '9') || c == '$' ? 2 : 1;
      while (at < text.size() && is_word(static_cast<unsigned char>(text[at]))) ++at;
    }
    if (count > most) return std::nullopt;
  }
  return count;
}

// What a parse on some thread yields.
struct Outcome {
  std::unique_ptr<google::protobuf::Arena> arena;
  pg_query::ParseResult* result = nullptr;
  std::optional<ParseError> error;
};

// An outcome whose tree is empty, on an arena of its own, to be filled.
Outcome with_empty_tree() {
  Outcome outcome;
  outcome.arena = std::make_unique<google::protobuf::Arena>();
  outcome.result =
      google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(outcome.arena.get());
  return outcome;
}

// Where the parser's 1-based character position falls in the text, as a byte
// offset; the library counts characters of UTF-8 text.
std::optional<std::size_t> byte_offset(std::string_view text, int cursor) {
  if (cursor <= 0) return std::nullopt;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++characters == static_cast<std::size_t>(cursor)) return i;
  }
  return text.size();
}

// Frees a C result of the library on every path out of a parse.
template <typename Result, void (*release)(Result)>
class CResult {
 public:
  explicit CResult(Result result) : result_(result) {}
  CResult(const CResult&) = delete;
  CResult& operator=(const CResult&) = delete;
  ~CResult() { release(result_); }
  const Result& get() const { return result_; }

 private:
  Result result_;
};

using JsonResult = CResult<PgQueryParseResult, pg_query_free_parse_result>;
using BinaryResult = CResult<PgQueryProtobufParseResult, pg_query_free_protobuf_parse_result>;

ParseError refusal(const PgQueryError& error, std::string_view text) {
  return ParseError{.message = error.message != nullptr ? error.message : "",
                    .position = byte_offset(text, error.cursorpos),
                    .by_grammar = true};
}

// Reads the library's binary form of the tree into `into`, with the decoder
// allowed two message levels (the Node wrapper and the node) per level of
// nesting.
std::optional<ParseError> decode_binary(const std::string& text, std::size_t bound,
                                        pg_query::ParseResult& into) {
  const BinaryResult parsed(pg_query_parse_protobuf(text.c_str()));
  if (const PgQueryError* error = parsed.get().error) return refusal(*error, text);
  const PgQueryProtobuf& buffer = parsed.get().parse_tree;
  if (buffer.len > static_cast<std::size_t>(INT_MAX)) {
    return ParseError{.message = "the parse tree is too large", .position = {}};
  }
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const std::uint8_t*>(buffer.data),
                                                static_cast<int>(buffer.len));
  stream.SetRecursionLimit(static_cast<int>(2 * bound));
  if (!into.ParseFromCodedStream(&stream) || !stream.ConsumedEntireMessage()) {
    return ParseError{.message = "the parse tree could not be decoded", .position = {}};
  }
  return std::nullopt;
}

void decode_binary(const std::string& text, std::size_t bound, Outcome& outcome) {
  outcome = with_empty_tree();
  outcome.error = decode_binary(text, bound, *outcome.result);
}

// SQL a process parses before its trees are read from the JSON form: its
// reader needs the descriptors of the library's whole schema, whose building
// takes some milliseconds, which a few statements do not repay.
constexpr std::size_t JSON_FROM_BYTES = std::size_t{256} << 10;

bool through_json(std::size_t size) {
  static std::atomic<std::size_t> parsed = 0;
  return parsed.fetch_add(size, std::memory_order_relaxed) + size >= JSON_FROM_BYTES;
}

// Parses and decodes on the calling thread. Past the first SQL of a process,
// the tree is read from the library's JSON form, which it writes in one walk;
// its binary form measures every message once for each message above it,
// which on a long text is most of the run. The binary form is read where the
// JSON form holds something its reader does not expect.
Outcome parse_and_decode(const std::string& text, std::size_t bound) {
  Outcome outcome;
  if (through_json(text.size())) {
    const JsonResult parsed(pg_query_parse(text.c_str()));
    if (const PgQueryError* error = parsed.get().error) {
      outcome.error = refusal(*error, text);
      return outcome;
    }
    outcome = with_empty_tree();
    if (parsed.get().parse_tree != nullptr &&
        read_json_tree(parsed.get().parse_tree, *outcome.result)) {
      return outcome;
    }
  }
  decode_binary(text, bound, outcome);
  return outcome;
}

struct ThreadCall {
  const std::string* text;
  std::size_t bound;
  Outcome outcome;
};

void* run_on_thread(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  call->outcome = parse_and_decode(*call->text, call->bound);
  return nullptr;
}

// Runs the parse on a thread with a large stack; absent when no such thread
// could be started.
std::optional<Outcome> parse_on_large_stack(const std::string& text, std::size_t bound) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  ThreadCall call{.text = &text, .bound = bound, .outcome = {}};
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, LARGE_STACK_BYTES) == 0 &&
                       pthread_create(&thread, &attr, run_on_thread, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started || pthread_join(thread, nullptr) != 0) return std::nullopt;
  return std::move(call.outcome);
}

}  // namespace

// Builds the value from a finished parse; a friend of ParsedQuery.
struct ParseRun {
  static ParsedQuery make(Outcome outcome) {
    return ParsedQuery(std::move(outcome.arena), outcome.result);
  }
};

ParsedQuery::ParsedQuery(std::unique_ptr<google::protobuf::Arena> arena,
                         pg_query::ParseResult* result)
    : arena_(std::move(arena)), result_(result) {}

ParsedQuery::ParsedQuery(ParsedQuery&&) noexcept = default;
ParsedQuery& ParsedQuery::operator=(ParsedQuery&&) noexcept = default;
ParsedQuery::~ParsedQuery() = default;

namespace {

// Parses a text whose tree nests no more deeply than `bound`.
std::expected<ParsedQuery, ParseError> parse_within(std::string_view sql, std::size_t bound) {
  if (const std::size_t nul = sql.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(ParseError{.message = "the text holds a NUL byte", .position = nul});
  }
  if (bound > MAX_BOUND) {
    return std::unexpected(ParseError{
        .message =
            fmt::format("it nests more deeply than the {} levels that are read safely", MAX_BOUND),
        .position = {}});
  }
  const std::string text(sql);
  std::optional<Outcome> outcome;
  if (bound <= SHALLOW_BOUND) {
    // The library's memory for this thread is released at exit.
    ensure_exit_hook();
    outcome = parse_and_decode(text, bound);
  } else {
    outcome = parse_on_large_stack(text, bound);
  }
  if (!outcome) {
    return std::unexpected(
        ParseError{.message = "no thread could be started to parse it", .position = {}});
  }
  if (outcome->error) return std::unexpected(std::move(*outcome->error));
  return ParseRun::make(std::move(*outcome));
}

}  // namespace

std::expected<ParsedQuery, ParseError> parse_query(std::string_view sql) {
  // A short text is measured by its bytes: scanning it would cost as much as
  // the parse, once for every plan condition and every statement of a dump.
  constexpr std::size_t most = (SHALLOW_BOUND - STRUCTURE_LEVELS) / TOKEN_LEVELS;
  if (const std::optional<std::size_t> tokens = tokens_at_most(sql, most)) {
    return parse_within(sql, *tokens * TOKEN_LEVELS + STRUCTURE_LEVELS);
  }
  return parse_query(sql, scan_tokens(sql));
}

namespace {

// A text longer than this is parsed in parts of about this size, each cut
// after the end of a statement: the library holds the whole tree of what it
// parses several times over (its nodes, its JSON form and a copy of it), which
// for a text of thousands of statements is a hundred times the text.
constexpr std::size_t PART_BYTES = std::size_t{256} << 10;

// The statement ends (';' tokens) after which the text is cut; none for a
// text of one part.
std::vector<std::size_t> part_cuts(std::string_view sql, const std::vector<Token>& tokens) {
  std::vector<std::size_t> cuts;
  if (sql.size() <= PART_BYTES) return cuts;
  std::size_t part_start = 0;
  for (const Token& token : tokens) {
    if (token.kind == pg_query::ASCII_59 && token.start >= part_start + PART_BYTES &&
        token.start + 1 < sql.size() && sql[token.start] == ';') {
      cuts.push_back(token.start);
      part_start = token.start;
    }
  }
  return cuts;
}

// Reads the part [start, end) of the text into `into`, after what it holds;
// false when the part does not parse or its tree is not read. Each part after
// the first begins with the ';' that ended the part before it, so that its
// first statement begins where it would in the whole text and no node of the
// part stands at its first byte (a position of 0 is left out of the library's
// JSON form, and could not be moved on).
bool read_part(std::string_view sql, std::size_t start, std::size_t end, std::size_t bound,
               google::protobuf::Arena& arena, pg_query::ParseResult& into) {
  const std::string part(sql.substr(start, end - start));
  const int before = into.stmts_size();
  {
    const JsonResult parsed(pg_query_parse(part.c_str()));
    if (parsed.get().error != nullptr) return false;
    if (parsed.get().parse_tree != nullptr &&
        read_json_tree(parsed.get().parse_tree, into, start)) {
      return true;
    }
  }
  // The part's binary form, its positions moved on as the reader moves them,
  // in place of what the reader had taken.
  into.mutable_stmts()->DeleteSubrange(before, into.stmts_size() - before);
  auto& alone = *google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(&arena);
  if (decode_binary(part, bound, alone) || !shift_positions(alone, start)) return false;
  for (pg_query::RawStmt& statement : *alone.mutable_stmts()) into.add_stmts()->Swap(&statement);
  return true;
}

// Calls `read(start, end)` for each part of the text, in order, until one
// returns false; whether none did.
template <typename Read>
bool each_part(std::string_view sql, const std::vector<std::size_t>& cuts, Read read) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] + 1 : sql.size();
    if (!read(start, end)) return false;
    if (i < cuts.size()) start = cuts[i];
  }
  return true;
}

// Where a text may be parsed in parts: its bound, and the cuts (none when it
// is short, deep or holds a NUL byte).
std::vector<std::size_t> cuts_for_parts(std::string_view sql, const std::vector<Token>& tokens,
                                        std::size_t bound) {
  if (bound > SHALLOW_BOUND || sql.find('\0') != std::string_view::npos) return {};
  return part_cuts(sql, tokens);
}

// Parses the text part by part into one tree, as one parse of it would give;
// absent when a part does not parse or its tree is not read, which leaves the
// whole text to one parse.
std::optional<Outcome> parse_in_parts(std::string_view sql, const std::vector<std::size_t>& cuts,
                                      std::size_t bound) {
  ensure_exit_hook();
  Outcome outcome = with_empty_tree();
  if (!each_part(sql, cuts, [&](std::size_t start, std::size_t end) {
        return read_part(sql, start, end, bound, *outcome.arena, *outcome.result);
      })) {
    return std::nullopt;
  }
  return outcome;
}

}  // namespace

std::expected<ParsedQuery, ParseError> parse_query(
    std::string_view sql, const std::optional<std::vector<Token>>& tokens) {
  // A text the scanner refuses is refused by the parser too, at the same
  // token and before it builds any tree; it is parsed on the large stack for
  // its message.
  const std::size_t bound = tokens ? depth_bound(*tokens) : MAX_BOUND;
  if (tokens) {
    if (const std::vector<std::size_t> cuts = cuts_for_parts(sql, *tokens, bound); !cuts.empty()) {
      if (std::optional<Outcome> outcome = parse_in_parts(sql, cuts, bound)) {
        return ParseRun::make(std::move(*outcome));
      }
    }
  }
  return parse_within(sql, bound);
}

bool parse_each_part(std::string_view sql, const std::vector<Token>& tokens,
                     const std::function<void(const pg_query::ParseResult&)>& use) {
  const std::size_t bound = depth_bound(tokens);
  const std::vector<std::size_t> cuts = cuts_for_parts(sql, tokens, bound);
  if (cuts.empty()) return false;
  ensure_exit_hook();
  return each_part(sql, cuts, [&](std::size_t start, std::size_t end) {
    google::protobuf::Arena arena;
    auto& tree = *google::protobuf::Arena::CreateMessage<pg_query::ParseResult>(&arena);
    if (!read_part(sql, start, end, bound, arena, tree)) return false;
    use(tree);
    return true;
  });
}

std::optional<ParsedQuery> parse_sql(std::string_view sql) {
  std::expected<ParsedQuery, ParseError> parsed = parse_query(sql);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace trob::pgquery
