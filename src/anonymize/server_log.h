#pragma once

#include <string_view>
#include <vector>

namespace trob::anonymize {

// A paste from a server log, taken apart into its entries: those that carry a
// plan (auto_explain's "duration: ... plan:" and the lines that continue it)
// and every other log entry (statements, errors, their details), each with
// the lines that continue it. Text that is no log entry (prose around the
// paste) belongs to neither. Both lists are empty for a text that holds no
// plan entry.
struct ServerLog {
  std::vector<std::string_view> plan_entries;
  // The SQL a statement entry logged ("statement: ...", "STATEMENT:  ...",
  // "execute <name>: ..."), or the whole entry for any other message.
  struct Entry {
    std::string_view text;
    bool sql = false;
  };
  std::vector<Entry> other_entries;
};

ServerLog split_server_log(std::string_view text);

// Whether the line is a server log's line of its own (a level such as
// "LOG:" or "STATEMENT:" in it), not the continuation of one.
bool is_log_line(std::string_view line);

}  // namespace trob::anonymize
