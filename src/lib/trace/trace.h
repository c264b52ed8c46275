// Trace switches for a few costly code paths. With a switch off, tracing
// costs one test of a flag.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/logctl/logger.h"

namespace tavrin::trace {

class Tracer {
 public:
  constexpr explicit Tracer(const char* name) : name_(name) {}

  bool On() const { return on_; }
  void SetOn(bool on) { on_ = on; }
  const char* Name() const { return name_; }

  // Call at the start of the traced operation and call the returned function
  // when it ends. With the switch on, the start and the end (with the time
  // taken) are written at the process-wide logger's DEBUG level; with it off
  // both do nothing.
  template <class... A>
  std::function<void()> Func(logctl::FormatAt f, const A&... a) const {
    if (!on_) return [] {};
    return Start(f.loc, util::Sprintf(f.fmt, a...));
  }

 private:
  std::function<void()> Start(const std::source_location& loc, std::string what) const;

  const char* name_;
  bool on_ = false;
};

// Nothing in the server switches these on; they are for a developer's build.
inline Tracer Policy{"Policy"};
inline Tracer Suricata{"Suricata"};
inline Tracer VirtualProps{"VirtualProps"};

}  // namespace tavrin::trace
