/*
 * Reads SQL expressions to answer three questions: how they look without column qualifiers,
 * whether they could be immutable enough to index, and whether an equality on a truncated date can
 * become a range on the bare column. The first two scan the text into tokens and walk it one
 * dotted name at a time, telling types, calls and columns apart by the neighbouring tokens. The
 * range rewrite works on the text with regular expressions instead, and accepts only a few fixed
 * spellings. Whatever cannot be read gives the text back unchanged, an unknown verdict or no
 * rewrite.
 */
#include "advise/index_expression.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "pgquery/scan.h"
#include "schema/lookups.h"
#include "util/text.h"

namespace trob::advise {

namespace {

using pgquery::Token;

// Folds ASCII letters only; bytes of other characters pass through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An identifier, or a keyword standing where one may (`name`, `day`).
bool name_like(const Token& token) {
  return token.kind == pg_query::IDENT || token.keyword != pg_query::NO_KEYWORD;
}

bool is(const Token& token, pg_query::Token kind) { return token.kind == kind; }

// Tokens hold offsets into text, and text is a view, so the caller's string must outlive this.
struct Scanned {
  std::string_view text;
  std::vector<Token> tokens;

  // Does no bounds check, unlike dot and open below: i must be a valid token index.
  std::string_view at(std::size_t i) const {
    return text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
  }
  bool dot(std::size_t i) const { return i < tokens.size() && is(tokens[i], pg_query::ASCII_46); }
  bool open(std::size_t i) const { return i < tokens.size() && is(tokens[i], pg_query::ASCII_40); }
  // The last token of the dotted name that starts at i.
  std::size_t chain_end(std::size_t i) const {
    while (dot(i + 1) && i + 2 < tokens.size() && name_like(tokens[i + 2])) i += 2;
    // For `a.b.c` the index moves from a to b to c, two tokens at a time. A dot with no name after
    // it, as in `t.*`, ends the chain at the name before it.
    return i;
  }
  // Whether the name at i names a type: after `::`, or after AS in a CAST.
  bool names_type(std::size_t i) const {
    // The first token has nothing before it to make it a type.
    if (i == 0) return false;
    const Token& before = tokens[i - 1];
    return is(before, pg_query::TYPECAST) ||
           (before.keyword != pg_query::NO_KEYWORD && lowered(at(i - 1)) == "as");
  }
};

// Empty when the scanner rejects the text; callers then fall back rather than guess.
std::optional<Scanned> scan(std::string_view text) {
  auto tokens = pgquery::scan_tokens(text);
  if (!tokens) return std::nullopt;
  return Scanned{text, std::move(*tokens)};
}

// What an expression holds, as far as immutability goes.
struct Parts {
  // Each call, lower-cased, with its number of arguments.
  std::vector<std::pair<std::string, std::size_t>> calls;
  std::vector<std::string> cast_types;
  // The last part of each dotted name, in the letter case it was written in.
  std::vector<std::string> columns;
  // Set by words such as current_date, which read the clock without being written as a call.
  bool clock = false;
};

// Counts the commas directly inside the parenthesis at open. `f(a, g(b, c))` has one at depth 1,
// so it has two arguments; the comma of the inner call lies at depth 2 and is passed over.
std::size_t argument_count(const Scanned& s, std::size_t open) {
  std::size_t depth = 0;
  std::size_t commas = 0;
  for (std::size_t i = open; i < s.tokens.size(); ++i) {
    if (is(s.tokens[i], pg_query::ASCII_40)) {
      ++depth;
    } else if (is(s.tokens[i], pg_query::ASCII_41)) {
      // A closing parenthesis right after the opening one means no arguments, where commas + 1
      // would say one.
      if (--depth == 0) return i == open + 1 ? 0 : commas + 1;
    } else if (depth == 1 && is(s.tokens[i], pg_query::ASCII_44)) {
      ++commas;
    }
  }
  return commas + 1;
}

// A type name as one word: `timestamp with time zone` is timestamptz.
std::string type_at(const Scanned& s, std::size_t i) {
  // Takes the last part of the name, so `pg_catalog.date` reads as `date`.
  std::string type = lowered(s.at(s.chain_end(i)));
  const std::size_t next = s.chain_end(i) + 1;
  if ((type == "timestamp" || type == "time") && next < s.tokens.size() &&
      lowered(s.at(next)) == "with") {
    type += "tz";
  }
  return type;
}

Parts parts_of(const Scanned& s) {
  Parts parts;
  constexpr std::array CLOCK = {"current_date", "current_time", "current_timestamp", "localtime",
                                "localtimestamp"};
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    // A name right after a dot belongs to what stands before it, as y does in `(x).y`, and is not
    // a column of its own.
    if (!name_like(s.tokens[i]) || (i > 0 && s.dot(i - 1))) continue;
    const std::size_t end = s.chain_end(i);
    const std::string last = lowered(s.at(end));
    // Types are tested before calls because a type can carry parentheses too: `x::numeric(10,2)`
    // would otherwise count as a call with two arguments.
    if (s.names_type(i)) {
      parts.cast_types.push_back(type_at(s, i));
    } else if (s.open(end + 1)) {
      parts.calls.emplace_back(last, argument_count(s, end + 1));
    } else if (std::ranges::find(CLOCK, last) != CLOCK.end()) {
      // Has to be tested before the keyword classes below, which would drop a reserved word such
      // as current_date without a trace.
      parts.clock = true;
    } else if (s.tokens[end].keyword == pg_query::NO_KEYWORD ||
               s.tokens[end].keyword == pg_query::UNRESERVED_KEYWORD ||
               s.tokens[end].keyword == pg_query::COL_NAME_KEYWORD) {
      parts.columns.push_back(std::string(s.at(end)));
    }
    // Jumps to the end of the chain, so the parts of one dotted name are not read again.
    i = end;
  }
  return parts;
}

// Takes the short names and the long spelling; searching for the phrase also finds it after a
// precision, as in `timestamp(3) with time zone`.
bool time_zoned(std::string_view type_name) {
  const std::string type = lowered(type_name);
  return type == "timestamptz" || type.find("with time zone") != std::string::npos ||
         type == "timetz";
}

}  // namespace

// `lower(o.name)` becomes `lower(name)`. Text that cannot be scanned is returned as it came.
std::string strip_column_qualifiers(std::string_view expression) {
  const std::optional<Scanned> s = scan(expression);
  if (!s) return std::string(expression);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s->tokens.size(); ++i) {
    if (!name_like(s->tokens[i]) || (i > 0 && s->dot(i - 1))) continue;
    const std::size_t end = s->chain_end(i);
    // A qualified function or type keeps its schema.
    if (end != i && !s->open(end + 1) && !s->names_type(i)) {
      // Copies what lies between the last cut and this name, then moves copied to the last part of
      // the name, which skips the qualifier. In `lower(o.name)` this appends `lower(` and goes on
      // from `name`.
      out.append(expression.substr(copied, s->tokens[i].start - copied));
      copied = s->tokens[end].start;
    }
    i = end;
  }
  // The rest after the last cut, or the whole expression when nothing was cut.
  out.append(expression.substr(copied));
  return out;
}

// Returns not_immutable as soon as one part proves it, while doubt is only noted in verdict, so a
// later part can still settle the matter. Without a relation no column type is known, and date
// functions are then judged as if they read the time zone.
Immutability expression_immutability(std::string_view expression,
                                     const schema::Relation* relation) {
  const std::optional<Scanned> s = scan(expression);
  if (!s) return Immutability::unknown;
  const Parts parts = parts_of(*s);
  if (parts.clock) return Immutability::not_immutable;
  // The types of the columns, where the relation gives them all.
  bool types_known = relation != nullptr;
  // One flag for the whole expression: a call or cast is not matched to the column it works on, so
  // a single time-zoned column counts against all of them.
  bool zoned = false;
  for (const std::string& name : parts.columns) {
    const schema::Column* column =
        relation != nullptr ? schema::find_column(*relation, name) : nullptr;
    if (column == nullptr) {
      // One column that the relation lacks is enough to leave the types in doubt.
      types_known = false;
    } else if (time_zoned(column->type_name)) {
      zoned = true;
    }
  }
  // Date and time functions follow TimeZone on a timestamptz, and so does a
  // cast from or to one.
  const bool turns_on_zone = zoned || !types_known;
  // Being listed means not immutable, which is wider than volatile: PostgreSQL marks concat and
  // concat_ws as stable, and an index expression may use neither.
  constexpr std::array VOLATILE = {"now",         "clock_timestamp", "statement_timestamp",
                                   "timeofday",   "random",          "transaction_timestamp",
                                   "nextval",     "currval",         "txid_current",
                                   "concat",      "concat_ws",       "unaccent",
                                   "to_timestamp"};
  // The verdict on these rests on turns_on_zone rather than on the name alone.
  constexpr std::array TIME = {"date_trunc", "date", "date_part", "extract", "to_char", "age"};
  constexpr std::array IMMUTABLE = {"lower",
                                    "upper",
                                    "btrim",
                                    "ltrim",
                                    "rtrim",
                                    "trim",
                                    "length",
                                    "substr",
                                    "substring",
                                    "left",
                                    "right",
                                    "md5",
                                    "abs",
                                    "round",
                                    "trunc",
                                    "floor",
                                    "ceil",
                                    "coalesce",
                                    "nullif",
                                    "reverse",
                                    "split_part",
                                    "replace",
                                    "initcap",
                                    "lpad",
                                    "rpad",
                                    "timezone",
                                    "cast",
                                    "char_length",
                                    "octet_length",
                                    "jsonb_extract_path_text",
                                    "jsonb_extract_path",
                                    "greatest",
                                    "least",
                                    "sign",
                                    "mod",
                                    "regexp_replace",
                                    "translate"};
  // From here it can only drop to unknown; the stronger answer leaves the function at once.
  Immutability verdict = Immutability::immutable;
  for (const auto& [name, arguments] : parts.calls) {
    if (std::ranges::find(VOLATILE, name) != VOLATILE.end()) return Immutability::not_immutable;
    if (std::ranges::find(TIME, name) != TIME.end()) {
      // date_trunc with a time zone of its own does not read TimeZone.
      if (name == "date_trunc" && arguments == 3) continue;
      if (turns_on_zone) return Immutability::not_immutable;
      continue;
    }
    // A name in none of the three lists may be a user's own function, about which nothing can be
    // said.
    if (std::ranges::find(IMMUTABLE, name) == IMMUTABLE.end()) verdict = Immutability::unknown;
  }
  constexpr std::array ZONE_CASTS = {"date", "time", "timestamp", "timestamptz", "timetz"};
  for (const std::string& type : parts.cast_types) {
    if (std::ranges::find(ZONE_CASTS, type) != ZONE_CASTS.end()) {
      // `created_at::date` fails when created_at is a timestamptz or its type is not known, and
      // passes when it is a plain timestamp. A cast to a zoned type fails whatever the column is.
      if (turns_on_zone || type == "timestamptz" || type == "timetz") {
        return Immutability::not_immutable;
      }
    } else if (zoned) {
      // A timestamptz written out as text follows TimeZone and DateStyle.
      return Immutability::not_immutable;
    } else if (!types_known) {
      // The column might be a timestamptz, for which the branch above would say not immutable, so
      // a cast such as `x::text` stays in doubt.
      verdict = Immutability::unknown;
    }
  }
  return verdict;
}

namespace {

struct Truncation {
  // As written in the operand, with its qualifier if it has one.
  std::string column;
  // One of day, month or year, in lower case.
  std::string unit;
};

// Recognises `date(x)`, `x::date`, `cast(x as date)` and `date_trunc('month', x)`, where x is a
// plain or dotted name. The whole operand must match, so a truncation inside a larger expression
// is refused.
std::optional<Truncation> truncation_of(std::string_view operand) {
  static const RE2 DATE_CALL(R"re((?i)date\s*\(\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\))re");
  static const RE2 DATE_CAST(R"re(\(?\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\)?\s*::\s*(?i)date)re");
  static const RE2 CAST_DATE(R"re((?i)cast\s*\(\s*([A-Za-z_][A-Za-z0-9_.]*)\s+as\s+date\s*\))re");
  static const RE2 TRUNC(
      R"re((?i)date_trunc\s*\(\s*'(day|month|year)'(?:::text)?\s*,\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\))re");
  const std::string text(util::trim(operand));
  Truncation t;
  if (RE2::FullMatch(text, DATE_CALL, &t.column) || RE2::FullMatch(text, DATE_CAST, &t.column) ||
      RE2::FullMatch(text, CAST_DATE, &t.column)) {
    // All three spellings of a date conversion cut to the day.
    t.unit = "day";
    return t;
  }
  if (RE2::FullMatch(text, TRUNC, &t.unit, &t.column)) {
    // The pattern ignores case, so 'MONTH' gets this far, while range_rewrite compares the unit
    // exactly.
    t.unit = lowered(t.unit);
    return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> range_rewrite_column(std::string_view operand) {
  if (auto t = truncation_of(operand)) return t->column;
  return std::nullopt;
}

// `date(created_at) = '2024-03-31'` with the operand `date(created_at)` becomes `created_at >=
// '2024-03-31' and created_at < '2024-04-01'`. The operand must occur in the predicate letter for
// letter.
std::optional<std::string> range_rewrite(std::string_view predicate, std::string_view operand) {
  const std::optional<Truncation> t = truncation_of(operand);
  if (!t) return std::nullopt;
  const std::size_t at = predicate.find(operand);
  if (at == std::string_view::npos) return std::nullopt;
  // Accepts a date alone or one at midnight, with an optional cast after it. Another time of day
  // gives no rewrite.
  static const RE2 EQUALS_DATE(
      R"re(\s*=\s*'(\d{4})-(\d{2})-(\d{2})(?:[ T]00:00(?::00)?)?'(?:::[a-z ]+)?\s*)re");
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  const std::string rest(predicate.substr(at + operand.size()));
  // The match covers everything after the operand, so a further condition or even a closing
  // parenthesis there means no rewrite.
  if (!RE2::FullMatch(rest, EQUALS_DATE, &y, &m, &d)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day from{year{y}, month{m}, day{d}};
  // The pattern checks digits only; this refuses dates that do not exist, such as 2023-02-29.
  if (!from.ok()) return std::nullopt;
  // A truncation to the month equals only the first of a month.
  if ((t->unit != "day" && d != 1) || (t->unit == "year" && m != 1)) return std::nullopt;
  year_month_day to = from;
  if (t->unit == "day") {
    // year_month_day has no day arithmetic, so the step goes through sys_days, which carries over
    // months and years: 2024-12-31 gives 2025-01-01.
    to = year_month_day{sys_days{from} + days{1}};
  } else if (t->unit == "month") {
    // The day is known to be 1 here, so the result exists in every month, and December runs on
    // into January of the next year.
    to = from + months{1};
  } else {
    to = from + years{1};
  }
  const auto text = [](const year_month_day& date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  };
  // The upper bound is excluded, so every moment of the period is covered whatever the column's
  // precision, and the column stands bare, where a plain index on it can serve.
  return fmt::format("{0} >= '{1}' and {0} < '{2}'", t->column, text(from), text(to));
}

}  // namespace trob::advise
