#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tovrel::platform {

struct MoveResult {
  enum class Status { moved, taken, failed, elsewhere } status;
  int error = 0;       // the system's error number, when failed
  std::string detail;  // why, when the error number alone does not say it
};

// Renames the entry `from` to `to` without ever replacing an entry at `to`
// (Status::taken then). Status::elsewhere: `to` is on another file system,
// where only a CopyLane can move it. On failure the source stays.
MoveResult move_no_replace(const std::string& from, const std::string& to);

// Moves entries across file systems on a thread of its own, so that a large
// file, or one still being written, holds up nothing else: a file is copied
// once nobody has it open for writing, however long that takes, and the
// files after it go on meanwhile. A regular file is copied into a file
// created exclusively, with contents, permission bits and timestamps, and a
// link is recreated as a link; any other kind of entry is refused. On
// failure the source stays and nothing is left at the target.
class CopyLane {
 public:
  // The n-th name to try for the copy (n = 0, 1, ...); empty when none is left.
  using Names = std::function<std::string(int n)>;
  // How it went, and the name tried last (the copy's, when moved).
  using Done = std::function<void(const MoveResult& result, const std::string& to)>;

  CopyLane();
  ~CopyLane();
  CopyLane(const CopyLane&) = delete;
  CopyLane& operator=(const CopyLane&) = delete;

  // `done` is called on the lane's thread.
  void add(std::string from, Names names, Done done);
  // Ends the copy in hand (its partial copy goes, its source stays) and
  // forgets the files still waiting, without calling their `done`. Files
  // added afterwards are moved as before.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::platform
