/*
 * Keeps an end time and a held count per kind under one mutex; Write asks Admit first and formats
 * and logs only the admitted lines.
 */
#include "lib/logctl/ratelimited.h"

#include "lib/util/duration.h"

namespace tavrin::logctl {

RateLimitedLog::RateLimitedLog(Clock::duration interval, Now now) : interval_(interval), now_(std::move(now)) {}

std::optional<uint64_t> RateLimitedLog::Admit(std::string_view kind) {
  const auto now = now_();
  std::lock_guard g(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = it->second;
  if (now < k.until) {
    ++k.held;
    return std::nullopt;
  }
  const uint64_t held = k.held;
  k.held = 0;
  k.until = now + interval_;
  return held;
}

void RateLimitedLog::Write(Level level, std::string_view kind, const FormatAt& f,
                           const std::function<std::string()>& text) {
  if (!Enabled(level)) return;
  // Comes after the level check, so a disabled level neither starts an interval nor raises the
  // count.
  auto held = Admit(kind);
  if (!held) return;
  std::string line = text();
  if (*held > 0)
    line += util::Sprintf(" (%d more like it held back in the %v after the last one)", *held,
                          util::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(interval_)).String());
  detail::Write(level, f.loc, line);
}

}  // namespace tavrin::logctl
