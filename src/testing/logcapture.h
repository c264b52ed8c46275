// Collects the lines of the process-wide logger during a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/logctl/logger.h"

namespace tavrin::testing {

// The members are compiled once, in logcapture.cpp: half the test programs
// capture the log, and inline every batch that did emitted them again.
class LogCapture {
 public:
  explicit LogCapture(logctl::Level level = logctl::Level::DEBUG);
  ~LogCapture();
  std::vector<std::string> Lines();
  // Lines containing `part`.
  std::vector<std::string> Matching(const std::string& part);
  // Waits (up to a generous bound that only a hang reaches) until `n` lines
  // contain `part`.
  bool WaitFor(const std::string& part, size_t n);

 private:
  static void Sink(std::string_view line, void* self);
  logctl::Level saved_;
  std::string saved_header_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavrin::testing
