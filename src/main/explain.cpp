#include "main/explain.h"

#include <fmt/format.h>

#include "advise/registry.h"
#include "advise/rule.h"
#include "render/wrap.h"
#include "util/text.h"

namespace trob::cli {

std::vector<std::string_view> rule_ids() {
  std::vector<std::string_view> ids;
  for (const auto* rule : advise::rule_registry()) ids.push_back(rule->id());
  return ids;
}

std::string known_rules_text() {
  std::string text;
  for (const auto id : rule_ids()) {
    text += "\n  ";
    text += id;
  }
  return text;
}

std::string rule_summary(std::string_view explanation) {
  const auto end = explanation.find(". ");
  if (end == std::string_view::npos) return std::string(explanation);
  return fmt::format("{}.", explanation.substr(0, end));
}

std::string render_rule_listing() {
  std::string text = "rules\n-----\n";
  for (const auto* rule : advise::rule_registry()) {
    text += fmt::format("\n{}\n  {}\n", rule->id(),
                        render::wrap_text(rule_summary(rule->explanation()), "  "));
  }
  // How findings are rated closes the listing, laid out like an entry.
  text += fmt::format("\nseverity\n  {}\n", render::wrap_text(advise::severity_scale_text(), "  "));
  return text;
}

std::string render_rule_docs(const advise::Rule& rule) {
  const std::string_view id = rule.id();
  std::string text = fmt::format("{}\n{}\n\n", id, std::string(util::count_scalars(id), '-'));
  // Paragraphs are split at every blank-line separator, empty ones kept.
  std::string_view rest = rule.explanation();
  while (true) {
    const auto end = rest.find("\n\n");
    text += render::wrap_text(rest.substr(0, end), "");
    text += "\n\n";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  text += fmt::format("needs: {} context\n", advise::display(rule.required_context()));
  return text;
}

std::expected<std::string, std::string> run_explain(const std::optional<std::string>& rule) {
  if (!rule) return render_rule_listing();
  for (const auto* candidate : advise::rule_registry()) {
    if (candidate->id() == *rule) return render_rule_docs(*candidate);
  }
  return std::unexpected(fmt::format("no rule {}. Known rules:{}", *rule, known_rules_text()));
}

}  // namespace trob::cli
