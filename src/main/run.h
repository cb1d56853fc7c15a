#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/mapped_file.h"

namespace trob::cli {

// The whole program: parses the arguments, runs a subcommand or the analysis,
// writes the result as it is made and returns the exit status (0, 1 or 2).
int main_driver(int argc, const char* const* argv);

// Where an allocation fails, in trob's code or in a library's: the heap's
// padding is given up first, since it asks for more than the allocation
// itself, and the caller tries again; failing without it, the run ends with a
// message and status 1 rather than a signal, whatever was being made. A
// library left to itself would not: the SQL parser reports its own failure on
// standard output and exits, or dereferences the null it was given.
void on_allocation_failure();

// What the caller does with a plan's text: keeps it to the end, or gives it
// up once the plan is read from it.
enum class PlanTextUse { kept, given_up_once_read };

// A plan's text as read: bytes of its own, or a large file's mapped where
// the text is given up once the plan is read from it.
class PlanText {
 public:
  explicit PlanText(std::string text) : text_(std::move(text)) {}
  explicit PlanText(util::MappedFile mapped) : mapped_(std::move(mapped)) {}

  std::string_view view() const { return mapped_ ? mapped_->bytes() : std::string_view(text_); }
  // Another text in its place (a rewriting of it).
  void replace(std::string text);
  // Lets the text go; view() is empty from then on.
  void release();

 private:
  std::string text_;
  std::optional<util::MappedFile> mapped_;
};

// The whole plan text: the named file, or standard input when no path is
// given (refused when it is a terminal). The error is the message to show.
std::expected<PlanText, std::string> read_plan_input(
    const std::optional<std::filesystem::path>& path, PlanTextUse use);

}  // namespace trob::cli
