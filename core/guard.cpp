#include "core/guard.hpp"

#include "core/config.hpp"

namespace tovrel {

Guard::Guard()
    : rules_(HostRules::here()),
      notifier_(system_notifier(rules_)),
      alerts_(rules_, console_, notifier_.get()),
      record_(record_path(), waits_, console_),
      tickets_(tickets_folder(), clock_),
      screening_(rules_, console_, alerts_, mover_, record_, tickets_, clock_, QUARANTINE_DIR) {}

// What still runs calls back into what is built after it: it ends first.
Guard::~Guard() {
  mover_.stop();
  record_.end();
}

}  // namespace tovrel
