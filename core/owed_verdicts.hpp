#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/thread_safety.hpp"

namespace tovrel {

// The verdicts the screening still owes. A file said to be detected (its
// "Dectected New file" line is out) is owed one verdict, held or verified,
// under whatever name it has when its contents are judged. Files are known
// by device and id, not by name, so that a verdict follows a file renamed
// while it waits. What is owed, what is remembered of verdicts given, and
// what is forgotten when: every rule of it lives here.
//
// Called from the delivery thread (arrivals and renames), the judging lane's
// thread (verdicts) and the scanner's thread (verdicts after its answer).
// Each call takes the lock and lets it go before it returns; time is given
// to it, so its tests step it.
class OwedVerdicts {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // How many files are remembered as owed a verdict, and as followed
  // quietly, so that files removed before they were whole do not pile up.
  // Past that, one is forgotten: of those owed, the one last owed longest
  // ago; of those followed, the one of the lowest device and id.
  static constexpr std::size_t kKept = 10000;
  // How long, and how many, verdicts given are remembered: the report of a
  // rename comes within moments of the one before it.
  static constexpr std::chrono::seconds kToldKept{5};
  static constexpr std::size_t kToldMost = 1000;

  // One more verdict is owed to `file`: one for each Dectected line, so a
  // file that arrives under a second name (a hard link) owes two. On the
  // delivery thread (and the judging lane's, for a stand-in that turned out
  // to be a file of its own).
  void owe(const platform::Identity& file) TOVREL_EXCLUDES(mutex_);
  // Whether a verdict is owed to `file`. On the delivery thread (a rename)
  // and the judging lane's (whether to wait for the scanner).
  bool owes(const platform::Identity& file) const TOVREL_EXCLUDES(mutex_);
  // One verdict owed to `file` is given at `now`, and remembered as given
  // (with the file's size then) for kToldKept; false when none was owed, and
  // nothing is to be told. On the judging lane's thread and the scanner's.
  bool settle(const platform::Identity& file, Time now) TOVREL_EXCLUDES(mutex_);
  // Whether `file`, of the same size, was given a verdict within kToldKept
  // before `now`: a download's rename into place read after its file was
  // told under that name (the report of the name's creation came late) is
  // not told again. On the delivery thread.
  bool told_a_moment_ago(const platform::Identity& file, Time now) const TOVREL_EXCLUDES(mutex_);

  // A download under way (a name such as "setup.sh.crdownload") is looked
  // into without a word, owed nothing: it is followed, so that a rename of
  // its folder finds it, until its last look is done (forget_quietly, on
  // the judging lane's thread). On the delivery thread.
  void follow_quietly(const platform::Identity& file) TOVREL_EXCLUDES(mutex_);
  void forget_quietly(const platform::Identity& file) TOVREL_EXCLUDES(mutex_);

  // The ids (inode numbers) of the files owed a verdict or followed
  // quietly: what a folder renamed in the tree is searched for. On the
  // delivery thread.
  std::unordered_set<std::uint64_t> followed_ids() const TOVREL_EXCLUDES(mutex_);

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, id
  static Key key_of(const platform::Identity& file) { return {file.device, file.id}; }

  struct Owed {
    int verdicts = 0;         // still to give: one for each Dectected line
    std::uint64_t order = 0;  // when it was last owed one: the oldest goes first
  };
  struct Told {
    platform::Identity identity;  // device, id and size when it was told
    Time at;
  };

  mutable platform::Mutex mutex_;
  // The files owed a verdict.
  std::map<Key, Owed> owed_ TOVREL_GUARDED_BY(mutex_);
  // How many verdicts were ever owed: the order of the next.
  std::uint64_t owed_count_ TOVREL_GUARDED_BY(mutex_) = 0;
  // The verdicts given within the last kToldKept, the oldest first.
  std::deque<Told> told_ TOVREL_GUARDED_BY(mutex_);
  // The downloads under way looked into without a word.
  std::set<Key> quiet_ TOVREL_GUARDED_BY(mutex_);
};

}  // namespace tovrel
