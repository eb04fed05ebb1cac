#include "watch/report_queue.hpp"

#include <algorithm>
#include <iterator>

#include "platform/thread_name.hpp"

namespace tovrel::watch {

ReportQueue::Position ReportQueue::created(const std::string& path, bool is_dir) {
  return push(Report{Report::Kind::created, path, {}, is_dir});
}

void ReportQueue::deleted(const std::string& path, bool is_dir, std::optional<Position> left) {
  {
    platform::MutexLock lock(mutex_);
    settle_anchored();
    // What was reported there, or below there, and is still queued came and
    // went: its report would act on nothing, or on whatever has the name by
    // the time it is handled. What came after it went is another entry.
    const std::string below = path + '/';
    std::erase_if(queue_, [&](const Report& report) {
      if (report.kind == Report::Kind::deleted || (left && report.position > *left)) return false;
      const std::string& at = where(report);
      return at == path || (is_dir && at.starts_with(below));
    });
    Report gone{Report::Kind::deleted, path, {}, is_dir};
    if (left) {
      gone.position = *left;
      insert_after(*left, &gone, &gone + 1);
    } else {
      put(std::move(gone));
    }
  }
  ready_.notify_one();
}

ReportQueue::Position ReportQueue::push(Report report) {
  Position position = 0;
  {
    platform::MutexLock lock(mutex_);
    if (report.kind == Report::Kind::created) forget_replaced(report.path);
    position = put(std::move(report));
  }
  ready_.notify_one();
  return position;
}

ReportQueue::Position ReportQueue::put(Report report) {
  if (!anchor_) {
    report.position = next_position_++;
    queue_.push_back(std::move(report));
    return queue_.back().position;
  }
  // Set aside, to go into the queue all at once: a listing of thousands
  // of entries behind a backlog of thousands must not cost their product.
  report.position = *anchor_;
  anchored_.push_back(std::move(report));
  return *anchor_;
}

void ReportQueue::settle_anchored() {
  if (anchored_.empty()) return;
  insert_after(anchored_.front().position, anchored_.begin(), anchored_.end());
  anchored_.clear();
}

template <typename Reports>
void ReportQueue::insert_after(Position position, Reports first, Reports last) {
  // Positions never go down along the queue: after the report at `position` and
  // whatever was put after it already, before anything queued later.
  auto later =
      std::upper_bound(queue_.begin(), queue_.end(), position,
                       [](Position p, const Report& queued) { return p < queued.position; });
  queue_.insert(later, std::make_move_iterator(first), std::make_move_iterator(last));
}

bool ReportQueue::deliverable() const {
  return !queue_.empty() && (!held_from_ || queue_.front().position < *held_from_);
}

ReportQueue::Position ReportQueue::last_position() {
  platform::MutexLock lock(mutex_);
  return next_position_ - 1;
}

void ReportQueue::hold() {
  platform::MutexLock lock(mutex_);
  held_from_ = next_position_;
}

void ReportQueue::release() {
  {
    platform::MutexLock lock(mutex_);
    held_from_.reset();
  }
  ready_.notify_one();
}

void ReportQueue::anchor(std::optional<Position> position) {
  platform::MutexLock lock(mutex_);
  settle_anchored();
  anchor_ = position;
}

void ReportQueue::drop_all() {
  platform::MutexLock lock(mutex_);
  anchored_.clear();
  queue_.clear();
}

void ReportQueue::forget(const std::string& path) {
  platform::MutexLock lock(mutex_);
  settle_anchored();
  forget_replaced(path);
}

// An entry now at `path` took the place of one whose report is still
// queued (a browser renames the finished download over its placeholder):
// that report would act on the newcomer, so it goes. A deletion at `path`
// means the older reports were of an entry that really came and went.
void ReportQueue::forget_replaced(const std::string& path) {
  // What is set aside came after all that is queued.
  if (forget_newest(anchored_, path)) return;
  forget_newest(queue_, path);
}

// Whether a report of what is now at `path` was found (and, unless it was a
// deletion, taken out).
template <typename Reports>
bool ReportQueue::forget_newest(Reports& reports, const std::string& path) {
  for (auto report = reports.rbegin(); report != reports.rend(); ++report) {
    if (where(*report) != path) continue;
    if (report->kind != Report::Kind::deleted) reports.erase(std::next(report).base());
    return true;
  }
  return false;
}

void ReportQueue::moved(const std::string& from, const std::string& to, bool is_dir) {
  {
    platform::MutexLock lock(mutex_);
    settle_anchored();
    forget_replaced(to);
    if (!mend_moved(from, to, is_dir)) put(Report{Report::Kind::moved, from, to, is_dir});
  }
  ready_.notify_one();
}

void ReportQueue::listed_before_moved(const std::string& from, const std::string& to, bool is_dir,
                                      const std::unordered_set<std::string>& held) {
  {
    platform::MutexLock lock(mutex_);
    settle_anchored();
    auto listed = newest_at(to);
    if (listed == queue_.rend() || listed->kind != Report::Kind::created ||
        listed->is_dir != is_dir) {
      forget_replaced(from);
      return;
    }
    // The listing's reports share the position of the folder it listed.
    const Position position = listed->position;
    const std::string below = to + '/';
    std::erase_if(queue_, [&](const Report& report) {
      return report.kind == Report::Kind::created && report.position == position &&
             report.path.starts_with(below) && held.contains(report.path.substr(below.size()));
    });
    listed = newest_at(to);
    if (mend_moved(from, to, is_dir)) {
      queue_.erase(std::next(listed).base());
    } else {
      *listed = Report{Report::Kind::moved, from, to, is_dir, position};
    }
  }
  ready_.notify_one();
}

// The newest report queued of what is at `path` now.
std::deque<ReportQueue::Report>::reverse_iterator ReportQueue::newest_at(const std::string& path) {
  return std::find_if(queue_.rbegin(), queue_.rend(),
                      [&](const Report& report) { return where(report) == path; });
}

// A rename of an entry whose report is still queued becomes part of that
// report, so the handler sees the entry once, where it now is; queued
// reports below a renamed folder are mended the same way. Whether a report
// took the move in.
bool ReportQueue::mend_moved(const std::string& from, const std::string& to, bool is_dir) {
  const std::string prefix = from + '/';
  bool merged = false;
  // The newest report of the entry now at `from` is the one to mend; a
  // deletion there means older reports were of another entry.
  for (auto report = queue_.rbegin(); report != queue_.rend() && !merged; ++report) {
    if (where(*report) != from) continue;
    if (report->kind == Report::Kind::deleted || report->is_dir != is_dir) break;
    where(*report) = to;
    merged = true;
  }
  for (Report& report : queue_) {
    for (std::string* path : {&report.path, &report.destination}) {
      if (path->starts_with(prefix)) path->replace(0, from.size(), to);
    }
  }
  return merged;
}

void ReportQueue::hand(EventHandler& handler, const Report& report) {
  switch (report.kind) {
    case Report::Kind::created:
      handler.on_created(report.path, report.is_dir);
      break;
    case Report::Kind::moved:
      handler.on_moved(report.path, report.destination, report.is_dir);
      break;
    case Report::Kind::deleted:
      handler.on_deleted(report.path, report.is_dir);
      break;
  }
}

void ReportQueue::deliver(EventHandler& handler) {
  for (;;) {
    Report report;
    {
      platform::MutexLock lock(mutex_);
      while (!stopping_ && !deliverable()) lock.wait(ready_);
      if (stopping_) return;
      report = std::move(queue_.front());
      queue_.pop_front();
    }
    hand(handler, report);
  }
}

void ReportQueue::deliver_queued(EventHandler& handler) {
  platform::MutexLock lock(mutex_);
  if (delivering_) return;
  delivering_ = true;
  while (deliverable() && !stopping_) {
    const Report report = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    hand(handler, report);
    lock.lock();
  }
  delivering_ = false;
}

std::thread ReportQueue::start_delivery(EventHandler& handler) {
  return std::thread([this, &handler] {
    platform::name_this_thread("tovrel-deliver");
    deliver(handler);
  });
}

void ReportQueue::stop() {
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
}

}  // namespace tovrel::watch
