#include "clean/plan_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "clean/clean.h"
#include "clean/other_output.h"
#include "model/node_kind.h"
#include "parse/structured/json_reader.h"
#include "parse/structured/xml_reader.h"
#include "parse/structured/yaml_reader.h"
#include "parse/text/text_reader.h"
#include "util/text.h"

namespace trob::clean {
namespace {

constexpr std::array<std::pair<InputFormat, std::string_view>, 5> FORMAT_WORDS = {{
    {InputFormat::auto_, "auto"},
    {InputFormat::text, "text"},
    {InputFormat::json, "json"},
    {InputFormat::yaml, "yaml"},
    {InputFormat::xml, "xml"},
}};

bool is_node_header(std::string_view line) {
  std::string_view t = util::trim(line);
  if (t.starts_with("->")) t = util::trim_start(t.substr(2));
  return model::classify_node_header(t).has_value();
}

// auto_explain puts the statement before the tree ("Query Text: ...", maybe
// over several lines). The text reader would take it for the start of the
// summary, so it is lifted out here; its lines are left blank so that line
// numbers in the reader's errors still point at the cleaned text.
std::expected<model::Plan, model::PlanInputError> read_text_plan(std::string_view text) {
  constexpr std::string_view key = "Query Text:";
  // Only the lines above the tree can hold the statement, and most plans
  // have none: those are looked at before the whole text is split.
  bool has_query = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (is_node_header(line)) break;
    if (util::trim_start(line).starts_with(key)) {
      has_query = true;
      break;
    }
    start = end + 1;
  }
  if (!has_query) return parse_text::parse_text_plan(text);

  const auto lines = util::split_lines(text);
  std::optional<std::size_t> query_start;
  std::optional<std::size_t> tree_start;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_node_header(lines[i])) {
      tree_start = i;
      break;
    }
    if (!query_start && util::trim_start(lines[i]).starts_with(key)) query_start = i;
  }
  if (!query_start || !tree_start) return parse_text::parse_text_plan(text);

  std::string query(util::trim_start(util::trim_start(lines[*query_start]).substr(key.size())));
  for (std::size_t i = *query_start + 1; i < *tree_start; ++i) {
    query.push_back('\n');
    query.append(lines[i]);
  }
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) rest.push_back('\n');
    if (i < *query_start || i >= *tree_start) rest.append(lines[i]);
  }
  auto plan = parse_text::parse_text_plan(rest);
  if (plan) plan->query_text = std::move(query);
  return plan;
}

// A reader's line (and column) of the cleaned text, given as the line and
// column of the input the user gave.
model::PlanInputError at_user_position(model::PlanInputError error, std::string_view input,
                                       const CleanedView& cleaned) {
  if (error.kind != model::PlanInputError::Kind::at_line || error.line == 0 ||
      error.line > cleaned.line_starts.size()) {
    return error;
  }
  const std::size_t start = std::min(cleaned.line_starts[error.line - 1], input.size());
  const std::string_view before = input.substr(0, start);
  error.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  if (error.column > 0) {
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_begin = newline == std::string_view::npos ? 0 : newline + 1;
    error.column += util::count_scalars(before.substr(line_begin));
  }
  return error;
}

bool is_box_drawing(char32_t c) { return c >= 0x2500 && c <= 0x257F; }

// A psql prompt as it stands before a command or alone: a first word ending
// in "=#" or "=>" ("postgres=#", "[14003](2038152)postgres@db=#").
std::optional<std::string_view> prompt_of(std::string_view line) {
  const std::string_view word = line.substr(0, line.find(' '));
  if (word.size() > 2 && (word.ends_with("=#") || word.ends_with("=>"))) return word;
  return std::nullopt;
}

// Why an input that gave no plan could not give one, where the input shows
// a known cause; absent otherwise.
std::optional<model::PlanInputError> explain_refusal(std::string_view input) {
  const auto lines = util::split_lines(input);
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = util::trim(lines[i]);
    if (t.empty()) continue;
    const auto n = static_cast<std::uint64_t>(i + 1);
    if (!first) first = i;
    if (is_box_drawing(util::decode_utf8(t, 0).scalar)) {
      return model::PlanInputError::AtLine(
          n,
          "this is psql's Unicode line style, whose box-drawing frame trob does not take apart; "
          "run \\pset linestyle ascii in psql and copy the plan again");
    }
    if (i == *first && t.starts_with('{') && t.find("\"message\"") != std::string_view::npos &&
        t.find("plan:") != std::string_view::npos) {
      return model::PlanInputError::AtLine(
          n,
          "this is a JSON log entry with the plan inside its \"message\" text; copy the plan out "
          "of that field, or take it from a log written with log_destination = 'stderr'");
    }
    if (const auto prompt = prompt_of(t)) {
      return model::PlanInputError::AtLine(
          n, fmt::format("\"{}\" is a psql prompt, not part of a plan; paste only what EXPLAIN "
                         "printed",
                         util::take_scalars(*prompt, 60)));
    }
    if (i + 1 < lines.size() && i == *first) {
      const std::string_view rule = util::trim(lines[i + 1]);
      const bool is_rule =
          rule.size() >= 3 && rule.find_first_not_of("-+") == std::string_view::npos;
      if (is_rule && !util::starts_with_ascii_ci(t, "query plan")) {
        return model::PlanInputError::AtLine(
            n, fmt::format("psql's column header reads \"{}\", not QUERY PLAN, so this is the "
                           "result of a query rather than of EXPLAIN; paste what EXPLAIN itself "
                           "printed",
                           util::take_scalars(t, 60)));
      }
    }
  }
  return recognise_other_output(input);
}

bool is_refusal(const model::PlanInputError& error) {
  return error.kind == model::PlanInputError::Kind::unrecognised ||
         error.message == "no plan nodes found" || error.message.starts_with("invalid JSON") ||
         error.message.starts_with("no \"Plan\" key") ||
         error.message.starts_with("this line holds the figures of a plan node,");
}

}  // namespace

std::string reading_notice(std::string_view text) {
  text = without_byte_order_mark(text);
  if (const auto end = cut_paste_end(text)) {
    return fmt::format(
        "trob: the paste looks incomplete: psql's header is there, but neither its row count nor "
        "the plan's timing lines; it seems to end at line {}, and nodes cut off there leave "
        "their time to the nodes above them\n",
        *end);
  }
  const std::size_t plans = count_logged_plans(text);
  if (plans < 2) return {};
  return fmt::format("trob: the log holds {} plans; the first was read\n", plans);
}

std::uint64_t last_filled_line(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  if (last == std::string_view::npos) return 0;
  const std::string_view before = text.substr(0, last);
  // Found with the library's search rather than counted byte by byte: a
  // large plan is tens of megabytes of lines.
  std::uint64_t ends = 0;
  for (std::size_t at = before.find('\n'); at != std::string_view::npos;
       at = before.find('\n', at + 1)) {
    ++ends;
  }
  // A carriage return alone ends a line too, as the readers take it.
  for (std::size_t at = before.find('\r'); at != std::string_view::npos;
       at = before.find('\r', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '\n') ++ends;
  }
  return ends + 1;
}

namespace {

// The inputs a node of each kind always has (its outer, inner, member or
// subquery children, not the subplans hung under it): a join joins two, and
// these read one. Kinds not listed may have none.
struct KindInputs {
  model::NodeKind kind;
  std::size_t inputs;
};
constexpr std::array<KindInputs, 22> KIND_INPUTS = {{
    {model::NodeKind::nested_loop, 2},
    {model::NodeKind::merge_join, 2},
    {model::NodeKind::hash_join, 2},
    {model::NodeKind::recursive_union, 2},
    {model::NodeKind::bitmap_heap_scan, 1},
    {model::NodeKind::subquery_scan, 1},
    {model::NodeKind::hash, 1},
    {model::NodeKind::materialize, 1},
    {model::NodeKind::memoize, 1},
    {model::NodeKind::sort, 1},
    {model::NodeKind::incremental_sort, 1},
    {model::NodeKind::group, 1},
    {model::NodeKind::aggregate, 1},
    {model::NodeKind::window_agg, 1},
    {model::NodeKind::unique, 1},
    {model::NodeKind::set_op, 1},
    {model::NodeKind::lock_rows, 1},
    {model::NodeKind::limit, 1},
    {model::NodeKind::project_set, 1},
    {model::NodeKind::gather, 1},
    {model::NodeKind::gather_merge, 1},
    {model::NodeKind::modify_table, 1},
}};

std::size_t inputs_of_kind(model::NodeKind kind) {
  for (const auto& [k, inputs] : KIND_INPUTS) {
    if (k == kind) return inputs;
  }
  return 0;
}

std::size_t inputs_of(const model::Plan& plan, const model::PlanNode& node) {
  return static_cast<std::size_t>(std::ranges::count_if(node.children, [&](model::NodeId c) {
    if (c >= plan.nodes.size()) return false;
    const auto kind = plan.nodes[c].relationship.kind;
    return kind != model::RelationshipKind::init_plan &&
           kind != model::RelationshipKind::sub_plan && kind != model::RelationshipKind::cte;
  }));
}

}  // namespace

std::string cut_tree_notice(const model::Plan& plan, std::string_view text) {
  // A lone node line is a fragment copied on purpose, and holds no time of
  // another node.
  if (plan.source_format != model::SourceFormat::text || plan.execution_time_ms ||
      plan.planning_time_ms || plan.root >= plan.nodes.size() || plan.nodes.size() < 2) {
    return {};
  }
  // The text lists a node's children in the order they are printed, so the
  // last line of the plan belongs to the last child's last child, and so on:
  // a cut leaves a node on that way short of what it reads.
  const model::PlanNode* short_of_inputs = nullptr;
  for (std::size_t at = plan.root, steps = 0; steps < plan.nodes.size(); ++steps) {
    const model::PlanNode& node = plan.nodes[at];
    if (inputs_of(plan, node) < inputs_of_kind(node.kind)) short_of_inputs = &node;
    if (node.children.empty() || node.children.back() >= plan.nodes.size()) break;
    at = node.children.back();
  }
  if (!short_of_inputs) return {};
  const std::uint64_t last_line = last_filled_line(text);
  if (last_line == 0) return {};
  return fmt::format(
      "trob: the plan looks incomplete: it seems to end at line {}, where {} lacks an input it "
      "always has; the time of what was cut off is counted in that node's own\n",
      last_line, model::node_target_label(*short_of_inputs));
}

std::string_view word(InputFormat format) {
  for (const auto& [value, text] : FORMAT_WORDS) {
    if (value == format) return text;
  }
  return {};
}

std::optional<InputFormat> parse_input_format(std::string_view text) {
  for (const auto& [value, name] : FORMAT_WORDS) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::expected<model::Plan, model::PlanInputError> parse_plan_input(std::string_view text,
                                                                   InputFormat format) {
  text = without_byte_order_mark(text);
  // Lines that end in a carriage return alone are read as lines; every line
  // number given back counts them so.
  const auto line_fed = with_lone_carriage_returns_as_line_feeds(text);
  if (line_fed) text = *line_fed;
  if (const auto wrapped = psql_wrapped_line(text)) {
    return std::unexpected(model::PlanInputError::AtLine(
        *wrapped,
        "this is psql's wrapped format, whose '.' markers split the plan's long lines where the "
        "table reached its width; run \\pset format aligned in psql and save the plan again"));
  }
  std::optional<CleanedInput> storage;
  const auto cleaned = clean_input_view(text, storage);
  if (!cleaned) {
    if (auto why = explain_refusal(text)) return std::unexpected(std::move(*why));
    return std::unexpected(model::PlanInputError::Unrecognised());
  }
  model::SourceFormat reader = cleaned->format;
  switch (format) {
    case InputFormat::auto_:
      break;
    case InputFormat::text:
      reader = model::SourceFormat::text;
      break;
    case InputFormat::json:
      reader = model::SourceFormat::json;
      break;
    case InputFormat::yaml:
      reader = model::SourceFormat::yaml;
      break;
    case InputFormat::xml:
      reader = model::SourceFormat::xml;
      break;
  }
  std::expected<model::Plan, model::PlanInputError> plan;
  switch (reader) {
    case model::SourceFormat::text:
      plan = read_text_plan(cleaned->text);
      break;
    case model::SourceFormat::json:
      plan = parse_structured::parse_json_plan(cleaned->text);
      break;
    case model::SourceFormat::yaml:
      plan = parse_structured::parse_yaml_plan(cleaned->text);
      break;
    case model::SourceFormat::xml:
      plan = parse_structured::read_xml_plan(cleaned->text);
      break;
  }
  if (!plan) {
    if (is_refusal(plan.error())) {
      if (auto why = explain_refusal(text)) return std::unexpected(std::move(*why));
    }
    return std::unexpected(at_user_position(std::move(plan.error()), text, *cleaned));
  }
  if (plan->query_text && util::is_blank(*plan->query_text)) plan->query_text.reset();
  return plan;
}

}  // namespace trob::clean
