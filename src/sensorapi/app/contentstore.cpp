#include "sensorapi/app/contentstore.h"

#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::app {

util::Result<domain::SuricataBuildPolicy::Ref> StoredSuricataPolicy::Load(int64_t id) {
  auto p = db_.GetSuricataPolicy(id);
  if (!p) return util::Fail(p.error());
  policy_ = std::move(*p);
  return Ref{policy_->RulesFileID, policy_->TenantID};
}

util::Result<bool> StoredSuricataPolicy::HasStoredRules(int64_t id) {
  // One row is enough to know.
  auto rules = db_.GetSuricataRules(id, 1, 1, vxjson::JSONObject());
  if (!rules) return util::Fail(rules.error());
  return !rules->Items.empty();
}

// Only the rule file changes: the record loaded at the build's start may be
// older than an operator's edit since, and writing it back whole would undo
// that edit (and renumber the sources the next build reports errors for).
util::Status StoredSuricataPolicy::StoreRulesFile(int64_t file_id) {
  if (!policy_) return util::Fail("suricata policy not loaded");
  if (auto st = db_.SetSuricataPolicyRulesFile(policy_->ID, file_id); !st) return st;
  policy_->RulesFileID = file_id;
  return util::Ok();
}

}  // namespace tavrin::sensorapi::app
