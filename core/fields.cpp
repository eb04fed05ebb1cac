/*
 * Writes any text as one field of a tab-separated line and reads such fields back, refusing
 * malformed ones. Splitting has to come before unescaping, since an unescaped name may itself hold
 * a tab.
 */
#include "core/fields.hpp"

namespace tovrel {

namespace {

bool all_of(std::string_view text, bool (*allowed)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string escaped_field(const std::string& field) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(field.size());
  // Unsigned, because a UTF-8 byte such as 0xC3 would be negative in a signed char, pass for a
  // control byte and index digits out of range.
  for (unsigned char c : field) {
    // '%' is escaped too: a name holding %41 is written %2541, or it would read back as A.
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> unescaped_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] != '%') {
      out.push_back(field[at]);
      continue;
    }
    // Two characters must follow: in a%4 the '%' is at 1, and 1 + 2 reaches the size 3.
    if (at + 2 >= field.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at + 1; i <= at + 2; ++i) {
      const char c = field[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
    at += 2;
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    // An empty line gives one empty field, and a tab at the end gives an empty last one.
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool digits_only(std::string_view text) { return all_of(text, digit); }

bool sha256_field(std::string_view text) { return text.size() == 64 && all_of(text, hex_digit); }

}  // namespace tovrel
