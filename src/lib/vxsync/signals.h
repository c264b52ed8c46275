// The process's stop signals, SIGINT and SIGTERM, taken by one thread with
// sigwait and offered to every subscriber (no work in a signal handler).
// While nobody subscribes a stop signal keeps its usual effect: the process
// ends by it.
#pragma once

#include <memory>

#include "lib/vxsync/channel.h"

namespace tavrin::vxsync {

// Blocks SIGINT and SIGTERM in the calling thread and starts the thread
// that takes them. Call it before any other thread exists, so every later
// thread inherits the blocked mask; later calls do nothing.
void InstallStopSignals();

// A new subscriber: each stop signal is offered (signal number, capacity 1,
// never waiting) to every subscriber's channel. Needs InstallStopSignals.
std::shared_ptr<Channel<int>> SubscribeStopSignals();
// Ends a subscription; with none left a stop signal ends the process again.
void UnsubscribeStopSignals(const std::shared_ptr<Channel<int>>& ch);

}  // namespace tavrin::vxsync
