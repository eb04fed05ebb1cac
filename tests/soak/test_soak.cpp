// A long run: 100,000 installers, each held and alerted through a no-op
// notify-send. Once they stop coming, the program holds no more memory than
// midway, no more descriptors than at the start, and no child is left
// unreaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/verdict_texts.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

long resident_kib(pid_t pid) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t open_descriptors(pid_t pid) {
  return test::list_names("/proc/" + std::to_string(pid) + "/fd").size();
}

// Children of `pid` that ended and were not waited for.
int zombies_of(pid_t pid) {
  int zombies = 0;
  for (const auto& entry : test::list_names("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(test::stat_fields("/proc/" + entry + "/stat"));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    zombies += parent == pid && state == 'Z';
  }
  return zombies;
}

constexpr int kFiles = 100000;
constexpr int kBatch = 1000;

TEST(Soak, AHundredThousandInstallersLeaveNothingBehind) {
  test::TempDir dir;
  const std::string downloads = dir / "home/Downloads";
  test::make_dirs(downloads);
  test::make_dirs(dir / "bin");
  ASSERT_EQ(::symlink("/bin/true", (dir / "bin/notify-send").c_str()), 0);
  test::Program program({{"HOME", dir / "home"}, {"PATH", dir / "bin"}});
  ASSERT_TRUE(program.wait_until_watching(downloads));
  // Counted once the first file is held (the quarantine folder is held open
  // from then on), no notifier runs (each is waited for through a
  // descriptor while it runs) and every hold is in the record (the held
  // file is open while its hash is made).
  test::write_file(downloads + "/first.sh", "");
  const std::string record = dir / "home/.local/state/tovrel/holds";
  // The lines of `holds` holds: four each, and a fifth for those held under
  // another name (every batch after the first repeats the first's names).
  auto lines_of = [](std::size_t holds) {
    const std::size_t renamed = holds > 1 + kBatch ? holds - 1 - kBatch : 0;
    return test::kStartLines + 4 * holds + renamed;
  };
  auto settled = [&](std::size_t holds) {
    if (program.line_count() < lines_of(holds) || !test::children_of(program.pid()).empty()) {
      return false;
    }
    const std::string lines = test::entry_exists(record) ? test::read_file(record) : "";
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) >= holds;
  };
  ASSERT_TRUE(test::wait_until([&] { return settled(1); }, 60s));
  const std::size_t descriptors = open_descriptors(program.pid());

  long midway = 0;
  for (int made = 0; made < kFiles; made += kBatch) {
    const std::string folder = downloads + "/batch" + std::to_string(made / kBatch);
    test::make_dirs(folder);
    for (int i = 0; i < kBatch; ++i)
      test::write_file(folder + "/setup" + std::to_string(i) + ".sh", "");
    const std::size_t expected = lines_of(static_cast<std::size_t>(1 + made + kBatch));
    ASSERT_TRUE(test::wait_until([&] { return program.line_count() >= expected; }, 60s))
        << "held " << (program.line_count() - test::kStartLines) / 4 << " of " << made + kBatch;
    if (made + kBatch == kFiles / 2) midway = resident_kib(program.pid());
  }
  ASSERT_TRUE(test::wait_until([&] { return settled(1 + kFiles); }, 60s));
  const long at_end = resident_kib(program.pid());
  RecordProperty("resident_kib_midway", std::to_string(midway));
  RecordProperty("resident_kib_at_end", std::to_string(at_end));
  if (program.line_count() != lines_of(1 + kFiles)) {
    // Which lines are not of a hold: they say what went wrong.
    std::vector<std::string> others;
    const auto lines = program.lines();
    for (std::size_t i = test::kStartLines; i < lines.size() && others.size() < 10; ++i) {
      const std::string& line = lines[i];
      if (!line.starts_with(kDetected) &&
          !line.starts_with("[ALERT] \xF0\x9F\x93\xAC"
                            "Tovrel has held '") &&
          line != "It has been moved to secure location." && !line.starts_with("It is held as '") &&
          line != "Please individually verify before proceeding") {
        others.push_back(line);
      }
    }
    ADD_FAILURE() << program.line_count() << " lines, not " << lines_of(1 + kFiles)
                  << "; of them not of a hold:\n"
                  << ::testing::PrintToString(others);
  }
  EXPECT_EQ(test::list_names(dir / "home/.tovrelquarantine").size(),
            static_cast<std::size_t>(1 + kFiles));
  // Every file left Downloads, so what the program knows of it shrank back:
  // memory is flat from midway on (a little slack for the allocator).
  EXPECT_LE(at_end, midway + 1024)
      << "midway " << midway << " KiB, at the end " << at_end << " KiB";
  EXPECT_EQ(open_descriptors(program.pid()), descriptors);
  EXPECT_EQ(zombies_of(program.pid()), 0);
  program.signal(SIGINT);
  EXPECT_EQ(program.wait_exit(10s), 0);
}

}  // namespace
}  // namespace tovrel
