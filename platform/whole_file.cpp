// The wait for a whole file as the record and the screening ask for it: what
// each system's waiter finds, told as a Whole.

#include <cerrno>

#include "platform/whole_file.hpp"
#include "platform/whole_file_task.hpp"

namespace tovrel::platform {

namespace {

class WaitForWhole final : public WholeFileWaiter::Task {
 public:
  WaitForWhole(Place file, std::function<void(Whole)> whole, Clock::time_point due,
               Clock::time_point bound)
      : Task(std::move(file), due, bound, true), whole_(std::move(whole)) {}

  Next whole(FoundFile& file) override {
    let_others_in(file);
    tell(Whole::whole);
    return Next::done;
  }
  // A file that cannot be looked at is as whole as it will get, unless it
  // is not there (or Windows will not share it yet).
  void failed(const Error& error) override {
    tell(error.number == ENOENT  ? Whole::gone
         : error.number == EBUSY ? Whole::still_written
                                 : Whole::whole);
  }
  void replaced() override { tell(Whole::gone); }
  void still_written() override { tell(Whole::still_written); }

 private:
  void tell(Whole whole) {
    if (!stopping()) whole_(whole);
  }

  std::function<void(Whole)> whole_;
};

}  // namespace

void WholeFileWaiter::when_whole(Place file, std::function<void(Whole)> whole,
                                 std::optional<std::chrono::milliseconds> bound,
                                 std::chrono::milliseconds delay) {
  using Clock = Task::Clock;
  const auto now = Clock::now();
  const auto due = delay.count() > 0 ? now + delay : Clock::time_point::min();
  const auto until = bound ? now + delay + *bound : Clock::time_point::max();
  add(std::make_unique<WaitForWhole>(std::move(file), std::move(whole), due, until));
}

}  // namespace tovrel::platform
