#pragma once

// Fakes of core's small interfaces, for tests that step core by hand: no
// threads of their own, no processes, no waiting.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/filescanner.hpp"
#include "core/mover.hpp"
#include "core/notifier.hpp"
#include "core/record.hpp"
#include "core/tickets.hpp"
#include "core/whole_wait.hpp"
#include "support.hpp"

namespace tovrel::test {

// The console's lines, kept.
class RecordedConsole final : public Console {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return split_lines(text_);
  }

 protected:
  void put(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_.append(text).push_back('\n');
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Notifications started and never ended, until the test ends them.
class HandNotifier final : public Notifier {
 public:
  std::optional<std::string> start(const std::string& message, const std::optional<Look>& look,
                                   std::function<void()> ended) override {
    std::lock_guard lock(mutex_);
    if (failing_) return failing_;
    started_.push_back(message);
    looks_.push_back(look);
    under_way_.push_back(std::move(ended));
    return std::nullopt;
  }
  void end_all(std::chrono::milliseconds) override {
    while (end_oldest()) {
    }
  }
  // Ends the notification started first of those under way: false when
  // none is.
  bool end_oldest() {
    std::function<void()> ended;
    {
      std::lock_guard lock(mutex_);
      if (under_way_.empty()) return false;
      ended = std::move(under_way_.front());
      under_way_.erase(under_way_.begin());
    }
    ended();
    return true;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // How each notification started was to look, in the same order.
  std::vector<std::optional<Look>> looks() const {
    std::lock_guard lock(mutex_);
    return looks_;
  }
  std::size_t under_way() const {
    std::lock_guard lock(mutex_);
    return under_way_.size();
  }
  // From now on nothing can be started, for this reason (nullopt: all can
  // be again).
  void fail_with(std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(why);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> started_;
  std::vector<std::optional<Look>> looks_;
  std::vector<std::function<void()>> under_way_;
  std::optional<std::string> failing_;
};

// Renames as the system does; copies across file systems wait until the
// test finishes them, in any order.
class HandMover final : public Mover {
 public:
  // Whether `from` is to be taken as on another file system.
  std::function<bool(const platform::Place& from)> elsewhere = [](const platform::Place&) {
    return false;
  };

  platform::MoveResult move(const platform::Place& from, const platform::Folder& into,
                            const std::string& name) override {
    if (elsewhere(from)) return platform::Moved::elsewhere;
    return platform::move_no_replace(from, into, name);
  }
  void copy(platform::Place from, std::shared_ptr<const platform::Folder> into,
            platform::CopyLane::Names names, platform::CopyLane::Done done) override {
    copies_.push_back({std::move(from), std::move(into), std::move(names), std::move(done)});
  }
  void retry(platform::Place from, std::shared_ptr<const platform::Folder> into,
             platform::CopyLane::Names names, platform::CopyLane::Done done) override {
    copy(std::move(from), std::move(into), std::move(names), std::move(done));
  }
  void stop() override { copies_.clear(); }

  std::size_t copies_waiting() const { return copies_.size(); }
  // Finishes the copy asked for `at`-th of those waiting: a rename, as the
  // lane's copy ends.
  void finish_copy(std::size_t at) {
    Copy copy = std::move(copies_.at(at));
    copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(at));
    const std::string name = copy.names(0);
    copy.done(platform::move_no_replace(copy.from, *copy.into, name), name);
  }

 private:
  struct Copy {
    platform::Place from;
    std::shared_ptr<const platform::Folder> into;
    platform::CopyLane::Names names;
    platform::CopyLane::Done done;
  };
  std::vector<Copy> copies_;
};

// Held files are whole when the test says so.
class HandWait final : public WholeWait {
 public:
  void when_whole(platform::Place file, std::function<void(platform::Whole)> whole,
                  std::optional<std::chrono::milliseconds> bound,
                  std::chrono::milliseconds delay) override {
    waiting_.push_back({std::move(file), std::move(whole), bound, delay});
  }
  void stop() override { waiting_.clear(); }
  // The wait for the file `name` ends now, as `how` says; false when none waits.
  bool whole(const std::string& name, platform::Whole how = platform::Whole::whole) {
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
      if (at->file.relative != name) continue;
      auto whole = std::move(at->whole);
      waiting_.erase(at);
      whole(how);
      return true;
    }
    return false;
  }
  // The bound and the delay of the wait for `name`, if one waits.
  std::optional<std::optional<std::chrono::milliseconds>> bound_of(const std::string& name) const {
    const auto* wait = waiting_for(name);
    return wait ? std::optional(wait->bound) : std::nullopt;
  }
  std::optional<std::chrono::milliseconds> delay_of(const std::string& name) const {
    const auto* wait = waiting_for(name);
    return wait ? std::optional(wait->delay) : std::nullopt;
  }

 private:
  struct Waiting {
    platform::Place file;
    std::function<void(platform::Whole)> whole;
    std::optional<std::chrono::milliseconds> bound;
    std::chrono::milliseconds delay;
  };
  const Waiting* waiting_for(const std::string& name) const {
    for (const auto& wait : waiting_) {
      if (wait.file.relative == name) return &wait;
    }
    return nullptr;
  }
  std::vector<Waiting> waiting_;
};

// Holds nothing: the holds told, kept.
class NoRecord final : public HoldRecord {
 public:
  void add(const std::string& filepath, std::shared_ptr<const platform::Folder>,
           const std::string& held_name, const std::string&, const std::string& reason,
           std::optional<std::uint32_t> mode, std::optional<Opinion>) override {
    holds.push_back({filepath, held_name});
    reasons.push_back(reason);
    modes.push_back(mode);
  }
  void end() override {}
  std::vector<std::pair<std::string, std::string>> holds;  // from, held as
  std::vector<std::string> reasons;                        // of each hold
  std::vector<std::optional<std::uint32_t>> modes;         // of each hold
};

// A clock that stands still, where the test puts it.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return at; }
  std::chrono::system_clock::time_point at =
      std::chrono::system_clock::from_time_t(1797000000);  // 2026-12-11
};

// Core's screening around a mover and a wait for contents (the system's,
// unless the test's hand), holding into a quarantine folder of the test's
// own; nothing is recorded, and tickets are read from `tickets_dir` only.
template <class MoverType, class WaitType = LaneWait>
struct ScreeningRigOf {
  explicit ScreeningRigOf(const std::string& quarantine_dir, HostRules host = HostRules::here(),
                          std::optional<std::string> tickets_dir = std::nullopt,
                          SecondOpinion* opinion = nullptr, KnownFindings* known = nullptr)
      : rules(std::move(host)),
        tickets(std::move(tickets_dir), clock),
        screening(rules, console, alerts, mover, judging, record, tickets, clock, quarantine_dir,
                  opinion, known) {}
  ~ScreeningRigOf() {
    judging.stop();
    mover.stop();
  }

  HostRules rules;
  RecordedConsole console;
  HandNotifier notifier;
  Alerts alerts{rules, console, &notifier};
  MoverType mover;
  WaitType judging;
  NoRecord record;
  FixedClock clock;
  Tickets tickets;
  Screening screening;
};
using ScreeningRig = ScreeningRigOf<SystemMover>;

}  // namespace tovrel::test
