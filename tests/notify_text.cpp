/*
 * Turns alert text into what the user would see, in two separate single-pass steps without shared
 * state: one expands backslash escapes, the other strips tags and reads entities. The first
 * accepts every input, while the second throws on markup it can't read.
 */
#include "notify_text.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace tovrel::test {

char escaped_character(char letter) {
  switch (letter) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    default:
      // Zero means "not one of these letters", so the caller goes on to octal digits and plain
      // characters.
      return 0;
  }
}

// notify-send hands its body to g_strcompress(), which turns \n, \t, \\, \"
// and octal escapes into the characters they stand for and drops the
// backslash before any other character.
std::string as_notify_send_shows(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); ++at) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (body[at] != '\\' || at + 1 == body.size()) {
      out += body[at];
      continue;
    }
    char next = body[++at];
    if (const char c = escaped_character(next); c != 0) {
      out += c;
      continue;
    }
    switch (next) {
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        int value = 0;
        int digits = 0;
        // Takes at most three octal digits: "\101" goes 1, 8, 65 and gives 'A', and a fourth digit
        // stays plain text.
        while (digits < 3 && at < body.size() && body[at] >= '0' && body[at] <= '7') {
          value = value * 8 + (body[at++] - '0');
          ++digits;
        }
        // The loop stopped one past the last digit, and the for loop's own step would skip a
        // character without this.
        --at;
        out += static_cast<char>(value);
        break;
      }
      default:
        out += next;
    }
  }
  return out;
}

std::string shown_text(const std::string& markup) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (std::size_t at = 0; at < markup.size();) {
    if (markup[at] == '<') {
      const std::size_t end = markup.find('>', at);
      if (end == std::string::npos) throw std::runtime_error("unclosed tag in " + markup);
      at = end + 1;
      continue;
    }
    if (markup[at] == '&') {
      bool known = false;
      for (const auto& [entity, c] : kEntities) {
        // What an entity yields isn't read again, so "&amp;lt;" comes out as "&lt;" and not as
        // '<'.
        if (markup.compare(at, entity.size(), entity) == 0) {
          text += c;
          at += entity.size();
          known = true;
          break;
        }
      }
      if (!known) throw std::runtime_error("bare '&' in " + markup);
      continue;
    }
    text += markup[at++];
  }
  return text;
}

}  // namespace tovrel::test
