// The anonymizer, in both of its modes, with the properties that make its
// output fit to share and still worth analysing: the rewritten text reads as
// a plan of the same form, with the same nodes and the same figures, and no
// string literal of the plan's expressions is left in it. The literals are
// found here by a lexer of this file's own, not by the anonymizer's parse.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "anonymize/plan_text.h"
#include "clean/plan_input.h"
#include "fuzz_support.h"
#include "model/node_properties.h"
#include "pgquery/parse.h"

namespace {

using trob::fuzz::require;
using trob::model::Plan;
using trob::model::PlanNode;

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

void require_same_node(const PlanNode& a, const PlanNode& b) {
  const auto where = std::to_string(a.id);
  require(a.kind == b.kind && a.raw_type == b.raw_type, "node types survive", where);
  require(a.parent == b.parent && a.children == b.children &&
              a.relationship.kind == b.relationship.kind,
          "the tree survives", where);
  const auto &ea = a.estimate, &eb = b.estimate;
  require(same(ea.startup_cost, eb.startup_cost) && same(ea.total_cost, eb.total_cost) &&
              same(ea.rows, eb.rows) && ea.width == eb.width,
          "estimates survive", where);
  require(a.actual.has_value() == b.actual.has_value(), "actual figures survive", where);
  if (a.actual) {
    const auto &aa = *a.actual, &ab = *b.actual;
    require(same(aa.startup_ms, ab.startup_ms) && same(aa.total_ms, ab.total_ms) &&
                same(aa.rows, ab.rows) && same(aa.loops, ab.loops) &&
                aa.never_executed == ab.never_executed,
            "actual figures survive", where);
  }
  require(a.buffers == b.buffers && a.detail->rare->wal == b.detail->rare->wal &&
              a.detail->rare->workers == b.detail->rare->workers,
          "counters survive", where);
  require(a.detail->io_timing.has_value() == b.detail->io_timing.has_value(), "I/O timings survive",
          where);
  if (a.detail->io_timing) {
    const auto &ia = *a.detail->io_timing, &ib = *b.detail->io_timing;
    require(same(ia.shared_read_ms, ib.shared_read_ms) &&
                same(ia.shared_write_ms, ib.shared_write_ms) &&
                same(ia.local_read_ms, ib.local_read_ms) &&
                same(ia.local_write_ms, ib.local_write_ms) &&
                same(ia.temp_read_ms, ib.temp_read_ms) && same(ia.temp_write_ms, ib.temp_write_ms),
            "I/O timings survive", where);
  }
  const auto &da = *a.detail, &db = *b.detail;
  const auto &ra = *da.rare, &rb = *db.rare;
  require(ra.sort.has_value() == rb.sort.has_value() &&
              (!ra.sort || ra.sort->space_used_kb == rb.sort->space_used_kb),
          "sort figures survive", where);
  require(ra.hash == rb.hash && ra.memoize == rb.memoize, "hash and memoize figures survive",
          where);
  require(same(da.rows_removed_by_filter, db.rows_removed_by_filter) &&
              same(ra.rows_removed_by_join_filter, rb.rows_removed_by_join_filter) &&
              same(da.rows_removed_by_index_recheck, db.rows_removed_by_index_recheck) &&
              da.heap_fetches == db.heap_fetches && ra.subplans_removed == rb.subplans_removed,
          "row and fetch counts survive", where);
}

void require_same_figures(const Plan& a, const Plan& b) {
  require(a.source_format == b.source_format, "the form survives");
  require(a.nodes.size() == b.nodes.size(), "the node count survives",
          std::to_string(a.nodes.size()) + " then " + std::to_string(b.nodes.size()));
  for (std::size_t i = 0; i < a.nodes.size(); ++i) require_same_node(a.nodes[i], b.nodes[i]);
  require(same(a.planning_time_ms, b.planning_time_ms) &&
              same(a.execution_time_ms, b.execution_time_ms),
          "planning and execution times survive");
  require(a.triggers.size() == b.triggers.size(), "triggers survive");
  for (std::size_t i = 0; i < a.triggers.size(); ++i) {
    require(same(a.triggers[i].time_ms, b.triggers[i].time_ms) &&
                a.triggers[i].calls == b.triggers[i].calls,
            "trigger figures survive");
  }
  require(a.jit.has_value() == b.jit.has_value(), "JIT figures survive");
  if (a.jit) {
    require(a.jit->functions == b.jit->functions &&
                same(a.jit->generation_ms, b.jit->generation_ms) &&
                same(a.jit->inlining_ms, b.jit->inlining_ms) &&
                same(a.jit->optimization_ms, b.jit->optimization_ms) &&
                same(a.jit->emission_ms, b.jit->emission_ms),
            "JIT figures survive");
  }
}

// The expressions of a node whose literals the anonymizer replaces.
std::vector<std::string_view> node_expressions(const PlanNode& node) {
  std::vector<std::string_view> expressions;
  const auto& d = *node.detail;
  for (const auto field : trob::model::CONDITION_FIELDS) {
    if (const auto& text = field.of(d)) expressions.emplace_back(*text);
  }
  for (const auto field : trob::model::KEY_LIST_FIELDS) {
    for (const auto& item : field.of(d)) expressions.emplace_back(item);
  }
  return expressions;
}

bool name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || c == '$' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

bool space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Plain single-quoted constants of an SQL text, with '' read as one quote.
// Comments, quoted names and dollar quotes are passed over. A constant with a
// prefix (E'', B'', X'', U&'', N'') or one that continues on the next line
// (which the grammar joins to its neighbour) is not plain: it is listed in
// `doubtful` instead, since its value is not what the text shows.
void sql_literals(std::string_view sql, std::vector<std::string>& plain,
                  std::vector<std::string>& doubtful) {
  std::size_t i = 0;
  bool after_continuable = false;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '-' && sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      std::size_t depth = 0;
      while (i < sql.size()) {
        if (sql.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (sql.substr(i, 2) == "*/") {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      const auto end = sql.find('"', i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '$' && (i == 0 || !name_byte(sql[i - 1]))) {
      std::size_t j = i + 1;
      while (j < sql.size() && name_byte(sql[j]) && sql[j] != '$') ++j;
      const bool tag = j < sql.size() && sql[j] == '$' &&
                       (j == i + 1 || !(sql[i + 1] >= '0' && sql[i + 1] <= '9'));
      if (!tag) {
        i = j;
        continue;
      }
      const auto delimiter = sql.substr(i, j + 1 - i);
      const auto end = sql.find(delimiter, j + 1);
      i = end == std::string_view::npos ? sql.size() : end + delimiter.size();
    } else if (c == '\'') {
      const bool prefixed = i > 0 && (name_byte(sql[i - 1]) || sql[i - 1] == '&');
      std::string value;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < sql.size()) {
        if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            value += '\'';
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        value += sql[j++];
      }
      if (!closed) return;
      // White space holding a line break, then another quote: the two join.
      std::size_t k = j;
      bool line_break = false;
      while (k < sql.size() && space_byte(sql[k])) line_break |= sql[k++] == '\n';
      const bool continued = line_break && k < sql.size() && sql[k] == '\'';
      if (!value.empty()) {
        (prefixed || continued || after_continuable ? doubtful : plain).push_back(value);
      }
      after_continuable = continued;
      i = j;
      continue;
    } else {
      ++i;
    }
    after_continuable = false;
  }
}

// An expression the anonymizer reads at all: one that PostgreSQL's parser
// takes as a condition or as a select-list item.
bool parses(std::string_view expression) {
  return trob::pgquery::parse_sql("select 1 where " + std::string(expression)) ||
         trob::pgquery::parse_sql("select " + std::string(expression));
}

bool placeholder(std::string_view value) {
  for (const std::string_view prefix : {"value", "ident"}) {
    if (value.size() > prefix.size() && value.starts_with(prefix) &&
        value.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void require_no_literal_survives(const Plan& original, const std::string& rewritten,
                                 const Plan& reread) {
  std::set<std::string> secrets;
  std::set<std::string> unsure;
  for (const auto& node : original.nodes) {
    for (const auto expression : node_expressions(node)) {
      std::vector<std::string> plain, doubtful;
      sql_literals(expression, plain, doubtful);
      if (plain.empty()) continue;
      if (!parses(expression)) {
        unsure.insert(plain.begin(), plain.end());
        continue;
      }
      unsure.insert(doubtful.begin(), doubtful.end());
      for (auto& value : plain) {
        if (!placeholder(value)) secrets.insert(std::move(value));
      }
    }
  }
  // A value that also stands in an expression the anonymizer cannot read, or
  // beside a constant whose value it cannot see, may rightly stay.
  for (const auto& value : unsure) secrets.erase(value);
  for (const auto& value : secrets) {
    require(rewritten.find(quoted(value)) == std::string::npos, "no literal survives in the text",
            value);
  }
  for (const auto& node : reread.nodes) {
    for (const auto expression : node_expressions(node)) {
      std::vector<std::string> plain, doubtful;
      sql_literals(expression, plain, doubtful);
      for (const auto& value : plain) {
        require(!secrets.contains(value), "no literal survives in the plan read back", value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trob;
  const auto text = fuzz::as_text(data, size);
  if (!fuzz::readable_text(text)) return 0;
  const auto original = clean::parse_plan_input(text, clean::InputFormat::auto_);
  for (const auto identifiers : {anonymize::WithIdentifiers::no, anonymize::WithIdentifiers::yes}) {
    const auto result =
        anonymize::anonymize_plan_text(text, clean::InputFormat::auto_, identifiers);
    // With names replaced, a name no placeholder can stand in for (one that
    // holds a control character, say) makes the run refuse rather than leave
    // the name: the one refusal of a plan the reader reads.
    const bool name_refused = !result && original &&
                              identifiers == anonymize::WithIdentifiers::yes &&
                              result.error().starts_with("cannot replace every name");
    require(result.has_value() == original.has_value() || name_refused,
            "the anonymizer reads exactly the plans the reader reads",
            result ? std::string_view() : std::string_view(result.error()));
    if (!result) return 0;
    require(fuzz::readable_text(result->text), "the anonymized text is UTF-8");
    if (identifiers == anonymize::WithIdentifiers::no) {
      require(result->identifier_count == 0, "names are left alone unless asked for");
    }
    const auto reread = clean::parse_plan_input(result->text, clean::InputFormat::auto_);
    require(reread.has_value(), "the anonymized plan reads", result->text);
    require_same_figures(*original, *reread);
    require_no_literal_survives(*original, result->text, *reread);
  }
  return 0;
}
