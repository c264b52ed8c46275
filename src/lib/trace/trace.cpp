#include "lib/trace/trace.h"

namespace tavrin::trace {

std::function<void()> Tracer::Start(const std::source_location& loc, std::string what) const {
  if (log::Enabled(log::Level::DEBUG))
    log::detail::Write(log::Level::DEBUG, loc, util::Sprintf("trace %s: begin %s", name_, what));
  auto start = std::chrono::steady_clock::now();
  return [name = name_, loc, what = std::move(what), start] {
    if (!log::Enabled(log::Level::DEBUG)) return;
    auto took = std::chrono::steady_clock::now() - start;
    log::detail::Write(log::Level::DEBUG, loc, util::Sprintf("trace %s: end %s (%v)", name, what, took));
  };
}

}  // namespace tavrin::trace
