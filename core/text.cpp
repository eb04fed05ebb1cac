/*
 * Turns text of unknown bytes, and moments in time, into forms a reader can take. shown() and
 * valid_utf8() walk their input alike: utf8_at() judges the sequence at the current position, and
 * the loop moves on by the length it reports. A refused byte counts as one, so it costs only
 * itself and decoding resumes right after it. The functions share no state.
 */
#include "core/text.hpp"

#include <cstdio>

#include "platform/host.hpp"

namespace tovrel {

// `at` must lie inside the text, since the lead byte is read unchecked. `length` is set to 1
// before any refusal, which keeps the callers' loops advancing.
long utf8_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t size = 0;
  long value = 0;
  long least = 0;  // below it, a shorter form would do: overlong
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return -1;
  }
  // Checked before the continuation bytes are read, which would otherwise run past the end of a
  // cut sequence.
  if (at + size > text.size()) return -1;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The bytes C0 AF, for one, decode to 0x2F, below the 0x80 that two bytes must reach, and are
  // refused.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  length = size;
  return value;
}

namespace {

// Marks that reorder what follows them on screen (a name "abc\u202Ehs.exe"
// reads as "abcexe.sh"), and the separators some readers take for a line end.
bool turns_or_breaks(long code_point) {
  return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F ||
         (code_point >= 0x2028 && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// Writes the highest digit first, keeping leading zeros: 0x1b in 2 digits takes shifts 4 and 0,
// giving "1b". Bits above `digits` are dropped, so the value must fit.
void append_hex(std::string& out, const char* prefix, unsigned long value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const long code_point = utf8_at(text, at, length);
    if (code_point < 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\t') {
      out += "\\t";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point < 0x20 || code_point == 0x7F) {
      append_hex(out, "\\x", static_cast<unsigned long>(code_point), 2);
    } else if ((code_point >= 0x80 && code_point < 0xA0) || turns_or_breaks(code_point)) {
      append_hex(out, "\\u", static_cast<unsigned long>(code_point), 4);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (utf8_at(text, at, length) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

std::optional<std::string> local_time_text(std::int64_t seconds, bool with_seconds) {
  const auto local = platform::local_time(seconds);
  if (!local) return std::nullopt;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local->year, local->month,
                local->day, local->hour, local->minute);
  // Copied out here, because the seconds are formatted into the same buffer.
  std::string out = text;
  if (with_seconds) {
    std::snprintf(text, sizeof text, ":%02d", local->second);
    out += text;
  }
  return out;
}

std::string age_text(std::int64_t seconds, std::int64_t now) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (seconds >= now) return "just now";
  // Told apart as unsigned numbers: any two times have their distance there.
  const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(seconds);
  const auto ago = [](std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many) + " ago";
  };
  if (age < 60) return "just now";
  if (age < 3600) return ago(age / 60, "min", "min");
  // Hours run on to 47, so 30 hours is not rounded down to a day; days begin at 2.
  if (age < 48 * 3600) return ago(age / 3600, "hour", "hours");
  return ago(age / 86400, "day", "days");
}

}  // namespace tovrel
