/*
 * Reads the lines of a text plan that follow a "Key: value" shape and files each value in the plan
 * model. For a node's line, property_key finds the key, find_text_property looks up its row, and
 * the row's kind decides whether apply_property_line parses the value into a typed field or keeps
 * the text in the node's extra map. The small parse_ functions each take a value with its key
 * already cut off, and share the word and part walkers at the top. read_summary_lines handles the
 * plan-wide lines instead; it must see them in order, because a heading decides how the lines
 * below it are read. Text with no known place is mostly kept under its own key, while unknown
 * names inside a parsed value are passed over.
 */
#include "parse/text/properties.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "model/node_properties.h"
#include "util/number.h"
#include "util/text.h"

namespace trob::parse_text {

namespace {

// Counted in bytes, not characters: property_key takes a candidate of 47 bytes and refuses one of
// 48, so a long expression with a colon in it is not taken for a key.
constexpr std::size_t MAX_KEY_BYTES = 47;

// What a key may be made of: letters and digits, and these besides.
constexpr bool is_ascii_key_char(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
  // stay out, as '@' becomes 0x60 and '[' becomes 0x7B, just outside the range.
  return c == ' ' || c == '-' || c == '/' || c == '_' || (c >= '0' && c <= '9') ||
         ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Every line of a text plan is asked whether it begins with a key, a byte
// at a time: the ASCII answers are looked up.
constexpr auto ASCII_KEY_CHARS = [] {
  // Has entries for bytes below 0x80 only, so a caller must test the byte before using it as an
  // index.
  std::array<bool, 0x80> table{};
  for (char32_t c = 0; c < table.size(); ++c) table[c] = is_ascii_key_char(c);
  return table;
}();

// Calls `each` with every white-space separated token of the text.
template <typename F>
void for_each_word(std::string_view text, F&& each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += util::leading_white_space_bytes(text.substr(pos));
    // White space at the end of the text leaves nothing after the skip; without this second test
    // an empty token would be handed on.
    if (pos >= text.size()) break;
    const std::size_t end = util::word_end(text, pos);
    each(text.substr(pos, end - pos));
    pos = end;
  }
}

std::string_view first_word(std::string_view text) {
  text = util::trim_start(text);
  return text.substr(0, util::word_end(text, 0));
}

// Takes off every trailing copy of the character, not just one, and may leave the text empty.
std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// The parts of a "Name: value  Name: value" line, split at two spaces; a part
// without a colon belongs to the name before it.
template <typename F>
void for_each_named_part(std::string_view text, std::string_view first_name, F&& each) {
  // Callers pass the text after the line's first key, so the first part has lost its name and
  // first_name supplies it. With "Buckets", the text "1024  Batches: 1" gives (Buckets, 1024) and
  // then (Batches, 1).
  std::string_view name = first_name;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find("  ", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = util::trim(text.substr(pos, end - pos));
    // Moves on before the empty-part test so that the continue below cannot loop forever. After
    // the last part, end is the text's size, so pos passes it and the loop stops.
    pos = end + 2;
    // Four spaces in a row make an empty part between two separators, which is skipped; with
    // three, the odd space is trimmed off the next part.
    if (part.empty()) continue;
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) {
      each(name, part);
    } else {
      name = util::trim(part.substr(0, colon));
      each(name, util::trim(part.substr(colon + 1)));
    }
  }
}

enum class Group { shared, local, temp };

// Tokens such as "shared hit=5 read=2, temp written=4": `each` gets the
// current group, the name and the non-empty number text.
template <typename F>
void for_each_group_token(std::string_view text, F&& each) {
  // Numbers that come before any group word count as shared. A group word holds until the next
  // one, so in "shared hit=5 read=2, temp written=4" both hit and read are shared.
  Group group = Group::shared;
  for_each_word(text, [&](std::string_view token) {
    // The comma that closes a group clings to its last number: "read=2," must become "read=2"
    // before the number text is cut out.
    token = strip_trailing(token, ',');
    if (token == "shared") {
      group = Group::shared;
    } else if (token == "local") {
      group = Group::local;
    } else if (token == "temp") {
      group = Group::temp;
    } else {
      const std::size_t eq = token.find('=');
      // Leaves only the lambda, so the walk goes on with the next token. A word that is neither a
      // group nor an assignment does not change the current group.
      if (eq == std::string_view::npos || eq + 1 == token.size()) return;
      each(group, token.substr(0, eq), token.substr(eq + 1));
    }
  });
}

// "0.123 ms" and "0.123ms" both read 0.123.
std::optional<double> time_reading(std::string_view text) {
  // Taking the first word drops a unit set apart by a space; the loop below drops one joined to
  // the number.
  std::string_view word = first_word(text);
  while (word.ends_with("ms")) word.remove_suffix(2);
  return util::parse_real(word);
}

// Splits at a comma and space outside quotes, so "search_path = 'a, b', work_mem = '4MB'" gives
// two settings, not three pieces. A name given twice keeps its last value.
void store_settings(std::string_view text, model::TextMap& settings) {
  auto store_piece = [&](std::string_view piece) {
    const std::size_t eq = piece.find(" = ");
    // A piece without " = " is dropped, which also covers the empty piece that an empty text
    // produces.
    if (eq == std::string_view::npos) return;
    settings.insert_or_assign(std::string(util::trim(piece.substr(0, eq))),
                              unquote_setting_value(util::trim(piece.substr(eq + 3))));
  };
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      // A doubled quote inside a value flips the flag twice, so the value still counts as quoted
      // after it.
      quoted = !quoted;
    } else if (!quoted && text[i] == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
      store_piece(text.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  // No comma follows the last setting, so it is stored after the loop.
  store_piece(text.substr(start));
}

const RE2& trigger_pattern() {
  // Compiled once, on the first call, and reused for each later line. The name group is lazy so
  // that a trailing " on TABLE" goes to the relation group instead of being swallowed by the name.
  static const RE2 pattern(
      R"(^Trigger (?P<name>.+?)(?: on (?P<relation>\S+))?: time=(?P<time>[0-9.]+) )"
      R"(calls=(?P<calls>[0-9]+))");
  return pattern;
}

std::optional<model::Trigger> read_trigger(std::string_view line) {
  // A cheap prefix test that spares most lines the regular expression.
  if (!line.starts_with("Trigger ")) return std::nullopt;
  const RE2& pattern = trigger_pattern();
  // Slot 0 is the whole match and slots 1 to 4 are name, relation, time and calls in pattern
  // order; a group added to the pattern shifts these numbers.
  re2::StringPiece groups[5];
  if (!pattern.Match(line, 0, line.size(), RE2::ANCHOR_START, groups, 5)) return std::nullopt;
  model::Trigger trigger;
  auto view = [&](int i) { return std::string_view(groups[i].data(), groups[i].size()); };
  trigger.name = std::string(view(1));
  // "Trigger for constraint NAME", or under VERBOSE "Trigger TRIGGER for
  // constraint NAME": the constraint goes where the structured forms put it,
  // and the trigger's own name, where the line gives one, stays its name.
  if (const auto constraint = model::trigger_constraint(trigger)) {
    trigger.constraint = std::string(*constraint);
    // "RI_x for constraint fk" is cut to "RI_x", while a name that itself begins with "for
    // constraint " is left whole, since the line gave no trigger name.
    const std::size_t mark = trigger.name.find(" for constraint ");
    if (mark != std::string::npos && !trigger.name.starts_with("for constraint ")) {
      trigger.name.resize(mark);
    }
  }
  // RE2 leaves the data pointer null for a group that took no part in the match, so a trigger line
  // without " on TABLE" leaves the relation unset.
  if (groups[2].data() != nullptr) trigger.relation = std::string(view(2));
  trigger.time_ms = util::parse_real(view(3));
  trigger.calls = util::parse_u64(view(4));
  return trigger;
}

// Key lines repeat where a node has several of a kind (one "Group Key:"
// line per grouping set): a later line adds to what the earlier ones said.
void append(std::vector<std::string>& items, std::vector<std::string> more) {
  // With nothing there yet the new list is taken over whole; otherwise its strings are moved to
  // the end, keeping the order of the lines.
  if (items.empty()) {
    items = std::move(more);
    return;
  }
  items.insert(items.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
}

// Nothing is overwritten: a second value for a key is joined to the first, so "a" and then "b" are
// kept as "a; b".
void keep_repeated(model::TextMap& extra, std::string_view key, std::string_view value) {
  const auto [at, inserted] = extra.try_emplace(std::string(key), value);
  if (inserted) return;
  at->second += "; ";
  at->second += value;
}

// An amount the text form prints in kilobytes ("17kB") and the structured
// forms as the bare number: kept as the latter.
void keep_amount(model::TextMap& extra, std::string_view key, std::string_view value) {
  // "17kB" is stored as "17"; a value that does not read as a number is kept as it was written.
  if (const auto kb = parse_kb_quantity(value)) {
    keep_repeated(extra, key, fmt::format("{}", *kb));
  } else {
    keep_repeated(extra, key, value);
  }
}

// The "name=value" words of a line such as "used=49kB  allocated=64kB" or
// "time=0.013 ms  output=1kB  format=text"; `each` gets the name and the
// value, and a lone word after one (the unit "ms") is passed over.
template <typename F>
void for_each_assignment(std::string_view text, F&& each) {
  for_each_word(text, [&](std::string_view token) {
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq + 1 == token.size()) return;
    each(token.substr(0, eq), token.substr(eq + 1));
  });
}

model::Serialization parse_serialization_line(std::string_view text) {
  model::Serialization serialization;
  for_each_assignment(text, [&](std::string_view name, std::string_view value) {
    if (name == "time") serialization.time_ms = time_reading(value);
    if (name == "output") serialization.output_kb = parse_kb_quantity(value);
    if (name == "format") serialization.format = std::string(value);
  });
  return serialization;
}

// The lines under a plan-wide heading ("Planning:", "Serialization: ..."):
// the summary's lines carry no indentation, so such a block runs until a key
// that is none of its own.
enum class SummaryBlock { none, planning, serialization };

// Reads one line of a plan-wide block; false when the key is none of the
// block's, which ends it.
bool read_block_line(SummaryBlock block, std::string_view key, std::string_view value,
                     Summary& summary) {
  // With no block open each key is refused, so the caller handles the line as an ordinary summary
  // line.
  if (block == SummaryBlock::none) return false;
  const bool planning = block == SummaryBlock::planning;
  if (key != "Buffers" && key != "I/O Timings" && !(planning && key == "Memory")) return false;
  // Pointers to the chosen block's fields let one set of parsing steps below serve both blocks.
  std::optional<model::Buffers>* buffers = nullptr;
  std::optional<model::IoTiming>* io_timing = nullptr;
  if (planning) {
    // Made on the first line that belongs to the block, so a bare "Planning:" heading leaves the
    // record unset.
    if (!summary.planning) summary.planning.emplace();
    buffers = &summary.planning->buffers;
    io_timing = &summary.planning->io_timing;
  } else {
    // Relies on serialization being set already: read_summary_lines fills it before it opens this
    // block.
    buffers = &summary.serialization->buffers;
    io_timing = &summary.serialization->io_timing;
  }
  if (key == "Buffers") {
    *buffers = parse_buffers_line(value);
  } else if (key == "I/O Timings") {
    *io_timing = parse_io_timings(value);
  } else {
    // Only a planning block lets the Memory key through the test above, so summary.planning is
    // sure to exist here.
    for_each_assignment(value, [&](std::string_view name, std::string_view amount) {
      if (name == "used") summary.planning->memory_used_kb = parse_kb_quantity(amount);
      if (name == "allocated") summary.planning->memory_allocated_kb = parse_kb_quantity(amount);
    });
  }
  return true;
}

// "Sort Method: quicksort  Memory: 25kB": the method, then where the sort
// ran and how much room it took.
void parse_sort_method_line(std::string_view value, model::SortInfo& sort) {
  // For "quicksort  Memory: 25kB" the method is "quicksort", the space type "Memory" and the space
  // used 25. Without two spaces the whole value is the method and the space fields are left alone.
  if (const auto parts = split_two_spaces(value)) {
    sort.method = std::string(util::trim(parts->first));
    parse_sort_space(util::trim(parts->second), sort);
  } else {
    sort.method = std::string(value);
  }
}

// "Storage: Memory  Maximum Storage: 17kB", as the structured forms give it
// in two keys, the amount in kilobytes.
void keep_storage_line(model::TextMap& extra, std::string_view value) {
  // The value arrives without its leading key, so "Memory  Maximum Storage: 17kB" is kept as
  // Storage "Memory" and Maximum Storage "17".
  for_each_named_part(value, "Storage", [&](std::string_view name, std::string_view part) {
    if (name == "Maximum Storage") {
      keep_amount(extra, name, part);
    } else {
      keep_repeated(extra, name, part);
    }
  });
}

// A hash aggregate's "Planned Partitions: 4  Batches: 5  Memory Usage:
// 4145kB  Disk Usage: 3528kB", as the structured forms give it.
void keep_hash_aggregate_line(model::PlanNode& node, std::string_view key, std::string_view value) {
  // The line may open with either Planned Partitions or Batches, so the key it was found under
  // names the first part.
  for_each_named_part(value, key, [&](std::string_view name, std::string_view part) {
    if (name == "Batches") {
      keep_repeated(*node.extra, "HashAgg Batches", part);
    } else if (name == "Memory Usage") {
      // The structured forms' "Peak Memory Usage", which they read as both
      // kinds of peak.
      const auto kb = parse_kb_quantity(part);
      model::NodeDetail& d = *node.detail;
      // Each record is created only when absent, so figures that an earlier line put there
      // survive.
      if (!d.rare->hash) d.rare->hash.emplace();
      if (!d.rare->memoize) d.rare->memoize.emplace();
      d.rare->hash->peak_memory_kb = kb;
      d.rare->memoize->peak_memory_kb = kb;
    } else if (name == "Disk Usage") {
      keep_amount(*node.extra, name, part);
    } else {
      keep_repeated(*node.extra, name, part);
    }
  });
}

}  // namespace

bool is_text_property_key(std::string_view key) {
  return model::find_text_property(key) != nullptr;
}

// The first ": " ends the key; failing that, a colon at the very end does, as in "Planning:". The
// result is a view into the line and starts at its first byte, which apply_property_line depends
// on to find the value.
std::optional<std::string_view> property_key(std::string_view line) {
  std::string_view candidate;
  const std::size_t colon = line.find(": ");
  if (colon != std::string_view::npos) {
    candidate = line.substr(0, colon);
  } else if (line.ends_with(':')) {
    candidate = line.substr(0, line.size() - 1);
  } else {
    return std::nullopt;
  }
  if (candidate.empty() || candidate.size() > MAX_KEY_BYTES) return std::nullopt;
  if (candidate.find("::") != std::string_view::npos) return std::nullopt;
  for (std::size_t pos = 0; pos < candidate.size();) {
    const auto byte = static_cast<unsigned char>(candidate[pos]);
    if (byte < 0x80) {
      if (!ASCII_KEY_CHARS[byte]) return std::nullopt;
      ++pos;
      continue;
    }
    const util::Decoded d = util::decode_utf8(candidate, pos);
    // Steps over the whole encoded character, so its later bytes are not tested as characters of
    // their own.
    pos += d.length;
    // Beyond ASCII, only letters and digits.
    if (!util::is_alphanumeric(d.scalar)) return std::nullopt;
  }
  return candidate;
}

// Splits only at commas outside brackets, so "a, f(b, c), d" gives three items. Items are copied
// into strings of their own.
std::vector<std::string> parse_key_list(std::string_view text) {
  std::vector<std::string> items;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.emplace_back(util::trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  const std::string_view last = util::trim(text.substr(start));
  // An empty last item is dropped, so empty text gives an empty list; an empty item before a comma
  // is kept.
  if (!last.empty()) items.emplace_back(last);
  return items;
}

// The second trim lets "25 kB" read as 25 just like "25kB", and a bare "25" is accepted too.
std::optional<std::uint64_t> parse_kb_quantity(std::string_view text) {
  text = util::trim(text);
  while (text.ends_with("kB")) text.remove_suffix(2);
  return util::parse_u64(util::trim(text));
}

// Splits at the first pair only. Both halves are views into the text and are not trimmed, so a
// third space stays at the front of the second half.
std::optional<std::pair<std::string_view, std::string_view>> split_two_spaces(
    std::string_view text) {
  const std::size_t at = text.find("  ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 2)};
}

void parse_sort_space(std::string_view text, model::SortInfo& sort) {
  const std::size_t colon = text.find(':');
  // Without a colon there is no type to tell from an amount, and the sort record is left as it
  // was.
  if (colon == std::string_view::npos) return;
  sort.space_type = std::string(util::trim(text.substr(0, colon)));
  sort.space_used_kb = parse_kb_quantity(text.substr(colon + 1));
}

// In "1024 (originally 512)  Batches: 2 (originally 1)  Memory Usage: 40kB" the first word of each
// part is the current figure and the bracket holds the earlier one: buckets 1024 from 512, batches
// 2 from 1, peak 40.
model::HashInfo parse_buckets_line(std::string_view text) {
  model::HashInfo hash;
  for_each_named_part(text, "Buckets", [&](std::string_view name, std::string_view value) {
    const std::string_view n = first_word(value);
    std::optional<std::string_view> original;
    const std::size_t at = value.find("(originally ");
    if (at != std::string_view::npos) {
      // 12 is the length of "(originally ", so the cut starts at the number, and the closing
      // bracket is then stripped from its end.
      original = util::trim(strip_trailing(value.substr(at + 12), ')'));
    }
    auto read_original = [&]() -> std::optional<std::uint64_t> {
      if (!original) return std::nullopt;
      return util::parse_u64(*original);
    };
    if (name == "Buckets") {
      hash.buckets = util::parse_u64(n);
      hash.original_buckets = read_original();
    } else if (name == "Batches") {
      hash.batches = util::parse_u64(n);
      hash.original_batches = read_original();
    } else if (name == "Memory Usage") {
      hash.peak_memory_kb = parse_kb_quantity(n);
    }
  });
  return hash;
}

model::MemoizeInfo parse_hits_line(std::string_view text) {
  model::MemoizeInfo memoize;
  for_each_named_part(text, "Hits", [&](std::string_view name, std::string_view value) {
    if (name == "Hits") {
      memoize.hits = util::parse_u64(value);
    } else if (name == "Misses") {
      memoize.misses = util::parse_u64(value);
    } else if (name == "Evictions") {
      memoize.evictions = util::parse_u64(value);
    } else if (name == "Overflows") {
      memoize.overflows = util::parse_u64(value);
    } else if (name == "Memory Usage") {
      memoize.peak_memory_kb = parse_kb_quantity(value);
    }
  });
  return memoize;
}

model::Buffers parse_buffers_line(std::string_view text) {
  model::Buffers buffers;
  for_each_group_token(text, [&](Group group, std::string_view name, std::string_view number) {
    const auto value = util::parse_u64(number);
    // A number that cannot be read leaves its counter untouched, and the other tokens are still
    // read.
    if (!value) return;
    // Stays null for a name the current group has no counter for, such as "hit" under temp, and
    // the token is then ignored.
    std::uint64_t* counter = nullptr;
    switch (group) {
      case Group::shared:
        if (name == "hit") counter = &buffers.shared_hit;
        if (name == "read") counter = &buffers.shared_read;
        if (name == "dirtied") counter = &buffers.shared_dirtied;
        if (name == "written") counter = &buffers.shared_written;
        break;
      case Group::local:
        if (name == "hit") counter = &buffers.local_hit;
        if (name == "read") counter = &buffers.local_read;
        if (name == "dirtied") counter = &buffers.local_dirtied;
        if (name == "written") counter = &buffers.local_written;
        break;
      case Group::temp:
        if (name == "read") counter = &buffers.temp_read;
        if (name == "written") counter = &buffers.temp_written;
        break;
    }
    if (counter != nullptr) *counter = *value;
  });
  return buffers;
}

// "shared read=1.5, temp write=2.0" sets shared_read_ms to 1.5 and temp_write_ms to 2.0. Times
// that are not given stay unset.
model::IoTiming parse_io_timings(std::string_view text) {
  model::IoTiming timing;
  for_each_group_token(text, [&](Group group, std::string_view name, std::string_view number) {
    const auto value = util::parse_real(number);
    if (!value) return;
    const bool read = name == "read";
    if (!read && name != "write") return;
    switch (group) {
      case Group::shared:
        (read ? timing.shared_read_ms : timing.shared_write_ms) = value;
        break;
      case Group::local:
        (read ? timing.local_read_ms : timing.local_write_ms) = value;
        break;
      case Group::temp:
        (read ? timing.temp_read_ms : timing.temp_write_ms) = value;
        break;
    }
  });
  return timing;
}

model::Wal parse_wal_line(std::string_view text) {
  model::Wal wal;
  // "buffers full=N" is one name of two words.
  std::string_view previous;
  for_each_word(text, [&](std::string_view token) {
    token = strip_trailing(token, ',');
    // Must run before the returns below: "buffers" has no '=' and leaves the lambda early, yet the
    // next token needs to know it came before.
    const std::string_view before = std::exchange(previous, token);
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq + 1 == token.size()) return;
    const auto value = util::parse_u64(token.substr(eq + 1));
    if (!value) return;
    const std::string_view name = token.substr(0, eq);
    if (name == "records") wal.records = *value;
    if (name == "fpi") wal.full_page_images = *value;
    if (name == "bytes") wal.bytes = *value;
    // For "buffers full=3" the token is "full=3" and the one before it "buffers"; a "full" after
    // any other word is ignored.
    if (name == "full" && before == "buffers") wal.buffers_full = *value;
  });
  return wal;
}

// Only a value with a quote at both ends is changed; a lone quote is too short and is returned as
// it is. 'it''s' becomes it's.
std::string unquote_setting_value(std::string_view value) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
    return std::string(value);
  }
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // Steps over the second quote of a doubled pair, as the first has already been copied.
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

void keep_unkeyed_line(model::PlanNode& node, std::string_view line) {
  node.extra->insert_or_assign(fmt::format("line {}", node.extra->size()), std::string(line));
}

void apply_property_line(model::PlanNode& node, std::string_view line) {
  apply_property_line(node, line, property_key(line));
}

// The key must be the one property_key gave for this same line, since its length is what cuts the
// value out. This form serves a caller that has already looked for the key.
void apply_property_line(model::PlanNode& node, std::string_view line,
                         std::optional<std::string_view> key) {
  if (!key) {
    keep_unkeyed_line(node, line);
    return;
  }
  std::string_view value = line.substr(key->size());
  while (!value.empty() && value.front() == ':') value.remove_prefix(1);
  value = util::trim(value);

  // Made only for a key that fills it: a node with none but Buffers or
  // timing lines keeps no detail record.
  auto detail = [&]() -> model::NodeDetail& { return *node.detail; };
  // Created on first use and shared afterwards, so the sort keys that arrive on separate lines
  // fill one record.
  auto sort = [&]() -> model::SortInfo& {
    if (!detail().rare->sort) detail().rare->sort.emplace();
    return *detail().rare->sort;
  };
  auto workers = [&]() -> model::Workers& {
    if (!node.detail->rare->workers) node.detail->rare->workers.emplace();
    return *node.detail->rare->workers;
  };

  using model::PropertyKind;
  using model::PropertyPlace;
  using model::text_property;
  const std::string_view k = *key;
  const model::NodeProperty* row = model::find_text_property(k);
  if (row == nullptr) {
    keep_repeated(*node.extra, k, value);
    return;
  }
  // The row's position in NODE_PROPERTIES identifies the property, so the comparisons below are
  // between indexes, not strings. The row must therefore point into that table.
  const std::size_t place = static_cast<std::size_t>(row - model::NODE_PROPERTIES.data());
  switch (row->kind) {
    case PropertyKind::condition:
      row->condition.in(detail()) = value;
      return;
    case PropertyKind::key_list:
      if (place == text_property("Sort Key") && node.kind == model::NodeKind::aggregate) {
        // An aggregate sorts nothing itself: its sort keys are those of the
        // further sorts of its grouping sets.
        keep_repeated(*node.extra, k, value);
      } else {
        // Added to the list rather than assigned, because the same key may appear on several
        // lines.
        append(*(row->list.in(detail())), parse_key_list(value));
      }
      return;
    case PropertyKind::real:
      row->real.in(detail()) = util::parse_real(value);
      return;
    case PropertyKind::count:
      row->count.in(detail()) = util::parse_u64(value);
      return;
    case PropertyKind::compound:
      switch (row->place) {
        case PropertyPlace::buffers:
          node.buffers = parse_buffers_line(value);
          return;
        case PropertyPlace::io_timing:
          node.detail->io_timing = parse_io_timings(value);
          return;
        case PropertyPlace::wal:
          node.detail->rare->wal = parse_wal_line(value);
          return;
        case PropertyPlace::sort:
          parse_sort_method_line(value, sort());
          return;
        case PropertyPlace::hash:
          detail().rare->hash = parse_buckets_line(value);
          return;
        case PropertyPlace::memoize:
          detail().rare->memoize = parse_hits_line(value);
          return;
        default:
          // A compound row with no parser here goes on to the end of the function, where its text
          // is kept.
          break;
      }
      break;
    case PropertyKind::part:
      if (place == text_property("Workers Planned")) {
        workers().planned = util::parse_u64(value);
      } else if (place == text_property("Workers Launched")) {
        workers().launched = util::parse_u64(value);
      } else if (place == text_property("Sort Space Used")) {
        sort().space_used_kb = util::parse_u64(value);
      } else if (place == text_property("Sort Space Type")) {
        sort().space_type = std::string(value);
      } else if (place == text_property("Peak Memory Usage")) {
        if (!detail().rare->memoize) detail().rare->memoize.emplace();
        detail().rare->memoize->peak_memory_kb = parse_kb_quantity(value);
      }
      return;
    case PropertyKind::kept:
      if (place == text_property("Hash Key")) {
        // A hashed grouping set: its keys are the node's too, and the line
        // itself stays beside those of the other hashed sets.
        append(*detail().rare->group_key, parse_key_list(value));
      } else if (place == text_property("Storage")) {
        keep_storage_line(*node.extra, value);
        // The parts are already stored under their own names; going on would store the whole line
        // a second time under its key.
        return;
      } else if ((place == text_property("Planned Partitions") ||
                  place == text_property("Batches")) &&
                 node.kind == model::NodeKind::aggregate) {
        // Only aggregates have these lines split; on another kind of node the value is kept whole
        // under its key.
        keep_hash_aggregate_line(node, k, value);
        return;
      }
      break;
    case PropertyKind::header:
      break;
  }
  // The common end for rows that have no typed field, or that want the text kept beside one, as
  // Hash Key does.
  keep_repeated(*node.extra, k, value);
}

// Walks the lines once, remembering which heading was last seen. The order of the tests matters:
// triggers first, then the open block, then the known keys, and only then the catch-all for
// settings or extra.
Summary read_summary_lines(std::span<const SummaryLine> lines) {
  Summary summary;
  model::Jit jit;
  bool seen_jit = false;
  bool in_jit = false;
  bool in_settings = false;
  SummaryBlock block = SummaryBlock::none;
  for (const SummaryLine& entry : lines) {
    const std::string_view line = entry.text;
    // Tried before the split at the colon because a trigger line has one too, and its text would
    // otherwise be stored as a key and value.
    if (auto trigger = read_trigger(line)) {
      summary.triggers.push_back(std::move(*trigger));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = util::trim(line.substr(0, colon));
    const std::string_view value = util::trim(line.substr(colon + 1));
    // An open block gets the first look, so "Buffers" under "Planning:" does not land in extra. A
    // key it refuses closes the block, and the same line is then handled as an ordinary one.
    if (read_block_line(block, key, value, summary)) continue;
    block = SummaryBlock::none;

    if (key == "JIT") {
      // in_jit stays set for the rest of the lines, so these names count as JIT figures only once
      // the heading has been seen.
      seen_jit = in_jit = true;
      in_settings = false;
    } else if (in_jit && key == "Functions") {
      jit.functions = util::parse_u64(value);
    } else if (in_jit && key == "Generation") {
      jit.generation_ms = time_reading(value);
    } else if (in_jit && key == "Inlining") {
      jit.inlining_ms = time_reading(value);
    } else if (in_jit && key == "Optimization") {
      jit.optimization_ms = time_reading(value);
    } else if (in_jit && key == "Emission") {
      jit.emission_ms = time_reading(value);
    } else if (in_jit && key == "Timing") {
      // "Generation 1.2 ms, Inlining 0.5 ms, Total 1.7 ms" is cut at the commas, and each part at
      // its first space into name and time. Total matches none of the names and is ignored.
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view part = util::trim(value.substr(start, comma - start));
        // Advances before the continue below, so a part without a space cannot stall the loop.
        start = comma + 1;
        const std::size_t space = part.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view name = util::trim(part.substr(0, space));
        const auto time = time_reading(part.substr(space + 1));
        if (name == "Generation") jit.generation_ms = time;
        if (name == "Inlining") jit.inlining_ms = time;
        if (name == "Optimization") jit.optimization_ms = time;
        if (name == "Emission") jit.emission_ms = time;
      }
    } else if (key == "Settings") {
      store_settings(value, summary.settings);
      // From here a "name: value" line with no other meaning is taken as a further setting, until
      // a key that clears the flag.
      in_settings = true;
    } else if (key == "Planning Time" || key == "Planning time") {
      summary.planning_time_ms = time_reading(value);
      in_settings = false;
    } else if (key == "Execution Time" || key == "Total runtime") {
      summary.execution_time_ms = time_reading(value);
      in_settings = false;
    } else if (key == "Query Identifier") {
      // Has a branch of its own so that it goes to extra even while settings are being read.
      summary.extra.insert_or_assign("Query Identifier", std::string(value));
    } else if (key == "Planning") {
      // The heading of the planner's own buffer, I/O and memory figures: the
      // lines under it are no settings, and the heading itself holds nothing.
      in_settings = false;
      block = SummaryBlock::planning;
    } else if (key == "Serialization") {
      // Must be filled before the block is opened, since read_block_line writes into this record
      // without checking that it exists.
      summary.serialization = parse_serialization_line(value);
      in_settings = false;
      block = SummaryBlock::serialization;
    } else if (in_settings) {
      summary.settings.insert_or_assign(std::string(key), unquote_setting_value(value));
    } else {
      // A repeated key replaces the earlier value here, where a node's extra map would join the
      // two.
      summary.extra.insert_or_assign(std::string(key), std::string(value));
    }
  }
  // The heading alone is enough for a JIT record, even if no figures followed it.
  if (seen_jit) summary.jit = jit;
  return summary;
}

}  // namespace trob::parse_text
