/*
 * Expands the header template, appends the escaped message and hands the finished line to the
 * sink, or to standard error when none is set. The setters and Write share one State behind a
 * mutex, so a line is built from one consistent set of settings. The level is an atomic outside
 * that lock, and Write does not check it: filtering is left to the callers.
 */
#include "lib/logctl/logger.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "lib/util/timefmt.h"

namespace tavrin::logctl {

namespace {

constexpr std::string_view kDefaultHeader =
    R"({"time":"${time_rfc3339_nano}","level":"${level}","prefix":"${prefix}","file":"${short_file}","line":"${line}"})";

struct State {
  std::mutex mu;
  std::string header{kDefaultHeader};
  std::string prefix{"-"};
  Sink sink = nullptr;
  void* user = nullptr;
};

State& S() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

std::string_view ShortFile(std::string_view f) {
  auto pos = f.rfind('/');
  return pos == std::string_view::npos ? f : f.substr(pos + 1);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARN: return "WARN";
    case Level::ERROR: return "ERROR";
    default: return "-";
  }
}

void SetLevel(Level level) { detail::current_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void SetHeader(std::string tmpl) {
  std::lock_guard g(S().mu);
  S().header = std::move(tmpl);
}

std::string Header() {
  std::lock_guard g(S().mu);
  return S().header;
}

void SetPrefix(std::string prefix) {
  std::lock_guard g(S().mu);
  S().prefix = std::move(prefix);
}

// Both change under one lock, so Write cannot pair a new sink with the old user pointer; what user
// points to must live until it is replaced.
void SetSink(Sink sink, void* user) {
  std::lock_guard g(S().mu);
  S().sink = sink;
  S().user = user;
}

void ResetSink() { SetSink(nullptr, nullptr); }

namespace detail {

// The lock is held until the line is delivered, so threads do not mix their lines; a sink must not
// log or call the setters, as the mutex is not recursive.
void Write(Level level, const std::source_location& loc, std::string_view message) {
  State& s = S();
  std::lock_guard g(s.mu);
  std::string line;
  line.reserve(s.header.size() + message.size() + 64);
  std::string_view t = s.header;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '{') {
      // A "${" with no closing brace is copied as plain text; an unknown tag is skipped and adds
      // nothing.
      size_t end = t.find('}', i);
      if (end != std::string_view::npos) {
        std::string_view tag = t.substr(i + 2, end - i - 2);
        if (tag == "time_rfc3339_nano")
          line += util::FormatRFC3339Nano(util::Clock::now());
        else if (tag == "time_rfc3339")
          line += util::FormatRFC3339(util::Clock::now());
        else if (tag == "level")
          line += LevelName(level);
        else if (tag == "prefix")
          line += s.prefix;
        else if (tag == "short_file")
          line += ShortFile(loc.file_name());
        else if (tag == "long_file")
          line += loc.file_name();
        else if (tag == "line")
          line += std::to_string(loc.line());
        i = end + 1;
        continue;
      }
    }
    line += t[i++];
  }
  line += ' ';
  // One message, one line: control characters (a user name with a line
  // break, an escape sequence in a header) are written escaped, so that no
  // text from outside can forge a line or drive the reader's terminal.
  if (message.ends_with('\n')) message.remove_suffix(1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : message) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass unchanged even where char is
    // signed.
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u != 0x7f) {
      line += ch;
    } else if (ch == '\t') {
      line += ch;
    } else if (ch == '\n') {
      line += "\\n";
    } else if (ch == '\r') {
      line += "\\r";
    } else {
      // High half first: 0x1b gives digits 1 and 11, written as \x1b.
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 15];
    }
  }
  line += '\n';
  if (s.sink) {
    s.sink(line, s.user);
    return;
  }
  // A write may take only part of the line, so the loop resumes at off; on failure the rest is
  // dropped.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace detail

}  // namespace tavrin::logctl
