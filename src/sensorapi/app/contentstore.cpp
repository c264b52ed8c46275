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

util::Status StoredSuricataPolicy::StoreRulesFile(int64_t file_id) {
  if (!policy_) return util::Fail("suricata policy not loaded");
  policy_->RulesFileID = file_id;
  return db_.UpdateSuricataPolicy(*policy_);
}

}  // namespace tavrin::sensorapi::app
