/*
 * Writes the begin line and returns a closure that writes the end line with the elapsed time. Each
 * checks the DEBUG level for itself, so a level change in between can leave one without the other.
 */
#include "lib/trace/trace.h"

namespace tavrin::trace {

std::function<void()> Tracer::Start(const std::source_location& loc, std::string what) const {
  if (logctl::Enabled(logctl::Level::DEBUG))
    logctl::detail::Write(logctl::Level::DEBUG, loc, util::Sprintf("trace %s: begin %s", name_, what));
  auto start = std::chrono::steady_clock::now();
  return [name = name_, loc, what = std::move(what), start] {
    if (!logctl::Enabled(logctl::Level::DEBUG)) return;
    auto took = std::chrono::steady_clock::now() - start;
    logctl::detail::Write(logctl::Level::DEBUG, loc, util::Sprintf("trace %s: end %s (%v)", name, what, took));
  };
}

}  // namespace tavrin::trace
