// Per-subsystem diagnostic switches: five level masks (DEV, DEBUG, INFO,
// WARN, ERROR) say which log subsystems are on. The masks are read from the
// environment once, before anything logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/logctl/logger.h"
#include "lib/util/error.h"

namespace tavrin::logctl {

enum class Lvl : int { Invalid = -1, DEV = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, TotalCount = 5 };
std::string LvlString(Lvl l);

class Mask;

// Current masks, indexed by Lvl; written at start-up and by the Set* calls.
namespace detail {
extern uint64_t masks[5];
}

class SubSystem {
 public:
  constexpr explicit SubSystem(uint32_t v) : v_(v) {}
  constexpr uint32_t value() const { return v_; }
  constexpr uint64_t bit() const { return v_ < 64 ? (uint64_t{1} << v_) : 0; }

  bool DevOn() const { return (detail::masks[0] & bit()) != 0; }
  bool DebugOn() const { return (detail::masks[1] & bit()) != 0; }
  bool InfoOn() const { return (detail::masks[2] & bit()) != 0; }
  bool WarnOn() const { return (detail::masks[3] & bit()) != 0; }
  bool ErrorOn() const { return (detail::masks[4] & bit()) != 0; }
  bool On() const { return DevOn(); }

  // All five write at the process-wide logger's DEBUG level, gated by the
  // mask of their own level (Infof by the DEBUG mask).
  template <class... A>
  void Devf(log::FormatAt f, const A&... a) const { if (DevOn()) log::Debugf(f, a...); }
  template <class... A>
  void Debugf(log::FormatAt f, const A&... a) const { if (DebugOn()) log::Debugf(f, a...); }
  template <class... A>
  void Infof(log::FormatAt f, const A&... a) const { if (DebugOn()) log::Debugf(f, a...); }
  template <class... A>
  void Warnf(log::FormatAt f, const A&... a) const { if (WarnOn()) log::Debugf(f, a...); }
  template <class... A>
  void Errorf(log::FormatAt f, const A&... a) const { if (ErrorOn()) log::Debugf(f, a...); }

  void SetDevOn(bool on) const;
  void SetDebugOn(bool on) const;
  void SetAllOn() const;
  std::string String() const;

  friend constexpr bool operator==(SubSystem a, SubSystem b) { return a.v_ == b.v_; }

 private:
  uint32_t v_;
};

inline constexpr SubSystem Locks{1}, Memory{2}, Sockets{3}, Files{4}, CreatedExceptions{5}, Exceptions{6},
    Database{7}, Tracing{8}, Performance{9}, PropertySets{10}, Diffing{11}, FilteringAndMangling{12},
    Configuration{13}, Packages{14}, SystemUpdates{15}, Metadata{16}, SensorDB{17}, DBEncryption{18},
    EarlyStartup{19}, Messaging{20}, APIdInteraction{21}, AdminDB{22}, Authentication{23}, Authorization{24},
    AuditLogs{25}, StaticHTMLFiles{26}, ResourceLoading{27}, EchoServerAndPorts{28}, EchoMiddlewareAndRouting{29},
    Parsing{30};

}  // namespace tavrin::logctl
