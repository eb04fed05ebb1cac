// The record of holds, read and written; the SHA-256 it gives of each file;
// and where the desktop keeps its download folder.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/held_files.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/tickets.hpp"
#include "platform/home_rules.hpp"
#include "platform/host.hpp"
#include "platform/sha256.hpp"

namespace tovrel {
namespace {

std::string sha256_of(const std::string& text, std::size_t piece) {
  platform::Sha256 hash;
  for (std::size_t at = 0; at < text.size(); at += piece) hash.add(text.substr(at, piece));
  auto digest = hash.hex();
  return digest ? *digest : "not made: " + digest.detail();
}

// FIPS 180-4's examples, fed whole and in pieces that straddle its blocks,
// through the system's library of each build (libcrypto, CNG under wine).
TEST(Sha256, TheStandardsExamples) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece :
         {std::size_t{1000000}, std::size_t{7}, std::size_t{64}, std::size_t{63}}) {
      EXPECT_EQ(sha256_of(c.text, piece), c.digest)
          << c.text.size() << " bytes, pieces of " << piece;
    }
  }
}

// Any name fits on its line, and comes back as it was.
TEST(Record, LinesComeBackAsTheyWereWritten) {
  RecordEntry held;
  held.time = "2026-12-15T13:00:00Z";
  held.name = "tab\there 100% new\nline \xFF.sh";
  held.path = "/home/u/Downloads/" + held.name;
  held.size = 1234;
  held.sha256 = std::string(64, 'a');
  held.origin = "https://example.org/a b?c=%20";
  held.mode = 04755;
  RecordEntry released;
  released.kind = RecordEntry::Kind::released;
  released.time = "2026-12-15T13:05:00Z";
  released.name = held.name;
  released.path = "/home/u/elsewhere/x.sh";
  RecordEntry trashed = released;
  trashed.kind = RecordEntry::Kind::trashed;
  trashed.path = "/home/u/.local/share/Trash/files/x.sh";
  const std::string text =
      record_line(held) + "\n" + record_line(released) + "\n" + record_line(trashed) + "\n";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  const RecordReading reading = read_record(text);
  EXPECT_EQ(reading.damaged, std::vector<std::size_t>{});
  ASSERT_EQ(reading.entries.size(), 3u);
  const RecordEntry& back = reading.entries[0];
  EXPECT_EQ(back.name, held.name);
  EXPECT_EQ(back.path, held.path);
  EXPECT_EQ(back.size, held.size);
  EXPECT_EQ(back.sha256, held.sha256);
  EXPECT_EQ(back.origin, held.origin);
  EXPECT_EQ(back.reason, "");
  EXPECT_EQ(back.mode, held.mode);
  EXPECT_EQ(reading.entries[1].kind, RecordEntry::Kind::released);
  EXPECT_EQ(reading.entries[1].path, released.path);
  EXPECT_EQ(reading.entries[2].kind, RecordEntry::Kind::trashed);
  EXPECT_EQ(reading.entries[2].path, trashed.path);
  EXPECT_EQ(record_line(reading.entries[2]), record_line(trashed));
}

// Which file a line is of comes back as it was written, with or without a
// birth time, and with why the line was cut short; a release and a move to
// the Trash name their file too.
TEST(Record, WhichFileALineIsOfComesBackAsItWasWritten) {
  RecordEntry held;
  held.time = "2026-12-15T13:00:00Z";
  held.name = "setup.sh";
  held.path = "/home/u/Downloads/setup.sh";
  held.size = 4;
  held.sha256 = "-";
  RecordEntry note = held;
  note.kind = RecordEntry::Kind::trashed;
  note.path = "/home/u/.local/share/Trash/files/setup.sh";
  const RecordEntry::File file{66306, 18446744073709551615ull, 1797253200123456789};
  const RecordEntry::File unborn{1, 2, std::nullopt};
  const struct {
    std::optional<RecordEntry::File> file;
    std::string cut_short;
    std::optional<std::uint32_t> mode;
  } cases[] = {
      {file, "", std::nullopt},
      {unborn, "", 0755},
      {file, RecordEntry::kUnfinished, std::nullopt},
      {std::nullopt, RecordEntry::kUnhashed, 0700},
      {unborn, "a word of a later version", std::nullopt},
  };
  for (const auto& c : cases) {
    for (RecordEntry entry : {held, note}) {
      entry.file = c.file;
      if (entry.kind == RecordEntry::Kind::held) {
        entry.cut_short = c.cut_short;
        entry.mode = c.mode;
      }
      const std::string line = record_line(entry);
      SCOPED_TRACE(line);
      const RecordReading reading = read_record(line + "\n");
      ASSERT_EQ(reading.entries.size(), 1u);
      const RecordEntry& back = reading.entries[0];
      EXPECT_EQ(back.kind, entry.kind);
      EXPECT_EQ(back.file, entry.file);
      EXPECT_EQ(back.cut_short, entry.cut_short);
      EXPECT_EQ(back.mode, entry.mode);
      EXPECT_EQ(back.opinion, std::nullopt);
      EXPECT_EQ(record_line(back), line);
    }
  }
}

// Each form a hold's line had before it said which file it is of reads as
// it did, of no file in particular.
TEST(Record, OlderLinesReadAsTheyDid) {
  const std::string start = "held\t2026-01-15T00:30:00Z\ta.sh\t/home/u/Downloads/a.sh\t4\t" +
                            std::string(64, 'a') + "\thttps://example.org/a.sh";
  const struct {
    std::string tail;
    std::string reason;
    std::optional<std::uint32_t> mode;
    bool scanned;
  } cases[] = {
      {"", "", std::nullopt, false},
      {"\ta Linux program (script)", "a Linux program (script)", std::nullopt, false},
      {"\t\t0755", "", 0755, false},
      {"\t\t-\tclean\tClamAV 1.4.6/27000", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const RecordReading reading = read_record(start + c.tail + "\n");
    ASSERT_EQ(reading.entries.size(), 1u) << c.tail;
    const RecordEntry& entry = reading.entries[0];
    EXPECT_EQ(entry.size, 4u);
    EXPECT_EQ(entry.origin, "https://example.org/a.sh");
    EXPECT_EQ(entry.reason, c.reason);
    EXPECT_EQ(entry.mode, c.mode);
    EXPECT_EQ(entry.opinion.has_value(), c.scanned);
    EXPECT_EQ(entry.file, std::nullopt);
    EXPECT_EQ(entry.cut_short, "");
  }
  for (const char* note : {"released\t2026-01-15T00:40:00Z\ta.sh\t/home/u/a.sh\n",
                           "trashed\t2026-01-15T00:40:00Z\ta.sh\t/home/u/Trash/a.sh\n"}) {
    const RecordReading reading = read_record(note);
    ASSERT_EQ(reading.entries.size(), 1u) << note;
    EXPECT_EQ(reading.entries[0].file, std::nullopt);
  }
}

// The record's times read back as the seconds they were written from;
// anything else is no time.
TEST(Record, TimesReadBackAsWritten) {
  for (const std::int64_t at : {0LL, 951782400LL, 1797253200LL, 4102444799LL}) {
    const auto text = utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
    EXPECT_EQ(seconds_of_utc_text(text), at) << text;
  }
  for (const char* text : {"2026-02-30T13:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15 13:00:00Z",
                           "2026-12-15T13:00:00", "+026-12-15T13:00:00Z", ""}) {
    EXPECT_EQ(seconds_of_utc_text(text), std::nullopt) << text;
  }
}

// A line edited by hand, damaged, or cut short by a crash is skipped, and
// said; the rest is read.
TEST(Record, DamagedLinesAreSkippedAndCounted) {
  RecordEntry held;
  held.time = "2026-12-15T13:00:00Z";
  held.name = "setup.sh";
  held.path = "/home/u/Downloads/setup.sh";
  held.sha256 = "-";
  const std::string good = record_line(held);
  const std::string text = good + "\n" +                                      // 1
                           "garbage\n" +                                      // 2
                           "held\tnot a time\tx\t/x\t1\t-\t\n" +              // 3
                           "held\t2026-12-15T13:00:00Z\tx\t/x\tbig\t-\t\n" +  // 4
                           good + "\n" +                                      // 5
                           // 6: a size no file has, too large for any number
                           "held\t2026-12-15T13:00:00Z\tx\t/x\t99999999999999999999\t-\t\n" +
                           good.substr(0, good.size() / 2) + "\n" +  // 7, cut short
                           good + "\tELF\t0755\n" +                  // 8
                           good + "\tELF\t0758\n" +                  // 9: no mode
                           good + "\t\t177777\n";                    // 10: too large
  const RecordReading reading = read_record(text);
  EXPECT_EQ(reading.entries.size(), 3u);
  EXPECT_EQ(reading.damaged, (std::vector<std::size_t>{2, 3, 4, 6, 7}));
  EXPECT_EQ(reading.damaged_lines, 7u);

  // Which file, and why cut short: whole fields of their kind, or none.
  const std::string tail = good + "\t\t-\t-\t-";
  const std::string note = "trashed\t2026-12-15T13:00:00Z\tsetup.sh\t/home/u/Trash/setup.sh";
  for (const std::string& damaged : {
           tail + "\t1\t2\n",                                // its birth left out
           tail + "\t1\n",                                   // its id left out
           tail + "\t1\t2\t3\t\n",                           // an empty word
           tail + "\tx\t2\t3\n",                             // a device that is no number
           tail + "\t1\t-\t3\n",                             // an id left out with a birth
           tail + "\t1\t2\t-3\n",                            // a sign
           tail + "\t1\t99999999999999999999\t3\n",          // an id too large
           tail + "\t1\t2\t3\tunfinished\textra\n",          // a field too many
           tail.substr(0, tail.size() - 2) + "\t1\t2\t3\n",  // the scanner's field left out
           note + "\t1\t2\n",                                // a note's birth left out
           note + "\t1\t2\t3\t4\n",                          // a field too many
       }) {
    EXPECT_EQ(read_record(damaged).damaged_lines, 1u) << damaged;
  }
}

// The line of a hold stands for the very file it is of, and for no other
// file that has its name by now; a file with no line of its own is being
// recorded while the guard that held it runs.
TEST(Record, ALineStandsOnlyForTheFileItIsOf) {
  using commands::Recorded;
  constexpr std::int64_t kSecond = 1000000000;
  const std::int64_t born = 1797253200 * kSecond + 123;  // 2026-12-15T13:00:00Z
  const RecordEntry::File self{1, 100, born};
  commands::HeldFile file{"setup.sh", platform::Identity{1, 100, 4}, {born, born + kSecond}};
  // A hold of `size` bytes at `at` seconds after its birth, of `which`.
  const auto hold = [&](std::int64_t at, std::optional<RecordEntry::File> which,
                        std::uint64_t size = 4, const std::string& cut_short = "") {
    RecordEntry entry;
    entry.time = utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
    entry.name = "setup.sh";
    entry.path = "/home/u/Downloads/setup.sh";
    entry.size = size;
    entry.sha256 = "-";
    entry.file = which;
    entry.cut_short = cut_short;
    return entry;
  };
  const std::int64_t held = born / kSecond + 1;
  const std::int64_t days_before = born / kSecond - 40 * 86400;
  const auto note = [&](RecordEntry::Kind kind, std::optional<RecordEntry::File> which) {
    RecordEntry entry = hold(held + 60, which);
    entry.kind = kind;
    entry.path = "/home/u/elsewhere/setup.sh";
    return entry;
  };
  RecordEntry other_name = hold(held, self);
  other_name.name = "other.sh";
  const std::optional<RecordEntry::File> none;
  const struct {
    const char* what;
    std::vector<RecordEntry> entries;
    std::optional<std::int64_t> guard_since;
    Recorded recorded;
    std::size_t line;
  } cases[] = {
      {"its own line", {hold(held, self)}, {}, Recorded::line, 0},
      {"a line of another id",
       {hold(held, RecordEntry::File{1, 99, born})},
       {},
       Recorded::other_file,
       0},
      {"a line of another file system",
       {hold(held, RecordEntry::File{2, 100, born})},
       {},
       Recorded::other_file,
       0},
      {"its id given again to a later file",
       {hold(days_before, RecordEntry::File{1, 100, 7})},
       {},
       Recorded::other_file,
       0},
      {"written into since its line", {hold(held, self, 3)}, {}, Recorded::other_file, 0},
      {"cut short while written, grown since",
       {hold(held, self, 2, RecordEntry::kUnfinished)},
       {},
       Recorded::line,
       0},
      {"its latest line",
       {hold(held, RecordEntry::File{1, 99, born}), hold(held, self), hold(held + 5, self)},
       {},
       Recorded::line,
       2},
      {"released since",
       {hold(held, self), note(RecordEntry::Kind::released, self)},
       {},
       Recorded::none,
       0},
      {"moved to the Trash since",
       {hold(held, self), note(RecordEntry::Kind::trashed, self)},
       {},
       Recorded::none,
       0},
      {"another file of its name released",
       {hold(held, self), note(RecordEntry::Kind::released, RecordEntry::File{1, 99, born})},
       {},
       Recorded::line,
       0},
      {"released by a version that named no file",
       {hold(held, self), note(RecordEntry::Kind::released, none)},
       {},
       Recorded::none,
       0},
      {"an older line, the file there by then", {hold(held, none)}, {}, Recorded::line, 0},
      {"an older line, the file come since",
       {hold(days_before, none)},
       {},
       Recorded::other_file,
       0},
      {"an older line of another size", {hold(held, none, 12)}, {}, Recorded::other_file, 0},
      {"a line of another name", {other_name}, {}, Recorded::none, 0},
      {"no line, held by the guard that runs", {}, held - 10, Recorded::being_recorded, 0},
      {"no line, a guard whose start cannot be read", {}, 0, Recorded::being_recorded, 0},
      {"an older file's line, held by the guard that runs",
       {hold(days_before, none), hold(days_before, RecordEntry::File{1, 100, 7})},
       held - 10,
       Recorded::being_recorded,
       0},
      {"no line, and there before the guard that runs", {}, held + 100, Recorded::none, 0},
      {"an older file's line, there before the guard that runs",
       {hold(days_before, none)},
       held + 100,
       Recorded::other_file,
       0},
      {"its own line while the guard runs", {hold(held, self)}, held - 10, Recorded::line, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const commands::Row row = commands::row_of(c.entries, file, c.guard_since);
    EXPECT_EQ(row.recorded, c.recorded);
    EXPECT_EQ(row.hold.has_value(), c.recorded == Recorded::line);
    if (row.hold) {
      EXPECT_EQ(row.line, c.line);
    }
    EXPECT_EQ(row.came, born / kSecond + 1);
    EXPECT_EQ(row.file, self);
  }
  // Where the system keeps no birth, the line's id and size decide.
  file.times.born.reset();
  const commands::Row unborn =
      commands::row_of({hold(held, RecordEntry::File{1, 100, std::nullopt})}, file, {});
  EXPECT_EQ(unborn.recorded, Recorded::line);
}

// A ticket comes back as it was written; anything else in its place is no
// ticket, whatever its numbers.
TEST(Ticket, OnlyAWholeTicketIsOne) {
  const Ticket ticket{"new\nline %.sh",     18446744073709551615ull, std::string(64, 'f'), 42, 7,
                      9223372036854775807ll};
  const std::string text = ticket_text(ticket);
  const auto back = parse_ticket(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, ticket.name);
  EXPECT_EQ(back->size, ticket.size);
  EXPECT_EQ(back->sha256, ticket.sha256);
  EXPECT_EQ(back->device, ticket.device);
  EXPECT_EQ(back->id, ticket.id);
  EXPECT_EQ(back->expires, ticket.expires);
  const std::string hash(64, 'a');
  const std::vector<std::string> damaged_tickets = {
      text.substr(0, text.size() - 1),                        // cut short
      "x.sh\t1\t" + hash + "\t0\t0\n",                        // a field short
      "x.sh\t18446744073709551616\t" + hash + "\t0\t0\t1\n",  // a size too large
      "x.sh\t1\t" + hash + "\t0\t0\t9223372036854775808\n",   // a time too large
      "x.sh\t-1\t" + hash + "\t0\t0\t1\n",                    // a sign
      "x.sh\t1\t" + std::string(64, 'G') + "\t0\t0\t1\n",     // not a hash
      "\t1\t" + hash + "\t0\t0\t1\n",                         // no name
      "x%G1.sh\t1\t" + hash + "\t0\t0\t1\n",                  // a broken escape
      "",
  };
  for (const auto& damaged : damaged_tickets) {
    EXPECT_EQ(parse_ticket(damaged), std::nullopt) << damaged;
  }
}

// What xdg-user-dir DOWNLOAD prints for each user-dirs.dirs.
TEST(XdgDownloadDir, ReadAsXdgUserDirsReadsIt) {
  const std::string home = "/home/u";
  const struct {
    const char* file;
    std::optional<std::string> folder;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n",
       "/home/u/T\xC3\xA9l\xC3\xA9\x63hargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/data/dl\"\n",
       "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"", "/home/u/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},   // not below home, not absolute
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // home itself: none set
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},  // not quoted
      {"#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::xdg_download_dir(c.file, home), c.folder) << c.file;
  }
}

TEST(Commands, JsonStringsCarryAnyName) {
  EXPECT_EQ(json_string("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\u000ad\\u0009e\\u0001\"");
  EXPECT_EQ(json_string("caf\xC3\xA9 \xF0\x9F\x8E\x89"), "\"caf\xC3\xA9 \xF0\x9F\x8E\x89\"");
  // A byte that is not UTF-8 cannot be carried: the replacement character,
  // for each byte of a sequence that only looks like UTF-8 too.
  EXPECT_EQ(json_string("bad\xFF.sh"), "\"bad\xEF\xBF\xBD.sh\"");
  const std::string replaced = "\xEF\xBF\xBD";
  EXPECT_EQ(json_string("\xC0\xAF"), "\"" + replaced + replaced + "\"");  // an overlong '/'
  EXPECT_EQ(json_string("\xED\xA0\x80"),
            "\"" + replaced + replaced + replaced + "\"");  // a surrogate
  EXPECT_EQ(json_string("\xF4\x90\x80\x80"),
            "\"" + replaced + replaced + replaced + replaced + "\"");
  EXPECT_EQ(json_string("\xE2\x82"), "\"" + replaced + replaced + "\"");  // cut short
}

// What a name looks like on the console, where it must not end a line, move
// the cursor, or turn the text around; everything else shows as it is.
TEST(Text, NamesAsTheConsoleShowsThem) {
  const struct {
    std::string text;
    std::string shown;
    std::string valid;  // as valid UTF-8, for a notifier
  } cases[] = {
      {"setup.sh", "setup.sh", "setup.sh"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89 \\n", "caf\xC3\xA9 \xF0\x9F\x8E\x89 \\n",
       "caf\xC3\xA9 \xF0\x9F\x8E\x89 \\n"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\rd"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f", "\x1b[2J\x07\x7f"},
      {"\xC2\x9B"
       "1m",
       "\\u009b1m",
       "\xC2\x9B"
       "1m"},  // the 8-bit CSI
      {"a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c\xE2\x80\xA8",
       "a\\u202eb\\u2066c\\u2028",
       "a\xE2\x80\xAE"
       "b\xE2\x81\xA6"
       "c\xE2\x80\xA8"},
      {"bad\xFF", "bad\\xff", "bad\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\xc0\\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E", "\\xf0\\x9f\\x8e", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.text), c.shown) << c.text;
    EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace tovrel
