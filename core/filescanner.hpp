#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/held_folders.hpp"
#include "core/hold.hpp"
#include "core/host_rules.hpp"
#include "core/mover.hpp"
#include "core/names.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "core/tickets.hpp"
#include "core/verdict_texts.hpp"
#include "core/whole_wait.hpp"
#include "platform/beneath.hpp"

namespace tovrel {

// True when the file's extension is one of this host system's installer or
// executable types (the host system's name taken now).
bool suspiciousfile(const std::string& path);

// The screening of each new file: the verdict, the move into the quarantine
// folder, and the lines and alert that tell it.
class Screening {
 public:
  // `judging` waits for a new file's contents to be there.
  Screening(const HostRules& rules, Console& console, Alerts& alerts, Mover& mover,
            WholeWait& judging, HoldRecord& record, Tickets& tickets, const Clock& clock,
            std::string quarantine_dir, SecondOpinion* opinion = nullptr);

  // How long a file may stay open for writing before its verdict is given
  // on what it holds by then (a torrent client keeps files open for days).
  static constexpr std::chrono::milliseconds kVerdictBound{30000};

  // True when the file's extension is one of the host system's types.
  bool suspiciousfile(const std::string& path) const { return rules_.suspicious(path); }

  // Moves the file into the quarantine folder; its new path, or nothing
  // after a failure, which has been written to the console already. Waits
  // for a move across file systems to be done.
  std::optional<std::string> quarantine(const std::string& filepath);

  // Screens one newly arrived file, holds it when it is suspicious, and
  // tells: the file's console lines, from "Dectected New file" on, and one
  // alert. A hold that takes a copy across file systems is made on the copy
  // lane, so that it holds up no other file, and the file's lines come once
  // it is done. The file is reached below its held folder, through real
  // folders only, and named as `filepath`, as the watch reported it.
  //
  // A name in the host's table, or of a type the host runs by name alone,
  // is held at once. Any other file is said to be detected at once, and
  // gets its verdict once its writer has let it go (or kVerdictBound has
  // passed and it holds something): held when its contents show a program
  // or an installer package for the host, else verified.
  void filescan(const std::string& filepath, const platform::Place& file);
  // A file renamed inside the watched tree from `from`: held at once for a
  // name in the host's table (browsers rename a download into place); else,
  // when its verdict is still owed (it was said to be detected under its old
  // name), the verdict comes under the new one once it is whole; a download
  // renamed into place from its name in progress is a new file.
  void renamed(const std::string& filepath, const platform::Place& file,
               const std::string& from = {});
  // A folder renamed inside the watched tree: the files in it whose
  // verdicts are owed get them under their new paths.
  void folder_renamed(const std::string& dirpath, const platform::Place& folder);
  // The same for a file below no held folder: its own folder is found now.
  void filescan(const std::string& filepath);

  // Moves the file at `from` (named `filepath`) into the quarantine folder;
  // `then` is told how it went, at once on this thread, or on the copy lane
  // once a copy across file systems is done.
  void hold_into(const std::string& filepath, const platform::Place& from,
                 std::function<void(const Hold&)> then);

  // The quarantine folder, found if it is there: a link to it is followed
  // now, and not again.
  platform::Result<std::shared_ptr<const platform::Folder>> quarantine_folder() {
    return folders_.find(quarantine_dir_);
  }

 private:
  // The same, into the quarantine folder as found a moment ago.
  void hold_into(const std::string& filepath, const platform::Place& from,
                 platform::Result<std::shared_ptr<const platform::Folder>> found,
                 std::function<void(const Hold&)> then);
  // An empty file beside a download under way: a browser's stand-in for the
  // download, which it renames over it once it is whole (Chromium does so).
  // It is not told; the download is.
  bool stand_in(const platform::Place& file);
  // Looks at a stand-in again in a while, `looks` times so far: gone (the
  // download took its place), it is said nothing of; still waiting beside a
  // download, it waits on; else it arrives as any file.
  // `stand_in_itself`: the stand-in's identity, so that the download that
  // takes its name is not taken for it.
  void wait_for_download(const std::string& filepath, const platform::Place& file,
                         const platform::Identity& stand_in_itself, int looks);
  // Looks into a download under way once its writer lets it go, without a
  // word unless it is a program; followed when its folder is renamed.
  void look_quietly(const std::string& filepath, const platform::Place& file);
  // Screens a new file: held by its name, or judged once it is whole.
  void arrive(const std::string& filepath, const platform::Place& file);
  // Holds the file at once when its name says to (the host's table, or a
  // type the host runs by name alone): whether it did.
  bool held_by_name(const std::string& filepath, const std::string& name,
                    const platform::Place& file);
  void hold_and_tell(const std::string& filepath, const std::string& name,
                     const platform::Place& file, const HeldFor& why, bool detected_said);
  // Waits for the file's contents, then judges them.
  void judge_when_whole(const std::string& filepath, const platform::Place& file, bool looked_twice,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void judge(const std::string& filepath, const platform::Place& file, platform::Whole whole,
             bool looked_twice);
  // The files said to be detected whose verdicts are still to come, by
  // identity, so that a verdict follows a file renamed meanwhile: owed,
  // whether one is owed, and whether one was owed (it is given now).
  void owe(const platform::Identity& identity);
  bool owes(const platform::Identity& identity);
  bool settle(const platform::Identity& identity);
  void tell(const std::string& filepath, const std::string& name, const Hold& hold,
            const HeldFor& why = {}, bool detected_said = false);
  // `said`: what the system's scanner said of it, when it was asked.
  void tell_verified(const std::string& filepath, const std::string& name,
                     bool detected_said = false, const std::optional<Opinion>& said = {});

  const HostRules& rules_;
  Console& console_;
  Alerts& alerts_;
  Mover& mover_;
  WholeWait& judging_;
  HoldRecord& record_;
  Tickets& tickets_;
  const Clock& clock_;
  std::string quarantine_dir_;
  SecondOpinion* opinion_;
  HeldFolders folders_;
  std::mutex owed_mutex_;
  // By device and id: how many verdicts, and the order each was last owed
  // in, so that the oldest goes first.
  struct Owed {
    int verdicts = 0;
    std::uint64_t order = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Owed> owed_;
  std::uint64_t owed_count_ = 0;
  // The files given their verdicts a moment ago, by device, id and size: a
  // download's rename into place read after its file was told under that
  // name (the report of the name's creation came late) is not told again.
  struct Told {
    platform::Identity identity;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Told> told_;
  bool told_a_moment_ago(const platform::Identity& identity);
  // The downloads under way that are looked into without a word, by device
  // and id: when their folder is renamed, they are followed.
  std::set<std::pair<std::uint64_t, std::uint64_t>> quiet_;
};

}  // namespace tovrel
