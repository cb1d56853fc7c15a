#pragma once

// Recognises the binary files people give a text input by mistake (a
// compressed or UTF-16 export, a pg_dump archive, a program), so the refusal
// says what the file is and how to get the text trob reads.

#include <optional>
#include <string>
#include <string_view>

namespace trob::util {

// What the input was meant to be: a plan, or a schema for --schema.
enum class TextInput { plan, schema };

// Why the bytes are not the text input they were given as, and what to do,
// for a file (`path`) or for standard input (no path); absent when they show
// none of the binary forms this knows. Only the first bytes are looked at,
// besides the search for a NUL byte.
std::optional<std::string> binary_input_text(std::string_view bytes,
                                             std::optional<std::string_view> path, TextInput input);

}  // namespace trob::util
