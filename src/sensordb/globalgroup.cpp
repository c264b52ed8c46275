// The global group: one row whose policy, the global policy, applies on top
// of the group policy to every sensor placed in a real group, and the rule
// that finds the two policies (and the bundle) of a sensor.

#include "domain/errors.h"
#include "domain/records.h"
#include "domain/updates.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Takes no lock itself, so the caller holds one, as GetGlobalGroup does. A missing row is an error
// here, logged and returned like a failed read.
util::Result<domain::GroupOfGroups> getGlobalGroup(sql::DBAccess& access) {
  domain::GroupOfGroups g;
  auto st = access
                .QueryRow(
                    "SELECT ID, Name, PolicyID, Description, CreatedAt, UpdatedAt, CreatedBy, UpdatedBy FROM "
                    "GroupOfGroups WHERE ID = 0")
                .Scan(g.ID, g.Name, g.PolicyID, g.Description, g.CreatedAt, g.UpdatedAt, g.CreatedBy, g.UpdatedBy);
  if (!st) {
    logctl::Errorf("SQL: %v", st.error());
    return util::Fail(st.error());
  }
  return g;
}

// Zero in either field means no policy. The inner join gives no row for an unknown sensor or for a
// GroupID without a group, and both come back as {0, 0}. The return type has no place for an
// error, so other failures are thrown.
domain::SensorPolicyIDs getSensorPolicyIDsByColumn(sql::DBAccess& access, SensorColumn column,
                                                   const sql::Value& value) {
  domain::SensorPolicyIDs ids;
  int64_t group = 0;
  std::optional<int64_t> group_policy;
  auto st = access
                .QueryRow(util::Sprintf("SELECT g.ID, g.PolicyId FROM SensorGroup AS g JOIN Sensor AS s ON s.GroupID "
                                        "= g.ID WHERE s.%s=?",
                                        ColumnName(column)),
                          {value})
                .Scan(group, group_policy);
  if (!st) {
    // A transient failure must not read as "no policy": the configuration
    // pushed from it would silently lose every policy value.
    if (st.error().Is(sql::ErrNoRows)) return ids;
    logctl::Errorf("reading the policies of the sensor: %v", st.error());
    sql::RaiseError(st.error());
  }
  ids.GroupPolicyID = group_policy.value_or(0);
  // Sensors in group 0 are in no real group, so the global policy is not looked up for them.
  if (group == 0) return ids;
  std::optional<int64_t> global;
  st = access.QueryRow("SELECT PolicyId FROM GroupOfGroups WHERE ID = 0").Scan(global);
  if (!st && !st.error().Is(sql::ErrNoRows)) sql::RaiseError(st.error());
  ids.GlobalPolicyID = global.value_or(0);
  return ids;
}

// An unknown policy and a policy with a NULL bundle both give nullopt.
std::optional<int64_t> getPolicyBundleID(sql::DBAccess& access, int64_t policy_id) {
  std::optional<int64_t> bundle;
  auto st = access.QueryRow("SELECT Bundle FROM Policy WHERE ID = ?", {policy_id}).Scan(bundle);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return std::nullopt;
    logctl::Errorf("GetPolicyBundleID failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
  return bundle;
}

util::Result<domain::GroupOfGroups> SensorDB::GetGlobalGroup() {
  ReadHold hold(lock_);
  return getGlobalGroup(*this);
}

// Only stores the flag; a global policy set earlier is not checked again.
void SensorDB::SetMultipleOrgMode(bool on) { multiple_org_mode_ = on; }

// An absent PolicyID writes nothing and returns false, 0 removes the policy, and another id sets
// it. Of the other fields only UpdatedBy is used.
util::Result<bool> SensorDB::UpdateGlobalGroup(const domain::GroupOfGroups& group) {
  if (!group.PolicyID) return false;
  const int64_t policy = *group.PolicyID;
  bool changed = false;
  // Carries a refusal or a failed UPDATE out of the transaction body, which commits and returns Ok
  // even then.
  util::Status outcome = util::Ok();
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    outcome = [&]() -> util::Status {
      if (multiple_org_mode_.load() && policy != 0) {
        // Every organisation's sensors get the global policy, so only a
        // policy all of them may use can be it.
        auto tenant = getResourceTenantID(tx, "policy", std::to_string(policy));
        if (!tenant) return util::Fail(tenant.error());
        if (*tenant != domain::TenantShared)
          return util::Fail(JoinedError(util::Sprintf("policy %d is not shared", policy), domain::ErrConflict));
      }
      // NULLIF stores 7 as 7 but 0 as NULL. The old value is not compared, so setting the same
      // policy again still counts as a change.
      auto r = tx.ExecRC(
          "UPDATE GroupOfGroups SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP, PolicyID=NULLIF(?, 0) WHERE ID = 0",
          {group.UpdatedBy, policy});
      if (!r) {
        logctl::Errorf("Failed UPDATE GroupOfGroups statement: %v", r.error());
        return util::Fail(r.error());
      }
      changed = true;
      return util::Ok();
    }();
    // A refusal has written nothing; committing it keeps the one form.
    tx.Commit();
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  if (!outcome) return util::Fail(outcome.error());
  return changed;
}

domain::SensorPolicyIDs SensorDB::GetSensorPolicyIDs(const std::string& uid) {
  ReadHold hold(lock_);
  return getSensorPolicyIDsByColumn(*this, SensorColumn::UID, uid);
}

// The global policy's bundle wins, and the group policy's is the fallback when the global policy
// is unset or has no bundle: global bundle 1 and group bundle 2 give 1, no global bundle gives 2.
// One hold covers both steps, so no writer holding the same lock can change the policies between
// them.
std::optional<int64_t> SensorDB::GetSensorBundleID(const std::string& uid) {
  ReadHold hold(lock_);
  const auto ids = getSensorPolicyIDsByColumn(*this, SensorColumn::UID, uid);
  if (ids.GlobalPolicyID != 0)
    if (auto bundle = getPolicyBundleID(*this, ids.GlobalPolicyID)) return bundle;
  if (ids.GroupPolicyID != 0) return getPolicyBundleID(*this, ids.GroupPolicyID);
  return std::nullopt;
}

// Reads the bundle set on the sensor row itself, not through its policies. A successful result
// holds an empty optional for an unknown sensor, a NULL BundleID, or an id the join finds no
// BroBundle row for.
util::Result<std::optional<domain::SensorBundleInfo>> SensorDB::GetSensorBundleInfoBySensorID(int64_t sensor_id) {
  ReadHold hold(lock_);
  domain::SensorBundleInfo info;
  std::optional<std::string> file;
  auto st = QueryRow(
                "SELECT s.BundleID, s.TavrinManagesBundleID, b.Filename FROM Sensor AS s JOIN BroBundle AS b ON b.ID = "
                "s.BundleID WHERE s.ID = ? AND s.BundleID IS NOT NULL",
                {sensor_id})
                .Scan(info.BundleID, info.TavrinManagesBundleID, file);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return std::optional<domain::SensorBundleInfo>();
    return util::Fail(st.error());
  }
  info.BundleFileName = file.value_or("");
  return std::optional<domain::SensorBundleInfo>(std::move(info));
}

}  // namespace tavrin::sensordb
