#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "advise/rule.h"

namespace trob::cli {

// The ids of the registered rules, in registry order.
std::vector<std::string_view> rule_ids();

// "\n  " before each registered id: the tail of the messages that name an
// unknown rule.
std::string known_rules_text();

// Markdown emphasis taken out ("**unique**" reads "unique"), so a terminal
// shows plain text; code spans in backquotes are left as they are.
std::string plain_emphasis(std::string_view text);

// The first sentence of an explanation with its full stop, or the whole
// explanation when it has no full stop followed by a space.
std::string rule_summary(std::string_view explanation);

// What the rule of that id looks for, in one sentence; absent for an id that
// has none.
std::optional<std::string_view> rule_looks_for(std::string_view id);

// Every rule with what it looks for.
std::string render_rule_listing();

// The documentation page of one rule: its explanation wrapped paragraph by
// paragraph, then the context it needs.
std::string render_rule_docs(const advise::Rule& rule);

// `trob explain [RULE]`: the listing, the page of the named rule, or the
// message for an id that names no rule.
std::expected<std::string, std::string> run_explain(const std::optional<std::string>& rule);

}  // namespace trob::cli
