// The process-wide levelled text logger. Every line starts with a header made
// from a template (by default a JSON object of time, level, prefix, file and
// line); the plain level (Printf) is written whatever the level setting.
#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/util/gofmt.h"

namespace tavrin::logctl {

enum class Level : int { DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, OFF = 5 };

std::string_view LevelName(Level l);

// A format text together with the place it was written, captured implicitly
// so that `logctl::Infof("x %v", y)` records the caller's file and line.
// Plain constructors, not one template over the text's type: a template is
// instantiated for every length of literal (char[N]), again in each file.
struct FormatAt {
  FormatAt(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
  FormatAt(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
  FormatAt(const std::string& f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

namespace detail {
inline std::atomic<int> current_level{static_cast<int>(Level::INFO)};
void Write(Level level, const std::source_location& loc, std::string_view message);
}  // namespace detail

inline Level GetLevel() { return static_cast<Level>(detail::current_level.load(std::memory_order_relaxed)); }
void SetLevel(Level level);
inline bool Enabled(Level l) { return static_cast<int>(l) >= detail::current_level.load(std::memory_order_relaxed); }

// The header template; placeholders: ${time_rfc3339_nano}, ${time_rfc3339},
// ${level}, ${prefix}, ${short_file}, ${long_file}, ${line}.
void SetHeader(std::string tmpl);
std::string Header();
void SetPrefix(std::string prefix);

// Where lines go (standard error by default). The sink receives whole lines
// including the final line feed. Meant for tests and for the start-up code.
using Sink = void (*)(std::string_view line, void* user);
void SetSink(Sink sink, void* user);
void ResetSink();

template <class... A>
void Debugf(FormatAt f, const A&... a) {
  if (Enabled(Level::DEBUG)) detail::Write(Level::DEBUG, f.loc, util::Sprintf(f.fmt, a...));
}
template <class... A>
void Infof(FormatAt f, const A&... a) {
  if (Enabled(Level::INFO)) detail::Write(Level::INFO, f.loc, util::Sprintf(f.fmt, a...));
}
template <class... A>
void Warnf(FormatAt f, const A&... a) {
  if (Enabled(Level::WARN)) detail::Write(Level::WARN, f.loc, util::Sprintf(f.fmt, a...));
}
template <class... A>
void Errorf(FormatAt f, const A&... a) {
  if (Enabled(Level::ERROR)) detail::Write(Level::ERROR, f.loc, util::Sprintf(f.fmt, a...));
}
// The plain level: always written, with the header's level shown as "-".
template <class... A>
void Printf(FormatAt f, const A&... a) {
  detail::Write(Level::OFF, f.loc, util::Sprintf(f.fmt, a...));
}

}  // namespace tavrin::logctl
