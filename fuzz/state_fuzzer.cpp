// libFuzzer target over what the program reads back from its state folder:
// the record of holds and a release ticket, whatever bytes they hold. The
// checks are what must hold for any input: no crash, no abort, every line
// either read or counted as damaged, and what is read written back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/record.hpp"
#include "core/tickets.hpp"

namespace {

void check(bool holds, int line) {
  if (holds) return;
  std::fprintf(stderr, "state_fuzzer: the check on line %d failed\n", line);
  std::abort();
}
#define CHECK(condition) check((condition), __LINE__)

bool same(const tovrel::RecordEntry& a, const tovrel::RecordEntry& b) {
  return a.kind == b.kind && a.time == b.time && a.name == b.name && a.path == b.path &&
         a.file == b.file &&
         (a.kind != tovrel::RecordEntry::Kind::held ||
          (a.size == b.size && a.sha256 == b.sha256 && a.origin == b.origin &&
           a.reason == b.reason && a.mode == b.mode && a.opinion == b.opinion &&
           a.cut_short == b.cut_short));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const tovrel::RecordReading reading = tovrel::read_record(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                     (text.empty() || text.back() == '\n' ? 0 : 1);
  CHECK(reading.entries.size() + reading.damaged_lines == lines);
  CHECK(reading.damaged.size() == std::min(reading.damaged_lines, reading.kDamagedKept));
  CHECK(std::is_sorted(reading.damaged.begin(), reading.damaged.end()));
  for (const auto& entry : reading.entries) {
    const auto again = tovrel::read_record(tovrel::record_line(entry) + "\n");
    CHECK(again.damaged.empty() && again.entries.size() == 1 && same(again.entries[0], entry));
  }

  if (const auto ticket = tovrel::parse_ticket(text)) {
    const auto again = tovrel::parse_ticket(tovrel::ticket_text(*ticket));
    CHECK(again && again->name == ticket->name && again->size == ticket->size &&
          again->sha256 == ticket->sha256 && again->device == ticket->device &&
          again->id == ticket->id && again->expires == ticket->expires);
  }
  return 0;
}
