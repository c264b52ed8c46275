#include "lib/logctl/logctl.h"

namespace tavrin::logctl {

namespace detail {
// Defaults until the environment is read: DEV and DEBUG off, INFO, WARN and
// ERROR with their default sets.
uint64_t masks[5] = {0, 0, 0x7FE3F39C, 0x7FFFFFDE, 0x7FFFFFDE};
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
  return "Lvl(" + std::to_string(static_cast<int>(l)) + ")";
}

void SubSystem::SetDevOn(bool on) const {
  if (on) detail::masks[0] |= bit(); else detail::masks[0] &= ~bit();
}
void SubSystem::SetDebugOn(bool on) const {
  if (on) detail::masks[1] |= bit(); else detail::masks[1] &= ~bit();
}
void SubSystem::SetAllOn() const {
  for (auto& m : detail::masks) m |= bit();
}

std::string SubSystem::String() const {
  static const char* names[] = {"Invalid", "Locks", "Memory", "Sockets", "Files", "CreatedExceptions", "Exceptions",
                                "Database", "Tracing", "Performance", "PropertySets", "Diffing",
                                "FilteringAndMangling", "Configuration", "Packages", "SystemUpdates", "Metadata",
                                "SensorDB", "DBEncryption", "EarlyStartup", "Messaging", "APIdInteraction", "AdminDB",
                                "Authentication", "Authorization", "AuditLogs", "StaticHTMLFiles", "ResourceLoading",
                                "EchoServerAndPorts", "EchoMiddlewareAndRouting", "Parsing", "totalSubSystemCount"};
  if (v_ <= 31) return names[v_];
  return "SubSystem(" + std::to_string(v_) + ")";
}

}  // namespace tavrin::logctl
