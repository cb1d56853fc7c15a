#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"

namespace trob::clean {

// A pasted plan with its noise removed, and the form it was detected as.
struct CleanedInput {
  std::string text;
  model::SourceFormat format = model::SourceFormat::text;
  // Where each line of `text` begins in the input: the byte offset of its
  // first kept byte, so that a reader's line number can be given as the
  // user's.
  std::vector<std::size_t> line_starts;
  bool operator==(const CleanedInput&) const = default;
};

// The input without a UTF-8 byte-order mark at its start.
std::string_view without_byte_order_mark(std::string_view text);

// The input with every carriage return that ends a line alone turned into a
// line feed, where most of its lines end so (as old Mac editors and some
// clipboards write them); absent where they do not, and the input is read as
// it is.
std::optional<std::string> with_lone_carriage_returns_as_line_feeds(std::string_view text);

// How many auto_explain plans a server log holds (0 when it is no log).
std::size_t count_logged_plans(std::string_view text);

// Where a psql display seems to have been cut short: the line its last text
// is on, when psql's QUERY PLAN header is there but neither its row count
// footer nor the plan's planning and execution times are.
std::optional<std::uint64_t> cut_paste_end(std::string_view text);

// The first line that psql's wrapped format (\pset format wrapped, ASCII
// line style) ends with its '.' wrap marker, the rest of the line following
// on the next behind a '.' of its own; absent where no line is wrapped so.
std::optional<std::uint64_t> psql_wrapped_line(std::string_view text);

// Removes what pasting adds around a plan (log wrapper, mail quoting, line
// numbers, psql borders, markers, header and footers, common indentation) and
// detects the form of what is left; absent when nothing recognisable is left.
std::optional<CleanedInput> clean_input(std::string_view text);
// The same by running every step over the lines; clean_input skips them for
// text that none of them would change.
std::optional<CleanedInput> clean_input_by_lines(std::string_view text);

// What clean_input gives, as a view: into the input itself when nothing in it
// needed cleaning (the common case of a saved plan, which is then not copied),
// else into `storage`, which must outlive the view.
struct CleanedView {
  std::string_view text;
  model::SourceFormat format = model::SourceFormat::text;
  std::span<const std::size_t> line_starts;
};
std::optional<CleanedView> clean_input_view(std::string_view text,
                                            std::optional<CleanedInput>& storage);

std::optional<model::SourceFormat> sniff_format(std::string_view text);

bool looks_like_text_plan(std::string_view text);

struct GutterSplit {
  std::uint64_t number = 0;
  std::string_view rest;
  bool operator==(const GutterSplit&) const = default;
};

// "  12 | text" as written by editors and pagers, or "    12\ttext" as cat -n
// and nl write it: the line number and the text.
std::optional<GutterSplit> split_line_number_gutter(std::string_view line);

// The line maps below return a substring of the line they are given.

// A line quoted with '>' loses the marker, one space after it and the white
// space before it; any other line is returned unchanged.
std::string_view strip_quote_marker(std::string_view line);
// A line with a number gutter becomes the text after it.
std::string_view strip_gutter_line(std::string_view line);
// A line ending in '+' loses it and the white space before it.
std::string_view strip_psql_wrap_marker(std::string_view line);
// A blank line becomes empty; any other line loses `width` bytes from its start.
std::string_view dedent_line(std::string_view line, std::size_t width);

// The ASCII digits at the start of the text.
std::string_view leading_digits(std::string_view text);

}  // namespace trob::clean
