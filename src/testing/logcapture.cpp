/*
 * Redirects the process-wide logger into a list of lines for the lifetime of an object. The logger
 * calls Sink, which appends under the mutex and wakes WaitFor, while Lines and Matching work on
 * copies.
 */
#include "testing/logcapture.h"

namespace tavrin::testing {

LogCapture::LogCapture(logctl::Level level) : saved_(logctl::GetLevel()), saved_header_(logctl::Header()) {
  logctl::SetLevel(level);
  logctl::SetHeader("${level}");
  logctl::SetSink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() {
  // Detached first, so that no later line is sent to an object being destroyed.
  logctl::ResetSink();
  logctl::SetLevel(saved_);
  logctl::SetHeader(saved_header_);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard g(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& part) {
  std::vector<std::string> out;
  for (auto& l : Lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

bool LogCapture::WaitFor(const std::string& part, size_t n) {
  std::unique_lock l(mu_);
  // The count restarts from all lines at each wake-up, so lines logged before the call count too.
  return cv_.wait_for(l, std::chrono::seconds(20), [&] {
    size_t c = 0;
    for (auto& s : lines_) c += s.find(part) != std::string::npos;
    return c >= n;
  });
}

void LogCapture::Sink(std::string_view line, void* self) {
  auto* c = static_cast<LogCapture*>(self);
  std::lock_guard g(c->mu_);
  c->lines_.emplace_back(line);
  c->cv_.notify_all();
}

}  // namespace tavrin::testing
