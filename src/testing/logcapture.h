// Collects the lines of the process-wide logger during a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/logctl/logger.h"

namespace tavrin::testing {

class LogCapture {
 public:
  explicit LogCapture(logctl::Level level = logctl::Level::DEBUG)
      : saved_(logctl::GetLevel()), saved_header_(logctl::Header()) {
    logctl::SetLevel(level);
    logctl::SetHeader("${level}");
    logctl::SetSink(&LogCapture::Sink, this);
  }
  ~LogCapture() {
    logctl::ResetSink();
    logctl::SetLevel(saved_);
    logctl::SetHeader(saved_header_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines containing `part`.
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits (up to a generous bound that only a hang reaches) until `n` lines
  // contain `part`.
  bool WaitFor(const std::string& part, size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] {
      size_t c = 0;
      for (auto& s : lines_) c += s.find(part) != std::string::npos;
      return c >= n;
    });
  }

 private:
  static void Sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard g(c->mu_);
    c->lines_.emplace_back(line);
    c->cv_.notify_all();
  }
  logctl::Level saved_;
  std::string saved_header_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::testing
