#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovrel {

// The fields of the lines the state folder keeps (the record's lines, a
// release ticket): tab-separated, each with '%', tabs, line ends and other
// control bytes written as %XX, so that any name fits in one field of one
// line. What is read back is input that may be damaged: anything that is not
// one whole field of its kind reads as none.

std::string escaped_field(const std::string& field);
// nullopt for a '%' without two hex digits after it.
std::optional<std::string> unescaped_field(std::string_view field);
// The fields of `line` between its tabs, as they are (still escaped).
std::vector<std::string_view> split_fields(std::string_view line);
// Whether `text` is one or more ASCII digits, and nothing else.
bool digits_only(std::string_view text);
// A SHA-256 as 64 lower-case hex digits.
bool sha256_field(std::string_view text);

// A whole field of digits that fits: anything else, such as a number too
// large for its type, reads as none.
template <typename Number>
std::optional<Number> number_field(std::string_view text) {
  Number value{};
  if (!digits_only(text)) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tovrel
