#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/hold.hpp"
#include "core/holding.hpp"
#include "core/host_rules.hpp"
#include "core/known_findings.hpp"
#include "core/mover.hpp"
#include "core/notifier.hpp"
#include "core/owed_verdicts.hpp"
#include "core/record.hpp"
#include "core/second_opinion.hpp"
#include "core/teller.hpp"
#include "core/tickets.hpp"
#include "core/whole_wait.hpp"
#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace tovrel {

// The screening of each new file: what its arrival or its rename calls for,
// the verdict on its contents once they are there, and the hold. Its parts:
// Holding moves a file into the quarantine folder, Teller tells each
// verdict, OwedVerdicts keeps the verdicts still to give; the contents are
// waited for on `judging`, a lane of their own.
//
// Threads: the watch's delivery thread hands it each arrival and rename;
// the judging lane's thread judges contents; the scanner's thread gives the
// verdicts that waited for its answer; the copy lane's thread tells a hold
// made across file systems. Its own state is the owed verdicts', under
// their lock; everything else it reaches (the console, the alerts, the
// record, the tickets, the folders) keeps its own.
class Screening {
 public:
  // `judging` waits for a new file's contents to be there.
  Screening(const HostRules& rules, Console& console, Alerts& alerts, Mover& mover,
            WholeWait& judging, HoldRecord& record, Tickets& tickets, const Clock& clock,
            std::string quarantine_dir, SecondOpinion* opinion = nullptr,
            KnownFindings* known = nullptr);

  // How long a file may stay open for writing before its verdict is given
  // on what it holds by then (a torrent client keeps files open for days).
  static constexpr std::chrono::milliseconds kVerdictBound{30000};

  // True when the file's extension is one of the host system's types.
  bool suspiciousfile(const std::string& path) const { return rules_.suspicious(path); }

  // The entry points, in core/filescanner.cpp:
  //
  // Moves the file into the quarantine folder; its new path, or nothing
  // after a failure, which has been written to the console already. Waits
  // for a move across file systems to be done, so never on the copy lane's
  // thread.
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
  //
  // On the delivery thread.
  void filescan(const std::string& filepath, const platform::Place& file);
  // The same for a file below no held folder: its own folder is found now.
  void filescan(const std::string& filepath);

  // A file renamed inside the watched tree from `from`: held at once for a
  // name in the host's table (browsers rename a download into place); else,
  // when its verdict is still owed (it was said to be detected under its old
  // name), the verdict comes under the new one once it is whole; a download
  // renamed into place from its name in progress is a new file.
  // On the delivery thread.
  void renamed(const std::string& filepath, const platform::Place& file,
               const std::string& from = {});
  // A folder renamed inside the watched tree: the files in it whose
  // verdicts are owed get them under their new paths. On the delivery
  // thread.
  void folder_renamed(const std::string& dirpath, const platform::Place& folder);

  // Moves the file at `from` (named `filepath`) into the quarantine folder;
  // `then` is told how it went, at once on this thread, or on the copy
  // lane's thread once a copy across file systems is done. Any thread. (The
  // guard holds through filescan; tests call this for the move alone.)
  void hold_into(const std::string& filepath, const platform::Place& from,
                 std::function<void(const Hold&)> then) {
    holding_.hold_into(filepath, from, std::move(then));
  }

  // The quarantine folder, found if it is there: a link to it is followed
  // now, and not again. On the main thread, before the watch starts.
  platform::Result<std::shared_ptr<const platform::Folder>> quarantine_folder() {
    return holding_.quarantine_folder();
  }

 private:
  // Which look at a file's contents this is: a file may be looked at once
  // more, a while after the first (a script whose execute bit comes later,
  // an empty file, a download not yet renamed into place).
  enum class Look { first, again };
  // What a look into a file's contents saw.
  struct Sight {
    platform::Result<platform::Identity> looked;  // the file looked into, or why it could not be
    std::optional<std::string> kind;  // a program or installer package for the host, if it is one
    bool empty = true;                // nothing in it yet: empty, or zeros so far
    bool script = false;              // a script ("#!") without its execute bit
  };

  // Arrivals, on the delivery thread (and the judging lane's, for a
  // stand-in that turned out to be a file of its own):
  //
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
  // Screens a new file: held by its name, or judged once it is whole.
  void arrive(const std::string& filepath, const platform::Place& file);
  // Looks into a download under way once its writer lets it go, without a
  // word unless it is a program; followed when its folder is renamed.
  void look_quietly(const std::string& filepath, const platform::Place& file);
  // Holds the file at once when its name says to (the host's table, or a
  // type the host runs by name alone): whether it did.
  bool held_by_name(const std::string& filepath, const std::string& name,
                    const platform::Place& file);
  // Holds the file and tells it, unless it is in a quarantine folder already
  // or a release ticket lets it through (it is told as released then).
  void hold_and_tell(const std::string& filepath, const std::string& name,
                     const platform::Place& file, const HeldFor& why, Detected detected);

  // Judging, on the judging lane's thread:
  //
  // Waits for the file's contents, then judges them.
  void judge_when_whole(const std::string& filepath, const platform::Place& file, Look look,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void judge(const std::string& filepath, const platform::Place& file, platform::Whole whole,
             Look look);
  Sight look_into(const platform::Place& file) const;
  // The steps of judge for a download under way, for a file with nothing in
  // it yet, and for any other file once it is whole.
  void judge_download(const std::string& filepath, const std::string& name,
                      const platform::Place& file, platform::Whole whole, Look look, Sight sight);
  void judge_empty(const std::string& filepath, const platform::Place& file, platform::Whole whole,
                   Look look, const platform::Identity& looked);
  void give_verdict(const std::string& filepath, const std::string& name,
                    const platform::Place& file, const platform::Identity& judged,
                    std::optional<std::string> kind);
  // Tells the file let through by `ticket`, and what the scanner found in
  // it when it was held.
  void tell_released(const std::string& filepath, const std::string& name, const Ticket& ticket,
                     Detected detected);
  // Whether the file's contents are those of a file the scanner flagged
  // before: it is held then, at once. Only a file of a flagged size is
  // hashed.
  bool known_again(const std::string& filepath, const std::string& name,
                   const platform::Place& file, const platform::Identity& judged);
  // A harmless file's verdict waits for the system's scanner, whose answer
  // comes on its own thread.
  void ask_the_scanner(const std::string& filepath, const std::string& name,
                       const platform::Place& file, const platform::Identity& judged);
  // A file verified while the scanner was away is asked about once it is
  // back, on the scanner's thread.
  void scan_when_back(const std::string& filepath, const std::string& name,
                      const platform::Place& file, const platform::Identity& judged);

  const HostRules& rules_;
  Console& console_;
  WholeWait& judging_;
  Tickets& tickets_;
  SecondOpinion* opinion_;
  KnownFindings* known_;
  Holding holding_;
  Teller teller_;
  OwedVerdicts owed_;
};

}  // namespace tovrel
