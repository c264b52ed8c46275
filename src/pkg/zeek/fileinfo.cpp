/*
 * Writes, clears and reads single properties of a sensor file record. File id, deployment time and
 * load channel live in optional fields of the record, while the two rule counts live in its
 * Attributes under the keys below, so each count's setter, remover and getter must share one key.
 * Setters and removers take a reference and change the record in place; getters take a pointer and
 * test it before reading.
 */
#include "pkg/zeek/fileinfo.h"

#include <chrono>

namespace tavrin::pkg::zeek {

namespace {
constexpr const char* kRulesLoaded = "rules-loaded";
constexpr const char* kRulesFailed = "rules-failed";
}  // namespace

void SetFileID(domain::SensorFileInfo& info, int64_t id) { info.FileID = id; }
void UnsetFileID(domain::SensorFileInfo& info) { info.FileID.reset(); }

void SetDeployedAt(domain::SensorFileInfo& info, util::TimePoint at) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  // Integer division truncates towards zero and the remainder keeps the sign of the dividend,
  // hence one test for each sign. 1.5 s gives secs 1 and rest 500'000'000, so 2; -1.5 s gives secs
  // -1 and rest -500'000'000, so -2.
  int64_t secs = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  if (rest >= 500'000'000) ++secs;
  if (rest <= -500'000'000) --secs;
  info.DeployedAt = util::TimePoint(duration_cast<util::TimePoint::duration>(seconds(secs)));
}
void UnsetDeployedAt(domain::SensorFileInfo& info) { info.DeployedAt.reset(); }

void SetRulesLoaded(domain::SensorFileInfo& info, int64_t n) {
  info.Attributes.Set(kRulesLoaded, vxjson::JSONValue::Number(std::to_string(n)));
}
void UnsetRulesLoaded(domain::SensorFileInfo& info) { info.Attributes.Remove(kRulesLoaded); }
void SetRulesFailed(domain::SensorFileInfo& info, int64_t n) {
  info.Attributes.Set(kRulesFailed, vxjson::JSONValue::Number(std::to_string(n)));
}
void UnsetRulesFailed(domain::SensorFileInfo& info) { info.Attributes.Remove(kRulesFailed); }
void SetLoadedVia(domain::SensorFileInfo& info, int32_t via) { info.LoadedVia = via; }
void UnsetLoadedVia(domain::SensorFileInfo& info) { info.LoadedVia.reset(); }

// A stored 0 and an unset id give the same answer; a caller that must tell them apart has to look
// at the field.
int64_t GetFileID(const domain::SensorFileInfo* info) { return info && info->FileID ? *info->FileID : 0; }
std::optional<util::TimePoint> GetDeployedAt(const domain::SensorFileInfo* info) {
  return info ? info->DeployedAt : std::nullopt;
}
std::pair<int64_t, bool> GetRulesLoaded(const domain::SensorFileInfo* info) {
  return info ? info->Attributes.Int64(kRulesLoaded) : std::pair<int64_t, bool>{0, false};
}
std::pair<int64_t, bool> GetRulesFailed(const domain::SensorFileInfo* info) {
  return info ? info->Attributes.Int64(kRulesFailed) : std::pair<int64_t, bool>{0, false};
}
int32_t GetLoadedVia(const domain::SensorFileInfo* info) { return info && info->LoadedVia ? *info->LoadedVia : 0; }

}  // namespace tavrin::pkg::zeek
