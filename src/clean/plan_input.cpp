#include "clean/plan_input.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "clean/clean.h"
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

}  // namespace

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
  const auto cleaned = clean_input(text);
  if (!cleaned) return std::unexpected(model::PlanInputError::Unrecognised());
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
  if (plan && plan->query_text && util::is_blank(*plan->query_text)) plan->query_text.reset();
  return plan;
}

}  // namespace trob::clean
