// Process-wide values that configuration loading publishes once, before any
// other task starts, and that every part reads without a lock afterwards.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace tavrin::globals {

// Single-sensor mode: the server runs beside one sensor.
bool SingleSensorMode();
void SetSingleSensorMode(bool on);

// The cloud environment: "dev", "prod" or "staging".
std::string VantrelCloudEnv();
void SetVantrelCloudEnv(std::string env);

// The two Suricata switches of the configuration file.
bool SuricataRulesMgmtEnable();
void SetSuricataRulesMgmtEnable(bool on);
bool SuricataVLANEnable();
void SetSuricataVLANEnable(bool on);

// FedRAMP mode, set at start-up when its server setting is on.
bool FedRAMPMode();
void SetFedRAMPMode(bool on);

// Configuration keys that are never pushed to sensors (TAVRIN_BLOCKLIST).
std::vector<std::string> TavrinBlockList();
void AddTavrinBlockList(std::string key);
void ClearTavrinBlockList();

}  // namespace tavrin::globals
