#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace trob::cli {

// The whole program: parses the arguments, runs a subcommand or the analysis,
// writes the result once and returns the exit status (0, 1 or 2).
int main_driver(int argc, const char* const* argv);

// The whole plan text: the named file, or standard input when no path is
// given (refused when it is a terminal). The error is the message to show.
std::expected<std::string, std::string> read_plan_input(
    const std::optional<std::filesystem::path>& path);

}  // namespace trob::cli
