// Reading and changing the record of a file deployed to a sensor. The
// getters also take an absent record (null): they answer as for a record
// with nothing set.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "domain/records.h"

namespace tavrin::pkg::zeek {

void SetFileID(domain::SensorFileInfo& info, int64_t id);
void UnsetFileID(domain::SensorFileInfo& info);
// Rounded to the nearest whole second, halves away from zero.
void SetDeployedAt(domain::SensorFileInfo& info, util::TimePoint at);
void UnsetDeployedAt(domain::SensorFileInfo& info);
// Under "rules-loaded" / "rules-failed" in Attributes, as JSON numbers.
void SetRulesLoaded(domain::SensorFileInfo& info, int64_t n);
void UnsetRulesLoaded(domain::SensorFileInfo& info);
void SetRulesFailed(domain::SensorFileInfo& info, int64_t n);
void UnsetRulesFailed(domain::SensorFileInfo& info);
void SetLoadedVia(domain::SensorFileInfo& info, int32_t via);
void UnsetLoadedVia(domain::SensorFileInfo& info);

int64_t GetFileID(const domain::SensorFileInfo* info);
std::optional<util::TimePoint> GetDeployedAt(const domain::SensorFileInfo* info);
// The count and whether it is recorded.
std::pair<int64_t, bool> GetRulesLoaded(const domain::SensorFileInfo* info);
std::pair<int64_t, bool> GetRulesFailed(const domain::SensorFileInfo* info);
int32_t GetLoadedVia(const domain::SensorFileInfo* info);

}  // namespace tavrin::pkg::zeek
