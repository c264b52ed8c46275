// Per-subsystem diagnostic switches: five level masks (DEV, DEBUG, INFO,
// WARN, ERROR) say which log subsystems are on. The masks are read from the
// environment once, before anything logs.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/logctl/logger.h"
#include "lib/util/error.h"

namespace tavrin::logctl {

enum class Lvl : int { Invalid = -1, DEV = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, TotalCount = 5 };
std::string LvlString(Lvl l);
// Lets "%v" of a level print its name.
inline util::FmtArg FmtValue(Lvl l) { return util::FmtArg::Stringer(LvlString(l), "logctl.Lvl"); }

class SubSystem;

// A set of subsystems: bit n stands for subsystem n. Only bits 1 to 30 name
// subsystems; a numeric mask may set others, which select nothing.
class Mask {
 public:
  constexpr Mask() = default;
  constexpr explicit Mask(uint64_t v) : v_(v) {}
  constexpr uint64_t value() const { return v_; }

  constexpr Mask Union(Mask m) const { return Mask(v_ | m.v_); }
  constexpr Mask Intersect(Mask m) const { return Mask(v_ & m.v_); }
  constexpr Mask Remove(Mask m) const { return Mask(v_ & ~m.v_); }
  constexpr Mask Invert() const;
  void SetOn(SubSystem s);
  void SetOff(SubSystem s);
  bool On(SubSystem s) const;
  constexpr bool Empty() const { return v_ == 0; }
  // "0x" + the value in upper-case hex right-aligned in 16 columns + " " +
  // "(Name;Name)" or "<none>".
  std::string String() const;

  friend constexpr bool operator==(Mask a, Mask b) = default;

 private:
  uint64_t v_ = 0;
};
static_assert(sizeof(uint64_t) * 8 > 30, "logging logctl: too many SubSystem bits for bitmask");

// Every subsystem: bits 1 to 30.
inline constexpr Mask kAllFlags{0x7FFFFFFE};
constexpr Mask Mask::Invert() const { return Mask(~v_ & kAllFlags.value()); }

// The masks a level gets when its variable is unset or empty (index Lvl).
inline constexpr Mask kDefaultMasks[5] = {Mask(0), Mask(0), Mask(0x7FE3F39C), Mask(0x7FFFFFDE), Mask(0x7FFFFFDE)};

// Reads a mask text: a number ("32", "0x20", "0b100000", "040") or names
// separated by ";" ("SensorDB; messaging", "ALL;!Locks"). Unknown names are
// reported on standard output and skipped; a malformed number is an error.
util::Result<Mask> ParseFlags(std::string_view text);

// The current mask of a level (DEV to ERROR).
Mask CurrentMask(Lvl l);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;

// Sets the five masks and the process-wide logger's starting level from the
// variables VANTREL_TAVRIN_LOG_MASK and VANTREL_TAVRIN_LOG_MASK_<LEVEL>, and
// the start-up trace from VANTREL_TAVRIN_LOG_INIT. Runs once from a static
// initializer with the process environment; tests call it again with their
// own lookup. Messages go to `out` (standard output by default).
void InitFromEnvironment(const EnvLookup& env, std::FILE* out = stdout);
// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(const std::string& key);

// Current masks, indexed by Lvl; written at start-up and by the Set* calls.
namespace detail {
// Atomic so that a switch flipped at run time (SetDevOn and friends) is not a
// data race with the many readers; relaxed order is enough for on/off flags.
extern std::atomic<uint64_t> masks[5];
}  // namespace detail

class SubSystem {
 public:
  constexpr explicit SubSystem(uint32_t v) : v_(v) {}
  constexpr uint32_t value() const { return v_; }
  constexpr uint64_t bit() const { return v_ < 64 ? (uint64_t{1} << v_) : 0; }

  bool DevOn() const { return (detail::masks[0].load(std::memory_order_relaxed) & bit()) != 0; }
  bool DebugOn() const { return (detail::masks[1].load(std::memory_order_relaxed) & bit()) != 0; }
  bool InfoOn() const { return (detail::masks[2].load(std::memory_order_relaxed) & bit()) != 0; }
  bool WarnOn() const { return (detail::masks[3].load(std::memory_order_relaxed) & bit()) != 0; }
  bool ErrorOn() const { return (detail::masks[4].load(std::memory_order_relaxed) & bit()) != 0; }
  bool On() const { return DevOn(); }

  // All five write at the process-wide logger's DEBUG level, gated by the
  // mask of their own level (Infof by the DEBUG mask).
  template <class... A>
  void Devf(logctl::FormatAt f, const A&... a) const {
    if (DevOn()) logctl::Debugf(f, a...);
  }
  template <class... A>
  void Debugf(logctl::FormatAt f, const A&... a) const {
    if (DebugOn()) logctl::Debugf(f, a...);
  }
  template <class... A>
  void Infof(logctl::FormatAt f, const A&... a) const {
    if (DebugOn()) logctl::Debugf(f, a...);
  }
  template <class... A>
  void Warnf(logctl::FormatAt f, const A&... a) const {
    if (WarnOn()) logctl::Debugf(f, a...);
  }
  template <class... A>
  void Errorf(logctl::FormatAt f, const A&... a) const {
    if (ErrorOn()) logctl::Debugf(f, a...);
  }

  void SetDevOn(bool on) const;
  void SetDebugOn(bool on) const;
  void SetAllOn() const;
  std::string String() const;

  friend constexpr bool operator==(SubSystem a, SubSystem b) { return a.v_ == b.v_; }

 private:
  uint32_t v_;
};

inline void Mask::SetOn(SubSystem s) { v_ |= s.bit(); }
inline void Mask::SetOff(SubSystem s) { v_ &= ~s.bit(); }
inline bool Mask::On(SubSystem s) const { return (v_ & s.bit()) != 0; }

// A levelled logger as the object-relational layer of the user store sees
// it; SubSystem is one.
template <class L>
concept LevelledLogger = requires(const L& l) {
  l.Debugf(logctl::FormatAt("x"));
  l.Infof(logctl::FormatAt("x"));
  l.Errorf(logctl::FormatAt("x"));
};

// The log writer handed to that layer: its Printf lines go to the debug
// logging of a subsystem.
template <LevelledLogger L = SubSystem>
struct Gorm2LoggerDebugWriter {
  L Logger;
  template <class... A>
  void Printf(logctl::FormatAt f, const A&... a) const {
    Logger.Debugf(f, a...);
  }
};

inline constexpr SubSystem Locks{1}, Memory{2}, Sockets{3}, Files{4}, CreatedExceptions{5}, Exceptions{6}, Database{7},
    Tracing{8}, Performance{9}, PropertySets{10}, Diffing{11}, FilteringAndMangling{12}, Configuration{13},
    Packages{14}, SystemUpdates{15}, Metadata{16}, SensorDB{17}, DBEncryption{18}, EarlyStartup{19}, Messaging{20},
    APIdInteraction{21}, AdminDB{22}, Authentication{23}, Authorization{24}, AuditLogs{25}, StaticHTMLFiles{26},
    ResourceLoading{27}, EchoServerAndPorts{28}, EchoMiddlewareAndRouting{29}, Parsing{30};

}  // namespace tavrin::logctl
