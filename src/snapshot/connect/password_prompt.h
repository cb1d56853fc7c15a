#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trob::snapshot_connect {

// A password typed in; its bytes are overwritten when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text(std::move(other.text)) {}
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText();
};

bool standard_input_is_terminal();

// Shows the prompt on the controlling terminal and reads one line there with
// echo off. Nothing when there is no terminal or nothing was typed.
std::optional<SecretText> read_password(std::string_view prompt);

}  // namespace trob::snapshot_connect
