// libFuzzer target over the logic every file name goes through: the
// extension rule of each system, the free names tried in the quarantine
// folder, and the escaping of the alert for osascript and notify-send. Each
// input is a file name; the checks are what must hold for any name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/host_rules.hpp"
#include "core/names.hpp"
#include "core/notifier.hpp"
#include "core/text.hpp"
#include "core/verdict_texts.hpp"
#include "tests/notify_text.hpp"

namespace {

// Says which check failed before the crash that libFuzzer keeps.
void check(bool holds, int line) {
  if (holds) return;
  std::fprintf(stderr, "names_fuzzer: the check on line %d failed\n", line);
  std::abort();
}
#define CHECK(condition) check((condition), __LINE__)

bool valid_utf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

// The AppleScript literal's content read back; false if a quote in it would
// end the literal.
bool applescript_reads_back(const std::string& escaped, std::string& read) {
  for (std::size_t at = 0; at < escaped.size(); ++at) {
    if (escaped[at] == '"') return false;
    if (escaped[at] == '\\') {
      if (++at == escaped.size()) return false;
    }
    read += escaped[at];
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  // A name on disk holds no NUL and no separator.
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) return 0;

  for (const char* system : {"Linux", "Darwin", "Windows", "FreeBSD"}) {
    const tovrel::HostRules rules(system);
    if (rules.windows() && name.find('\\') != std::string::npos) continue;
    const bool suspicious = rules.suspicious(name);
    // The folder it lies in changes nothing; nor does the free name it is held under.
    CHECK(rules.suspicious("/home/u/Downloads/x.sh.d/" + name) == suspicious);
    for (int n : {1, 2, 10, 1000}) {
      const std::string held = tovrel::held_name(name, n);
      // It may be the name itself (a long name that ends in " (2).x"): the
      // move then finds it taken and tries the next, so that is no fault.
      CHECK(rules.suspicious(held) == suspicious);
      const std::string suffix = " (" + std::to_string(n) + ")" + tovrel::extension_of(name);
      CHECK(held.size() >= suffix.size() && held.ends_with(suffix));
      if (suffix.size() <= 255) CHECK(held.size() <= 255);
      if (valid_utf8(name)) CHECK(valid_utf8(held));
    }
  }

  // On the console and in a notification a name is one line of UTF-8 with
  // no control byte, and the same name is always shown the same way.
  const std::string shown = tovrel::shown(name);
  for (unsigned char c : shown) CHECK(c >= 0x20 && c != 0x7f);
  CHECK(tovrel::valid_utf8(shown) == shown);
  CHECK(valid_utf8(tovrel::valid_utf8(name)));

  const std::string message = tovrel::held_message(name);
  std::string read;
  CHECK(applescript_reads_back(tovrel::applescript_escape(message), read) && read == message);
  // What notify-send and a daemon make of the body is the message itself.
  CHECK(tovrel::test::shown_text(
            tovrel::test::as_notify_send_shows(tovrel::notify_send_body(message))) == message);
  return 0;
}
