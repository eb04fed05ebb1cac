/*
 * Builds the log text for a watch that could not be set up, and refuses to start without a
 * handler.
 */
#include "watch/monitor.hpp"

#include <cstring>
#include <stdexcept>

namespace tovrel::watch {

// The base is initialised first, so the message reads `path` before it is moved.
MonitorError::MonitorError(WatchState state, std::string path, int error)
    : std::runtime_error("cannot watch " + path + ": " +
                         (error != 0 ? std::strerror(error) : "a limit of the system")),
      state_(state),
      path_(std::move(path)),
      error_(error) {}

void require_scheduled(const EventHandler* handler) {
  if (handler == nullptr) throw std::logic_error("Tovrel has no folder to watch.");
}

}  // namespace tovrel::watch
