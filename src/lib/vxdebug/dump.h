// Debug dumps on SIGUSR1 and SIGUSR2.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::vxdebug {

// Blocks SIGUSR1 and SIGUSR2 in the calling thread and starts the dump thread,
// which takes them with sigwait (no work is done in a signal handler). Call it
// once at process start, before any other thread exists, so every later
// thread inherits the blocked mask; later calls do nothing. Each signal writes
// to `fd` (standard error unless told otherwise):
//   "Recv signal <name>\n", then per section a separator (two line feeds, 77
//   "=", a line feed, 77 "=", a line feed) and the section:
//   SIGUSR1: the thread list, the backtrace of the dumping thread;
//   SIGUSR2: the same two, then the heap statistics of malloc_info().
void RegisterDebugHandler(int fd = 2);

// The dump text for a signal, as the dump thread writes it.
std::string DebugDump(int signo);

// How many dumps the dump thread has written so far.
uint64_t DebugDumpsWritten();

}  // namespace tavrin::vxdebug
