/*
 * Turns the logging variables of the environment into five level masks and a starting level for
 * the logger. A static initializer at the end runs InitFromEnvironment, which goes from DEV to
 * ERROR, parses each level's variable and adds the result to a running mask, so a subsystem
 * switched on at one level starts out on at the higher ones too. The SubSystem methods read and
 * change the same atomic masks afterwards.
 */
#include "lib/logctl/logctl.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "lib/util/text.h"

namespace tavrin::logctl {

namespace detail {
// Defaults until the environment is read: DEV and DEBUG off, INFO, WARN and
// ERROR with their default sets.
std::atomic<uint64_t> masks[5] = {0, 0, 0x7FE3F39C, 0x7FFFFFDE, 0x7FFFFFDE};
}  // namespace detail

std::string LvlString(Lvl l) {
  switch (l) {
    case Lvl::Invalid: return "lvlInvalid";
    case Lvl::DEV: return "DEV";
    case Lvl::DEBUG: return "DEBUG";
    case Lvl::INFO: return "INFO";
    case Lvl::WARN: return "WARN";
    case Lvl::ERROR: return "ERROR";
    case Lvl::TotalCount: return "lvlTotalCount";
  }
  // Reached for a number outside the enumeration: 7 gives "Lvl(7)".
  return "Lvl(" + std::to_string(static_cast<int>(l)) + ")";
}

// Changes one bit in a single atomic step, so that threads switching different subsystems do not
// undo each other, as a separate load and store could. Only the DEV mask changes; the inheritance
// between levels applies at start-up alone.
void SubSystem::SetDevOn(bool on) const {
  if (on)
    detail::masks[0].fetch_or(bit());
  else
    detail::masks[0].fetch_and(~bit());
}
// Works as SetDevOn does, on the DEBUG mask, which gates Infof as well as Debugf.
void SubSystem::SetDebugOn(bool on) const {
  if (on)
    detail::masks[1].fetch_or(bit());
  else
    detail::masks[1].fetch_and(~bit());
}
// These are five separate atomic steps, so a reader in another thread may briefly see the
// subsystem on at some levels only.
void SubSystem::SetAllOn() const {
  for (auto& m : detail::masks) m.fetch_or(bit());
}

namespace {

// The position is the subsystem number, so the order must follow the SubSystem constants of the
// header. The first and last entries are bounds: String can print them, but NameTable leaves them
// out.
const char* const kNames[] = {"Invalid",
                              "Locks",
                              "Memory",
                              "Sockets",
                              "Files",
                              "CreatedExceptions",
                              "Exceptions",
                              "Database",
                              "Tracing",
                              "Performance",
                              "PropertySets",
                              "Diffing",
                              "FilteringAndMangling",
                              "Configuration",
                              "Packages",
                              "SystemUpdates",
                              "Metadata",
                              "SensorDB",
                              "DBEncryption",
                              "EarlyStartup",
                              "Messaging",
                              "APIdInteraction",
                              "AdminDB",
                              "Authentication",
                              "Authorization",
                              "AuditLogs",
                              "StaticHTMLFiles",
                              "ResourceLoading",
                              "EchoServerAndPorts",
                              "EchoMiddlewareAndRouting",
                              "Parsing",
                              "totalSubSystemCount"};

// Whether the start-up steps print their trace.
bool trace_init = false;

// Upper-cased name -> subsystem number, for subsystems 1 to 30.
const std::map<std::string, uint32_t, std::less<>>& NameTable() {
  // Never freed, so lookups still work while static objects are being destroyed. The std::less<>
  // comparison lets ParseFlagsTo search with a string_view without building a string.
  static const auto* table = [] {
    auto* t = new std::map<std::string, uint32_t, std::less<>>();
    for (uint32_t i = 1; i <= 30; ++i) (*t)[util::ToUpper(kNames[i])] = i;
    return t;
  }();
  return *table;
}

template <class... A>
void Trace(std::FILE* out, std::string_view fmt, const A&... a) {
  if (!trace_init) return;
  std::string line = util::Sprintf(fmt, a...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
}

void Print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// Decides whether a text is read as a number or as names. It does not check the digits against the
// base: "0b12" passes here and is refused by ReadNumber. A bare "0x" has no digits and is taken
// for a name.
bool MatchesNumber(std::string_view t) {
  if (t.starts_with("0x") || t.starts_with("0b")) t.remove_prefix(2);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads an unsigned number whose base follows from its prefix, as the
// classic base-0 number reader does; on a range error the value is the
// largest number.
util::Result<uint64_t> ReadNumber(std::string_view text, uint64_t& value) {
  std::string_view digits = text;
  // "0x20", "0b100000" and "040" all give 32, the last as 4 * 8 + 0. The size test keeps a lone
  // "0" decimal instead of leaving no digits.
  unsigned base = 10;
  if (digits.starts_with("0x"))
    base = 16, digits.remove_prefix(2);
  else if (digits.starts_with("0b"))
    base = 2, digits.remove_prefix(2);
  else if (digits.size() > 1 && digits[0] == '0')
    base = 8, digits.remove_prefix(1);
  value = 0;
  // All digits are checked before any arithmetic, so a bad digit is reported as a syntax error
  // even in a number that is also too large. "09" fails here, because 9 is no octal digit.
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (c < '0' || c > '9' || d >= base) {
      value = 0;
      return util::Fail("strconv.ParseUint: parsing " + util::Quote(text) + ": invalid syntax");
    }
  }
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow without overflowing. In base 10 with value 1844674407370955161, the digit
    // 5 still fits and gives the largest 64-bit number, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / base) {
      value = UINT64_MAX;
      return util::Fail("strconv.ParseUint: parsing " + util::Quote(text) + ": value out of range");
    }
    value = value * base + d;
  }
  return value;
}

// The result is a view into the argument and lives only as long as its text. A text of blanks
// alone gives an empty view.
std::string_view TrimCutset(std::string_view s) {
  constexpr std::string_view cut = " \n\r\t";
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

util::Result<Mask> ParseFlagsTo(std::string_view text, std::FILE* out) {
  // A number must be the whole text. In "32;Locks" the piece "32" is looked up as a name, reported
  // and skipped.
  if (MatchesNumber(text)) {
    // Filled in even when ReadNumber fails, so that the trace below can show the value next to the
    // error.
    uint64_t n = 0;
    auto r = ReadNumber(text, n);
    std::optional<util::Error> err;
    if (!r) err = r.error();
    Trace(out, "Parsing string as int '%v' results in %x. err: %v", text, n, err);
    if (err) return util::Fail(*err);
    return Mask(n);
  }
  Mask result;
  size_t pos = 0;
  // With no ";" left, end is the text's size and pos moves one past it, which ends the loop. For
  // "ALL;!Locks", 10 characters long, pos goes 0, 4, 11.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = util::ToUpper(TrimCutset(text.substr(pos, end - pos)));
    pos = end + 1;
    if (piece.empty()) continue;
    bool remove = false;
    // Points into piece, which has to stay unchanged while name is in use.
    std::string_view name = piece;
    if (name.starts_with('!')) {
      remove = true;
      name = TrimCutset(name.substr(1));
    }
    Mask m;
    if (name == "ALL") {
      m = kAllFlags;
    } else {
      auto it = NameTable().find(name);
      if (it == NameTable().end()) {
        Print(out, util::Sprintf("Failed to parse log flag def for %v\n", name));
        continue;
      }
      m.SetOn(SubSystem(it->second));
    }
    // Pieces apply from left to right. "ALL;!Locks" gives 0x7FFFFFFE without 0x2, that is
    // 0x7FFFFFFC, whereas "!Locks;ALL" leaves Locks on.
    if (remove) {
      Trace(out, "Removing %v", m);
      result = result.Remove(m);
    } else {
      Trace(out, "Adding %v", m);
      result = result.Union(m);
    }
  }
  return result;
}

logctl::Level LoggerLevelFor(Lvl l) {
  switch (l) {
    case Lvl::DEV:
    case Lvl::DEBUG: return logctl::Level::DEBUG;
    case Lvl::INFO: return logctl::Level::INFO;
    case Lvl::WARN: return logctl::Level::WARN;
    default: return logctl::Level::ERROR;
  }
}

}  // namespace

std::string SubSystem::String() const {
  if (v_ <= 31) return kNames[v_];
  return "SubSystem(" + std::to_string(v_) + ")";
}

std::string Mask::String() const {
  std::string s = util::Sprintf("0x%16X ", v_);
  std::string names;
  for (uint32_t i = 1; i <= 30; ++i) {
    if (v_ & (uint64_t{1} << i)) {
      if (!names.empty()) names += ';';
      names += kNames[i];
    }
  }
  s += names.empty() ? "<none>" : "(" + names + ")";
  return s;
}

util::Result<Mask> ParseFlags(std::string_view text) { return ParseFlagsTo(text, stdout); }

Mask CurrentMask(Lvl l) {
  int i = static_cast<int>(l);
  // Keeps Invalid (-1) and TotalCount (5) from indexing outside the five masks.
  if (i < 0 || i > 4) return Mask();
  return Mask(detail::masks[i].load(std::memory_order_relaxed));
}

std::optional<std::string> ProcessEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  // A variable set to an empty text is returned as such; InitFromEnvironment decides that it
  // counts as unset.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void InitFromEnvironment(const EnvLookup& env, std::FILE* out) {
  auto get = [&](const std::string& key) -> std::optional<std::string> {
    auto v = env(key);
    if (v && v->empty()) return std::nullopt;  // empty counts as unset
    return v;
  };
  // Set before the first Trace call, since Trace prints nothing while the switch is off.
  auto init = env("VANTREL_TAVRIN_LOG_INIT");
  trace_init = init && *init == "1";
  (void)NameTable();

  Mask acc;
  if (auto all = get("VANTREL_TAVRIN_LOG_MASK")) {
    Trace(out, "lookup VANTREL_TAVRIN_LOG_MASK ok...");
    auto m = ParseFlagsTo(*all, out);
    if (!m) {
      Print(out, util::Sprintf("Failed to initialize logging from VANTREL_TAVRIN_LOG_MASK: %v\n", m.error()));
    } else {
      Trace(out, "ALL logs enabled. %v", acc);
      acc = *m;
    }
  }
  bool level_set = false;
  // acc carries over from level to level. With only the DEBUG variable set, to "Locks", DEV gets
  // 0, DEBUG 0x2 and INFO 0x2 with its defaults, 0x7FE3F39E. A malformed variable adds nothing, so
  // its level has just what it inherits.
  for (int i = 0; i < 5; ++i) {
    Lvl l = static_cast<Lvl>(i);
    std::string key = util::Sprintf("VANTREL_TAVRIN_LOG_MASK_%v", l);
    Trace(out, "Loading log key %v", key);
    if (auto v = get(key)) {
      auto m = ParseFlagsTo(*v, out);
      if (!m) {
        Print(out, util::Sprintf("Failed to initialize logging from %v: %v\n", key, m.error()));
      } else {
        acc = acc.Union(*m);
        Trace(out, "level %v set to %v (inherited: %x)", l, acc, *m);
      }
    } else {
      acc = acc.Union(kDefaultMasks[i]);
    }
    Trace(out, "Log level %v\n  Includes: %v\n  Excludes: %v", l, acc, acc.Invert());
    detail::masks[i].store(acc.value());
    // The lowest level with a non-empty mask sets the logger's level, and later ones must not
    // raise it again. With no variables set that is INFO; if every mask is empty, the logger's
    // level is left alone.
    if (!level_set && !acc.Empty()) {
      logctl::SetLevel(LoggerLevelFor(l));
      level_set = true;
    }
  }
  std::fflush(out);
}

namespace {
// Before anything logs: this object's initialization runs while the
// program's static objects are set up.
const bool kInitialized = [] {
  // Static objects of other source files may be set up earlier. The masks hold constants from the
  // start, so a check made that early sees the defaults.
  InitFromEnvironment(ProcessEnv);
  return true;
}();
}  // namespace

}  // namespace tavrin::logctl
