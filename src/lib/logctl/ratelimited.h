// Log lines that a peer can make the server write over and over (refusals
// of unauthenticated clients, failed handshakes): of each kind, the first
// line in an interval is written; the others in the same interval are only
// counted, and the first line written after the interval ends says how many
// were held back, so that a client repeating a refused request cannot fill
// the disk through the log while an operator still sees each kind of
// refusal and how often it came.
//
// Audit records never go through this: they are written whole, each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/logctl/logger.h"

namespace tavrin::logctl {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock the intervals are measured with (a fake one in tests).
  using Now = std::function<Clock::time_point()>;

  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);

  explicit RateLimitedLog(Clock::duration interval = kDefaultInterval, Now now = Clock::now);
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Whether a line of `kind` is to be written now: nullopt while the kind's
  // interval runs (the line is counted), otherwise the number held back
  // since the kind's last written line (0 for the first), after which a new
  // interval begins. `kind` names the place, a constant of the caller's
  // code, never outside text: every kind keeps its entry for the life of
  // the object.
  std::optional<uint64_t> Admit(std::string_view kind);

  // The level's line, when enabled and admitted; a line after held-back
  // ones ends with " (N more like it held back in the <interval> after the last
  // one)".
  template <class... A>
  void Errorf(std::string_view kind, FormatAt f, const A&... a) {
    Write(Level::ERROR, kind, f, [&] { return util::Sprintf(f.fmt, a...); });
  }
  template <class... A>
  void Warnf(std::string_view kind, FormatAt f, const A&... a) {
    Write(Level::WARN, kind, f, [&] { return util::Sprintf(f.fmt, a...); });
  }
  template <class... A>
  void Infof(std::string_view kind, FormatAt f, const A&... a) {
    Write(Level::INFO, kind, f, [&] { return util::Sprintf(f.fmt, a...); });
  }

 private:
  struct Kind {
    Clock::time_point until;  // the end of the interval begun by the last written line
    uint64_t held = 0;
  };
  void Write(Level level, std::string_view kind, const FormatAt& f, const std::function<std::string()>& text);

  const Clock::duration interval_;
  const Now now_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace tavrin::logctl
