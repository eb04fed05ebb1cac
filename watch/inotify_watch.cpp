// The Linux watch: what inotify's events mean for the index. It reads the
// kernel through InotifySystem, so that tests can step it by hand.

#include "watch/inotify_watch.hpp"
#include "platform/path_names.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

namespace tovrel::watch {
namespace {

using Clock = InotifyWatch::Clock;

// How many times one take of the kernel's news reads again after listing the
// folders it made.
constexpr int kListingRounds = 3;
// How often a lost root is looked for, besides when its parent has news.
constexpr auto kLookInterval = std::chrono::seconds(1);
// What the folders that hold the root are asked to tell, while it is
// watched, and while it is lost.
constexpr std::uint32_t kParentWhileWatching = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr std::uint32_t kParentWhileLost = kParentWhileWatching | IN_CREATE | IN_MOVED_TO;
// What the root's own watch says when the folder is no longer at its path.
constexpr std::uint32_t kRootGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// What `now` holds that `before` held already, as paths below it: one
// folder listed under a new name while the index held it under the old.
void held_already(const TreeNode& before, const TreeNode& now, const std::string& below,
                  std::unordered_set<std::string>& held) {
  for (const Entry child : now.children) {
    const auto was = before.entry(child.name());
    if (!was || was->is_dir() != child.is_dir() || was->inode() != child.inode()) continue;
    const std::string path = below + std::string(child.name());
    held.insert(path);
    if (child.folder()) held_already(*was->folder(), *child.folder(), path + '/', held);
  }
}

void forget_watch_ids(TreeNode& dir) {
  if (!dir.is_dir) return;
  dir.watch = -1;
  for (const Entry child : dir.children) {
    if (child.folder()) forget_watch_ids(*child.folder());
  }
}

}  // namespace

MonitorError inotify_failure(const std::string& path, int error) {
  switch (error) {
    case ENOSPC:
      return MonitorError(WatchState::watch_limit, path, error);
    case EMFILE:
      return MonitorError(WatchState::instance_limit, path, error);
    default:
      return Engine::cannot_watch(path, error);
  }
}

void InotifyWatch::schedule(EventHandler& handler, const std::string& path) {
  engine_.schedule(handler, path, *this, system_.lister());
}

void InotifyWatch::start() {
  // Taken for the analysis' sake: no reading thread runs yet.
  platform::MutexLock lock(reading_);
  // Below the root nothing is followed.
  engine_.open_root(inotify_failure);
  if (const auto opened = system_.open(); !opened) {
    throw inotify_failure(engine_.root_path(), opened.error());
  }
  watch_parents(kParentWhileWatching);
  // Watches the root first: a failure to is the start's.
  engine_.first_reading(inotify_failure);
}

// The file id of an entry below the root, nullopt when it cannot be read.
std::optional<std::uint64_t> InotifyWatch::inode_of(const TreeNode& dir,
                                                    const std::string& name) const {
  if (!engine_.index().root_folder()) return std::nullopt;
  return system_.inode(*engine_.index().root_folder(), engine_.index().relative_of(dir, name));
}

bool InotifyWatch::watch(TreeNode& dir, const std::string& path) {
  if (dir.watch >= 0) return true;
  if (!engine_.index().root_folder()) return false;
  const auto watched =
      system_.watch(*engine_.index().root_folder(), engine_.index().relative_of(dir), path);
  if (!watched) return watch_failed(dir, path, watched.error());
  const int watch = *watched;
  auto [slot, fresh] = by_watch_.try_emplace(watch, &dir);
  if (!fresh && slot->second != &dir) {
    // The kernel watches by inode: the folder is already watched as
    // another node. Below itself it would be a loop (a bind mount); else
    // the other node is a stale name of this folder and gives it up.
    for (TreeNode* at = dir.parent; at != nullptr; at = at->parent) {
      if (at == slot->second) return false;
    }
    TreeNode* loser = slot->second;
    loser->watch = -1;
    slot->second = &dir;
    // If the loser is still in the tree, its name now leads elsewhere (a
    // folder renamed and another made under the old name): look again.
    // (Not from the backend's own listings: see Relist.)
    if (!relist_.listing() && engine_.index().contains(*loser) && !moved_unsaid(*loser, dir)) {
      relist_.add(loser);
    }
  }
  dir.watch = watch;
  relist_.erase(&dir);
  polled_.erase(&dir);
  return true;
}

// A new folder being listed is one the index holds under another name,
// which no longer leads to it: it moved there, and the kernel's news of
// the move is not read yet (the listing fell between the two). Told now as
// the move it is, before its listing reports what it holds as new; the
// news, when it comes, finds nothing left to move.
bool InotifyWatch::moved_unsaid(TreeNode& before, TreeNode& dir) {
  if (engine_.starting() || before.inode == 0 || before.inode != dir.inode ||
      !dir.children.empty() || inode_of(*before.parent, before.name) == before.inode) {
    return false;
  }
  const std::string from = engine_.index().path_of(before);
  auto node = engine_.index().detach(before);
  // What it held is known already: the listing finds it in place.
  engine_.index().move_entries(*node, dir);
  engine_.index().drop(std::move(node));
  engine_.reports().listed_before_moved(from, engine_.index().path_of(dir), true, {});
  return true;
}

void InotifyWatch::unwatch(TreeNode& dir) {
  relist_.erase(&dir);
  polled_.erase(&dir);
  unreadable_.erase(&dir);
  std::erase_if(fresh_folders_, [&](const FreshFolder& fresh) { return fresh.dir == &dir; });
  if (dir.watch < 0) return;
  auto found = by_watch_.find(dir.watch);
  if (found != by_watch_.end() && found->second == &dir) {
    system_.unwatch(dir.watch);
    by_watch_.erase(found);
  }
  dir.watch = -1;
}

void InotifyWatch::listed_new(const std::string& path, bool is_dir, std::uint64_t) {
  engine_.reports().created(path, is_dir);
}

// Found gone by a reading of the folder (after an overflow, on a poll tick,
// or when Downloads is back): its events were lost, or it never had any.
void InotifyWatch::left(const Entry& entry, const std::string& path) {
  engine_.reports().deleted(path, entry.is_dir());
}

std::unique_ptr<TreeNode> InotifyWatch::moved_here(const std::string& path, const DirEntry& entry) {
  auto half = half_moves_.take_by_inode(entry.inode, entry.is_dir);
  if (!half) return nullptr;
  engine_.reports().moved(half->path, path, entry.is_dir);
  return std::move(half->node);
}

void InotifyWatch::unreadable(TreeNode& dir, const std::string& path, int error) {
  if (engine_.root_failed_at_start(dir, error)) return;
  if (error == ENOENT || error == ENOTDIR) {
    // Gone; its events say so, but a polled root has none.
    if (&dir == &engine_.index().root() && !engine_.lost()) lose_root(true);
    return;
  }
  cannot_read(dir, WatchState::cannot_read, path, error);
}

// Said once for each folder; looked at again when its mode changes.
void InotifyWatch::cannot_read(TreeNode& dir, WatchState state, const std::string& path,
                               int error) {
  unreadable_.insert(&dir);
  engine_.tell_once(state, path, error);
}

// Whether to list the folder all the same.
bool InotifyWatch::watch_failed(TreeNode& dir, const std::string& path, int error) {
  if (engine_.root_failed_at_start(dir, error)) return false;
  if (error == ENOENT || error == ENOTDIR) {
    // Either gone, or reached through a parent renamed a moment ago: look
    // again once the kernel's queue is read to its end. A second failure
    // then means it is gone.
    if (!engine_.starting()) relist_.add(&dir);
    return false;
  }
  if (error == ENOSPC) {
    if (engine_.starting()) {
      engine_.starting_failed(ENOSPC);
      return false;
    }
    // No blind spot: it is listed now and on every poll tick, until a
    // watch is free for it.
    if (polled_.add(&dir, Clock::now())) {
      engine_.handler().on_watch_state(WatchState::watch_limit, path, error);
    }
    return true;
  }
  cannot_read(dir, WatchState::cannot_watch, path, error);
  return false;
}

bool InotifyWatch::take_in() {
  platform::MutexLock lock(reading_);
  if (stopped_) return false;
  // What one drain read is handed out once the folders it made are listed,
  // so that their contents come before what was made after them.
  engine_.reports().hold();
  bool read = drain();
  // A listing may fall between a move into the folder and the news of the
  // move, which the kernel has queued by then: it is read before anything
  // goes out, so the move is told as one. A few rounds: a storm of new
  // folders must not hold everything back.
  for (int round = 1; read && !fresh_folders_.empty(); ++round) {
    list_fresh_folders();
    if (round < kListingRounds) read = drain();
  }
  engine_.reports().release();
  if (!read) return false;
  // The queue is read to its end: what it dropped can be read from the
  // disk, a half-rename old enough had its chance to pair, and folder
  // paths are as fresh as the kernel's news. However many overflows a
  // storm brings, each drain ends in at most one re-read.
  if (overflowed_) {
    overflowed_ = false;
    if (!engine_.lost()) resync();
  }
  const auto now = Clock::now();
  half_moves_.expire(now, moved_out_);
  if (half_moves_.empty()) rescan_folders();
  if (engine_.lost()) {
    if (root_hint_ || now >= next_look_) look_for_root();
  } else {
    poll_folders(now);
  }
  return true;
}

void InotifyWatch::stop_reading(int error) {
  platform::MutexLock lock(reading_);
  stopped_reading(error);
}

void InotifyWatch::stopped_reading(int error) {
  if (std::exchange(stopped_, true)) return;
  engine_.handler().on_watch_state(WatchState::stopped, engine_.index().root().name, error);
}

// Nothing to wait for but the kernel costs no wake-up at all.
int InotifyWatch::poll_timeout() {
  platform::MutexLock lock(reading_);
  std::optional<Clock::time_point> due = earliest(half_moves_.due(), polled_.due());
  if (engine_.lost()) due = earliest(due, next_look_);
  if (!due) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Reads and handles events until the kernel has none left.
bool InotifyWatch::drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const auto read = system_.read(buffer, sizeof buffer);
    if (!read) {
      if (read.error() == EINTR) continue;
      if (read.error() == EAGAIN) return true;
      stopped_reading(read.error());
      return false;
    }
    const std::size_t length = *read;
    for (std::size_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      handle(*event);
      at += sizeof(inotify_event) + event->len;
    }
    // The kernel fills the buffer as far as events fit: with room left for
    // the longest, it had no more (a system call saved on every file). But
    // an entry may have moved into a new folder before its watch came: that
    // move's first half is read before the folder is listed, so the listing
    // can tell it as the move it is.
    if (fresh_folders_.empty() && length < sizeof buffer - sizeof(inotify_event) - NAME_MAX - 1) {
      return true;
    }
  }
}

void InotifyWatch::handle(const inotify_event& event) {
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    overflowed_ = true;
    return;
  }
  if (parent_watches_.contains(event.wd)) parent_news(event);
  // A folder that has left the tree, or a parent's watch only (a folder of
  // the tree may hold Downloads, a link into itself: its watch is both).
  auto found = by_watch_.find(event.wd);
  if (found == by_watch_.end()) return;
  TreeNode& dir = *found->second;
  if ((event.mask & IN_IGNORED) != 0) {
    dir.watch = -1;
    by_watch_.erase(found);
  }
  if ((event.mask & IN_ATTRIB) != 0 && event.len > 0) return attributes_changed(dir, event.name);
  if (&dir == &engine_.index().root() && (event.mask & kRootGone) != 0) {
    return root_gone(dir, event.mask);
  }
  if ((event.mask & IN_IGNORED) != 0) return;
  if (event.len == 0) return;  // events on the folder itself: its parent reports them
  if (!engine_.index().contains(dir)) return;  // in flight: rescanned where it lands
  const std::string name = event.name;
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  // What comes into the folder that is never watched is not in the tree.
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && engine_.index().excluded(dir, name)) return;
  if ((event.mask & IN_CREATE) != 0) {
    created(dir, name, is_dir);
  } else if ((event.mask & IN_DELETE) != 0) {
    deleted(dir, name);
  } else if ((event.mask & IN_MOVED_FROM) != 0) {
    moved_from(dir, name, is_dir, event.cookie);
  } else if ((event.mask & IN_MOVED_TO) != 0) {
    moved_to(dir, name, is_dir, event.cookie);
  }
}

// News from a watch on a parent of Downloads, of Downloads' own name.
void InotifyWatch::parent_news(const inotify_event& event) {
  if ((event.mask & IN_IGNORED) != 0) {
    parent_watches_.erase(event.wd);  // the parent went too: the poll tick looks
  } else if (event.len > 0 && root_names_.contains(event.name)) {
    root_news(event.mask);
  }
}

// A folder that could not be read may be readable now.
void InotifyWatch::attributes_changed(TreeNode& dir, const std::string& name) {
  if (TreeNode* node = dir.folder(name); node != nullptr && unreadable_.contains(node)) {
    unreadable_.erase(node);
    relist_.add(node);
  }
}

// A rename of Downloads leaves its watch on it, wherever it went; only the
// name matters.
void InotifyWatch::root_gone(TreeNode& root, std::uint32_t mask) {
  const bool moved = (mask & IN_MOVE_SELF) != 0;
  if (!engine_.lost() && !(moved && system_.folder_inode(root.name) == root.inode)) {
    lose_root((mask & IN_DELETE_SELF) != 0);
  }
}

void InotifyWatch::created(TreeNode& dir, const std::string& name, bool is_dir) {
  // A name the index holds was seen by a scan already.
  if (!engine_.new_after_all(dir, name)) add_new(dir, name, is_dir);
}

void InotifyWatch::deleted(TreeNode& dir, const std::string& name) {
  // A listing after the deletion may have put a newcomer of that name in
  // its place already: it stays. (Events come in order: what an event put
  // in, a later deletion takes out.)
  if (auto gone = dir.entry(name);
      gone && (!gone->listed() || gone->inode() == 0 || inode_of(dir, name) != gone->inode())) {
    engine_.reports().deleted(engine_.index().path_of(dir, name), gone->is_dir());
    engine_.index().erase(dir, name);
  }
}

void InotifyWatch::moved_from(TreeNode& dir, const std::string& name, bool is_dir,
                              std::uint32_t cookie) {
  half_moves_.first(
      cookie,
      RenamePairs::Half{engine_.index().detach(dir, name), engine_.index().path_of(dir, name),
                        is_dir, Clock::now(), engine_.reports().last_position()},
      moved_out_);
}

void InotifyWatch::moved_to(TreeNode& dir, const std::string& name, bool is_dir,
                            std::uint32_t cookie) {
  if (auto from = half_moves_.second(cookie)) {
    rename(std::move(*from), dir, name, is_dir);
  } else {
    came_in(dir, name, is_dir);
  }
}

// An entry that came into the tree: created, or moved in from outside.
void InotifyWatch::add_new(TreeNode& dir, const std::string& name, bool is_dir) {
  const std::string path = engine_.index().path_of(dir, name);
  TreeNode* folder = engine_.index().add(dir, name, is_dir, inode_of(dir, name).value_or(0));
  const ReportQueue::Position position = engine_.reports().created(path, is_dir);
  // Listed once the kernel's queue is read to its end: a file moved into
  // it from elsewhere in the tree is then known to have left its old place,
  // and is reported as the move it is.
  if (folder) fresh_folders_.push_back({folder, position});
}

// Moved in, perhaps over an entry of the same name; a name the index holds
// with the inode now on disk was seen by a scan already.
bool InotifyWatch::listed_already(TreeNode& dir, const std::string& name) {
  auto known = dir.entry(name);
  if (!known) return false;
  const auto inode = inode_of(dir, name);
  if (!inode || *inode != known->inode()) return false;
  engine_.new_after_all(dir, name);
  return true;
}

void InotifyWatch::came_in(TreeNode& dir, const std::string& name, bool is_dir) {
  if (!listed_already(dir, name)) add_new(dir, name, is_dir);
}

void InotifyWatch::rename(RenamePairs::Half from, TreeNode& dir, const std::string& name,
                          bool is_dir) {
  if (!from.node) {
    came_in(dir, name, is_dir);  // never seen under its old name
    return;
  }
  if (listed_already(dir, name)) {
    // Listed under its new name already, between the move and its news:
    // told as the move it is, where the listing's report still waits.
    const Entry now = *dir.entry(name);
    if (from.node->inode != 0 && now.inode() == from.node->inode) {
      std::unordered_set<std::string> held;
      if (now.folder()) held_already(*from.node, *now.folder(), "", held);
      engine_.reports().listed_before_moved(from.path, engine_.index().path_of(dir, name), is_dir,
                                            held);
    } else {
      // Something else has the name: a report under the old one, still
      // queued, would be of a name that is gone.
      engine_.reports().forget(from.path);
    }
    engine_.index().drop(std::move(from.node));
    return;
  }
  engine_.index().attach(std::move(from.node), dir, name);
  engine_.reports().moved(from.path, engine_.index().path_of(dir, name), is_dir);
}

// A half-rename whose other half never came was a move out of the tree.
void InotifyWatch::moved_out(RenamePairs::Half& half) {
  if (!half.node) return;
  // It left when its event came: a newcomer of that name since then is
  // another entry, whose report stays and comes after this one.
  engine_.reports().deleted(half.path, half.is_dir, half.left);
  engine_.index().drop(std::move(half.node));
}

void InotifyWatch::list_fresh_folders() {
  // One at a time: a listing may free folders still to come (unwatch()
  // takes them off the list first).
  while (!fresh_folders_.empty()) {
    const FreshFolder fresh = fresh_folders_.back();
    fresh_folders_.pop_back();
    if (!engine_.index().contains(*fresh.dir)) continue;
    engine_.reports().anchor(fresh.made);
    engine_.index().scan(*fresh.dir, TreeIndex::Scan::report_new);
    engine_.reports().anchor(std::nullopt);
  }
}

void InotifyWatch::rescan_folders() {
  relist_.list_each([this](TreeNode& dir) {
    if (engine_.index().contains(dir)) engine_.index().scan(dir, TreeIndex::Scan::report_new);
  });
}

// The kernel dropped events: re-read the whole tree against the index.
void InotifyWatch::resync() {
  half_moves_.expire_all(moved_out_);
  // The kernel's word that a folder went may be among what it dropped, and
  // a new folder may have its inode number: every folder is watched anew,
  // and keeps its watch or gets the one that is really its own.
  by_watch_.clear();
  forget_watch_ids(engine_.index().root());
  engine_.index().scan(engine_.index().root(), TreeIndex::Scan::report_new,
                       TreeIndex::Reread::subtree);
}

// Lists each folder the kernel would not watch, when a pass is due, as its
// events would have told; each listing first tries for a watch again.
void InotifyWatch::poll_folders(Clock::time_point now) {
  const std::vector<TreeNode*> pass = polled_.take_pass(now);
  if (pass.empty()) return;
  {
    const Relist::HoldBack holding(relist_);
    for (TreeNode* dir : pass) {
      // A listing may have dropped (and freed) folders still to come.
      if (polled_.contains(dir) && engine_.index().contains(*dir)) {
        engine_.index().scan(*dir, TreeIndex::Scan::report_new, TreeIndex::Reread::folder);
      }
    }
  }
  polled_.passed(now, Clock::now());
}

// The folder at the root's path is gone (removed, renamed, unmounted):
// what is watched is no longer what the user calls Downloads, so every
// watch goes, and its parent is watched for a folder of that name.
void InotifyWatch::lose_root(bool removed) {
  overflowed_ = false;
  half_moves_.expire_all(moved_out_);
  engine_.index().unwatch_subtree(engine_.index().root());
  engine_.lose_root(removed);
  watch_parents(kParentWhileLost);
  root_hint_ = true;  // it may be back already
  next_look_ = Clock::now() + kLookInterval;
}

// The folder that holds Downloads (and the one that holds the folder it
// leads to, when it is a link) tells when Downloads goes: its own removal
// waits, unsaid, for the descriptor the monitor holds of it. While it is
// lost, they tell when a folder of its name comes.
void InotifyWatch::watch_parents(std::uint32_t mask) {
  const std::string& root = engine_.index().root().name;
  for (int watch : parent_watches_) {
    if (!by_watch_.contains(watch)) system_.unwatch(watch);
  }
  parent_watches_.clear();
  root_names_.clear();
  std::vector<std::string> paths = {root};
  if (auto real = system_.real_path(root); real && *real != root) paths.push_back(*real);
  for (const auto& path : paths) {
    // Added to what a watch of the tree on the same folder asks for.
    if (const auto watch = system_.watch_path(platform::folder_part(path), mask)) {
      parent_watches_.insert(*watch);
    }
    root_names_.insert(std::string(platform::last_name(path)));
  }
}

void InotifyWatch::root_news(std::uint32_t mask) {
  if (engine_.lost()) {
    root_hint_ = true;
    return;
  }
  if ((mask & (IN_DELETE | IN_MOVED_FROM)) == 0) return;
  // Something of its name went: Downloads itself, if its path no longer
  // leads to the folder watched.
  TreeNode& root = engine_.index().root();
  if (system_.folder_inode(root.name) != root.inode) lose_root((mask & IN_DELETE) != 0);
}

void InotifyWatch::look_for_root() {
  root_hint_ = false;
  next_look_ = Clock::now() + kLookInterval;
  TreeNode& root = engine_.index().root();
  auto folder = system_.open_folder(root.name);
  if (!folder || !engine_.may_hold(**folder)) return;
  watch_parents(kParentWhileWatching);
  engine_.root_back(std::move(*folder));
  if (!engine_.lost() && root.watch < 0 && !polled_.contains(&root)) {
    // Gone again before it could be watched.
    relist_.erase(&root);
    lose_root(true);
  }
}

}  // namespace tovrel::watch
