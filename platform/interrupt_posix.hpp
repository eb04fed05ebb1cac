#pragma once

#include <signal.h>

namespace tovrel::platform {

// The signals InterruptWait takes: the terminal's interrupt and a service
// manager's stop. Each system's file waits for them in its own way.
sigset_t interrupt_signals();

}  // namespace tovrel::platform
