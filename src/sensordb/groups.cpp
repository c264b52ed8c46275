// Sensor groups: each sensor's one group, the group's policy and tags, and
// the tenant rules that keep a group and its members in one organisation.
// Group 0 ("UNASSIGNED") is the system's and cannot be changed.

#include "domain/errors.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// ScanGroup reads these ten columns by position, so a column added, removed or moved here must
// change there too. The inner join on ResourceTenant leaves out a group that has no tenant row,
// while the LEFT JOIN keeps a group without a policy and gives a NULL policy name. The text ends
// before any WHERE because the callers append their own.
constexpr std::string_view kGroupSelect =
    "SELECT g.ID, g.Name, rt.TenantID, g.PolicyID, g.Description, g.CreatedAt, g.UpdatedAt, g.CreatedBy, "
    "g.UpdatedBy, p.Name FROM SensorGroup AS g JOIN ResourceTenant AS rt ON rt.ResourceType = 'sensor_group' AND "
    "rt.ResourceID = CAST(g.ID AS TEXT) LEFT JOIN Policy AS p ON p.ID = g.PolicyID";

// The tenant that marks system-owned rows; no caller may give it to a group,
// or the group would be listed to every organisation.
constexpr std::string_view kSystemTenant = "ALL";

// One row of kGroupSelect.
util::Status ScanGroup(sql::SQLQueryResult& r, domain::SensorGroup& g) {
  // The targets follow the column order of kGroupSelect. PolicyID and PolicyName must be able to
  // hold NULL, since a group may have no policy.
  auto st = r.Scan(g.ID, g.Name, g.TenantID, g.PolicyID, g.Description, g.CreatedAt, g.UpdatedAt, g.CreatedBy,
                   g.UpdatedBy, g.PolicyName);
  if (!st) logctl::Errorf("SQL: %v", st.error());
  return st;
}

// Each group's tags, read for all of them in one statement.
util::Status AttachTags(sql::DBAccess& access, std::vector<domain::SensorGroup>& groups) {
  std::vector<int64_t> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(g.ID);
  auto tags = getGroupTagsByGroupIDs(access, ids);
  if (!tags) {
    logctl::Errorf("failed to read the tags of sensor groups: %v", tags.error());
    return util::Fail(tags.error());
  }
  // A group whose ID is not in the map has no tags read for it and is left as it was. The tag
  // lists are moved out, so the map is of no use after this loop.
  for (auto& g : groups)
    if (auto t = tags->find(g.ID); t != tags->end()) g.Tags = std::move(t->second);
  return util::Ok();
}

// An absent tenant passes. AddSensorGroup therefore tests for one before it calls this, while
// UpdateSensorGroup takes absence to mean that the stored tenant stays.
util::Status RefuseSystemTenant(const std::optional<std::string>& tenant) {
  if (tenant && *tenant == kSystemTenant)
    return util::Fail(JoinedError("a sensor group cannot take the system tenant \"ALL\"", domain::ErrBadRequest));
  return util::Ok();
}

// The group's policy must be usable by the group's tenant.
util::Status CheckPolicyTenant(sql::DBAccess& access, const std::string& tenant, int64_t policy_id) {
  // 0 is how the callers write "no policy", so there is no resource whose tenant could conflict.
  if (policy_id == 0) return util::Ok();
  return checkResourceTenantHasConflict(access, tenant, {{"policy", std::to_string(policy_id)}}, {});
}

// `out` is written only when the statement succeeded. A caller that needs the number of changed
// rows passes it, the others leave it null.
util::Status LoggedExec(sql::DBAccess& access, std::string_view statement, const sql::Args& args,
                        sql::ExecResult* out = nullptr) {
  auto r = access.ExecRC(statement, args);
  if (!r) {
    logctl::Errorf("Failed exec statement: %v", r.error());
    return util::Fail(r.error());
  }
  if (out) *out = *r;
  return util::Ok();
}

}  // namespace

// The result is put into the SQL text itself, where a bound parameter cannot stand. Keeping it to
// these fixed names keeps caller text out of the statement; the value compared with it is bound.
std::string_view ColumnName(GroupColumn column) {
  switch (column) {
    case GroupColumn::ID: return "ID";
    case GroupColumn::PolicyID: return "PolicyID";
    case GroupColumn::Name: return "Name";
  }
  return "";
}

// Takes no lock: the SensorDB methods below hold a ReadHold around the call. Without `tenant` the
// groups of every tenant are read, and without `column` the value is ignored.
util::Result<std::vector<domain::SensorGroup>> getSensorGroupsByColumn(sql::DBAccess& access,
                                                                       std::optional<GroupColumn> column,
                                                                       const sql::Value& value,
                                                                       const std::optional<std::string>& tenant,
                                                                       const std::optional<domain::Pagination>& page) {
  std::vector<std::string> conditions;
  sql::Args args;
  if (tenant) {
    // A tenant is shown its own groups, the shared ones and the system's, which is how group 0
    // reaches every listing. The three arguments must be added before the column's value, because
    // the placeholders are bound in order.
    conditions.emplace_back("rt.TenantID in (?,?,?)");
    args.emplace_back(std::string(kSystemTenant));
    args.emplace_back("shared");
    args.emplace_back(*tenant);
  }
  if (column) {
    conditions.push_back(util::Sprintf("g.%s=?", ColumnName(*column)));
    args.push_back(value);
  }
  std::string statement(kGroupSelect);
  // With tenant "acme" and column ID this appends " WHERE rt.TenantID in (?,?,?) AND g.ID=?", and
  // args holds ALL, shared, acme and the ID. With neither, the statement stays without a WHERE.
  for (size_t i = 0; i < conditions.size(); ++i) statement += (i ? " AND " : " WHERE ") + conditions[i];
  auto groups = CollectRows<domain::SensorGroup>(access, statement, args, ScanGroup);
  if (!groups) return util::Fail(groups.error());
  // The tenant also filters the members, so a shared group lists only the sensors that tenant may
  // see.
  domain::SensorCatalogQuery members;
  members.TenantID = tenant;
  members.Pagination = page;
  // The tags of all the groups in one read; the members are paged per group.
  if (auto st = AttachTags(access, *groups); !st) return util::Fail(st.error());
  // One query per group, since the page counts within each group: a limit of 10 means up to 10
  // sensors of every group, not 10 in all. A failure for one group fails the whole call, so no
  // partly filled list is returned.
  for (auto& g : *groups) {
    auto sensors = getSensorsByColumnRC(access, SensorColumn::GroupID, g.ID, members);
    if (!sensors) {
      logctl::Errorf("getSensorGroupsByColumn failed to GetSensorsByGroupID: %v", sensors.error());
      return util::Fail(sensors.error());
    }
    g.Sensors = std::move(*sensors);
  }
  return groups;
}

// Reads groups, tags and members in one step each and joins them in memory by group ID. Unlike
// getSensorGroupsByColumn it applies neither a tenant filter nor a page.
util::Result<std::map<int64_t, std::vector<domain::SensorGroup>>> getSensorGroupsByPolicyIDs(
    sql::DBAccess& access, const std::vector<int64_t>& policy_ids) {
  auto groups = CollectRowsByIDs<domain::SensorGroup>(access, std::string(kGroupSelect) + " WHERE g.PolicyID IN",
                                                       policy_ids, ScanGroup);
  if (!groups) return util::Fail(groups.error());
  if (auto st = AttachTags(access, *groups); !st) return util::Fail(st.error());
  std::vector<int64_t> ids;
  ids.reserve(groups->size());
  for (const auto& g : *groups) ids.push_back(g.ID);
  auto members = getSensorsByGroupIDs(access, ids);
  if (!members) {
    logctl::Errorf("getSensorGroupsByPolicyIDs failed to getSensorsByGroupIDs: %v", members.error());
    return util::Fail(members.error());
  }
  std::map<int64_t, std::vector<domain::SensorGroup>> out;
  // Every requested policy gets an entry first, so one that no group uses maps to an empty list
  // instead of being absent. A policy ID given twice changes nothing, as emplace keeps the first
  // entry.
  for (int64_t id : policy_ids) out.emplace(id, std::vector<domain::SensorGroup>{});
  for (auto& g : *groups) {
    if (auto m = members->find(g.ID); m != members->end()) g.Sensors = std::move(m->second);
    // The key is worked out before push_back moves the group away.
    out[g.PolicyID.value_or(0)].push_back(std::move(g));
  }
  return out;
}

util::Result<std::vector<domain::SensorGroup>> SensorDB::GetSensorGroups(const domain::SensorGroupQuery& query) {
  ReadHold hold(lock_);
  return getSensorGroupsByColumn(*this, std::nullopt, sql::Value(), query.TenantID, query.SensorPagination);
}

// A failed read is the outer error; an unknown ID is a success holding an empty optional. No
// tenant and no page are passed, so a group of any tenant is found, with its members unpaged.
util::Result<std::optional<domain::SensorGroup>> SensorDB::GetSensorGroupByID(int64_t id) {
  ReadHold hold(lock_);
  auto groups = getSensorGroupsByColumn(*this, GroupColumn::ID, id, std::nullopt, std::nullopt);
  if (!groups) return util::Fail(groups.error());
  if (groups->empty()) return std::optional<domain::SensorGroup>();
  return std::optional<domain::SensorGroup>(std::move(groups->front()));
}

// The statement compares with a plain "=", so whether letter case matters is decided by the
// collation of the Name column, not here.
util::Result<std::optional<domain::SensorGroup>> SensorDB::GetSensorGroupByName(const std::string& name) {
  ReadHold hold(lock_);
  auto groups = getSensorGroupsByColumn(*this, GroupColumn::Name, name, std::nullopt, std::nullopt);
  if (!groups) return util::Fail(groups.error());
  if (groups->empty()) return std::optional<domain::SensorGroup>();
  return std::optional<domain::SensorGroup>(std::move(groups->front()));
}

// Writes to the caller's record: an absent policy becomes 0, and ID is -1 until the group is
// committed. Tags in the record are not stored; UpdateSensorGroup does that.
util::Result<int64_t> SensorDB::AddSensorGroup(domain::SensorGroup& group) {
  if (!group.PolicyID) group.PolicyID = 0;
  group.ID = -1;
  if (!group.TenantID) return util::Fail(JoinedError("a new sensor group needs a tenant", domain::ErrBadRequest));
  if (auto st = RefuseSystemTenant(group.TenantID); !st) return util::Fail(st.error());
  int64_t id = -1;
  auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
    // An absent description is stored as empty text and policy 0 as NULL, so "no policy" has one
    // form in the table.
    auto r = tx.ExecRC(
        "INSERT INTO SensorGroup (Name, Description, PolicyID, CreatedBy, UpdatedBy) VALUES (?, IFNULL(?, ''), "
        "NULLIF(?, 0), ?, ?)",
        {group.Name, group.Description, *group.PolicyID, group.CreatedBy, group.UpdatedBy});
    if (!r) return util::Fail(util::Errorf("Failed exec statement: %v", r.error()));
    auto new_id = r->LastInsertId();
    if (!new_id) {
      logctl::Errorf("last insert id is invalid: %v", new_id.error());
      return util::Fail(new_id.error());
    }
    if (auto s = addResourceTenant("sensor_group", std::to_string(*new_id), *group.TenantID, tx); !s)
      return util::Fail(util::Errorf("Failed add resource tenant: %v", s.error()));
    // Checked after both rows are written. A conflict returns before Commit, which leaves neither
    // the group nor its tenant row behind.
    if (auto s = CheckPolicyTenant(tx, *group.TenantID, *group.PolicyID); !s) return s;
    tx.Commit();
    id = *new_id;
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  // Set only once Update has reported success, so a failed commit also leaves -1 in the record.
  group.ID = id;
  return id;
}

// Works on a copy, so neither the new ID nor the zero policy reaches the caller's record.
util::Result<int64_t> SensorDB::AddSensorGroup(const domain::SensorGroup& group) {
  domain::SensorGroup copy = group;
  return AddSensorGroup(copy);
}

namespace {

// Members whose desired state one transaction recomputes: a group of
// thousands in one transaction held the store's write lock for seconds per
// thousand, and every sensor's cycle waited behind it.
constexpr size_t kGroupRecomputeBatch = 100;

}  // namespace

// Absent fields do not all mean the same. Name, description and tenant are kept when absent, but
// an absent policy removes the stored one, and the tags are replaced even by an empty list. A
// caller that changes one field must therefore send the policy and tags it wants to keep.
util::Status SensorDB::UpdateSensorGroup(const domain::SensorGroup& group) {
  if (group.ID == 0) return util::Fail(domain::ErrUnassignedGroupRO);
  if (auto st = RefuseSystemTenant(group.TenantID); !st) return st;
  const int64_t policy = group.PolicyID.value_or(0);
  // The members, read with the change: those after the first batch are
  // recomputed in transactions of their own.
  std::vector<int64_t> rest;
  // The members share their policies' reads within one transaction.
  auto recompute = [&](sql::DBAccess& tx, int64_t sensor_id, PolicySnapshots& shared) {
    // No status is returned from here: a failure is raised and becomes the result of the Update
    // around it, undoing that batch.
    updateSensorDesiredStateByID(tx, sensor_id, group.UpdatedBy, shared);
    tx.Exec("UPDATE Sensor SET TavrinManagesBundleID=?, UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP WHERE ID=?",
            {policy != 0, group.UpdatedBy, sensor_id});
  };
  auto first = Update([&](sql::SmarterTx& tx) -> util::Status {
    sql::ExecResult r;
    if (auto s = LoggedExec(tx,
                            "UPDATE SensorGroup SET UpdatedBy=?, UpdatedAt=CURRENT_TIMESTAMP, Name=IFNULL(?, Name), "
                            "Description=IFNULL(?, Description), PolicyID=NULLIF(?, 0) WHERE ID=?",
                            {group.UpdatedBy, group.Name, group.Description, policy, group.ID}, &r);
        !s)
      return s;
    auto n = r.RowsAffected();
    if (!n) {
      logctl::Errorf("Failed rows affected call: %v", n.error());
      return util::Fail(n.error());
    }
    // SQLite counts a matched row even if its values stay the same, so anything but 1 means there
    // is no such group. The %w keeps sql::ErrNoRows recognisable to callers.
    if (*n != 1) return util::Fail(util::Errorf("Sensor group %d: %w", group.ID, sql::ErrNoRows));
    // Deleted before the new tags are inserted, which is what lets an empty list clear them.
    if (auto s = LoggedExec(tx, "DELETE FROM SensorGroupTags WHERE ParentID=?", {group.ID}); !s) return s;
    std::string tenant;
    if (group.TenantID) {
      tenant = *group.TenantID;
    } else {
      // The committed tenant; the write lock keeps it from changing meanwhile.
      auto stored = getResourceTenantID(*this, "sensor_group", std::to_string(group.ID));
      if (!stored) return util::Fail(stored.error());
      tenant = *stored;
    }
    std::vector<domain::ResourceTypeID> tags;
    if (!group.Tags.empty()) {
      sql::Stmt insert = tx.Prepare(
          "INSERT OR REPLACE INTO SensorGroupTags (ParentID, TagID, CreatedBy, UpdatedBy) VALUES (?, ?, ?, ?)");
      for (const auto& t : group.Tags) {
        if (auto s = insert.Exec({group.ID, t.ID, group.UpdatedBy, group.UpdatedBy}); !s) {
          logctl::Errorf("Failed exec statement: %v", s.error());
          return util::Fail(s.error());
        }
        tags.push_back({"tag", std::to_string(t.ID)});
      }
    }
    // The tenant checks follow the writes they judge; returning here without Commit takes back the
    // group row and the tags.
    if (auto s = checkResourceTenantHasConflict(tx, tenant, tags, {}); !s) return s;
    if (auto s = CheckPolicyTenant(tx, tenant, policy); !s) return s;
    // One statement for all members, including those recomputed in later batches. Removing a
    // policy leaves the direct bundles as they are.
    if (policy != 0)
      if (auto s = LoggedExec(tx, "UPDATE Sensor SET BundleID=NULL WHERE GroupID=?", {group.ID}); !s) return s;
    const auto members = getSensorIdentsByGroupID(tx, group.ID);
    // Every member's tenant is checked before anything is recomputed.
    for (const auto& sensor : members)
      if (group.TenantID && *group.TenantID != sensor.TenantID)
        return util::Fail(JoinedError("this group's tenant id can't changed, due to sensors", domain::ErrConflict));
    PolicySnapshots shared;
    // With 250 members, the first 100 are recomputed here and the other 150 IDs go to `rest`.
    for (size_t i = 0; i < members.size(); ++i) {
      if (i < kGroupRecomputeBatch) {
        recompute(tx, members[i].ID, shared);
      } else {
        rest.push_back(members[i].ID);
      }
    }
    // Reached only if every member already has the new tenant, or the group has no members.
    if (group.TenantID)
      if (auto s = updateResourceTenant("sensor_group", std::to_string(group.ID), *group.TenantID, tx); !s) return s;
    tx.Commit();
    return util::Ok();
  });
  if (!first) return first;
  // The change is committed; the other members follow a batch at a time,
  // the write lock given back between batches so that the writers waiting
  // go before the next one (readers never wait for it). A member that left
  // the group meanwhile is the next change's. A failed batch is reported;
  // the batches before it stay.
  for (size_t at = 0; at < rest.size(); at += kGroupRecomputeBatch) {
    // For 150 remaining members the batches are 0 to 99 and 100 to 149.
    const size_t end = std::min(rest.size(), at + kGroupRecomputeBatch);
    auto st = Update([&](sql::SmarterTx& tx) -> util::Status {
      // Snapshots are made anew for each batch, because policies may be changed by a writer that
      // went in between.
      PolicySnapshots shared;
      for (size_t i = at; i < end; ++i) {
        int64_t gid = -1;
        // Membership is read again under this batch's lock. A sensor without a group reads as 0,
        // which cannot equal group.ID, since 0 was refused at the top.
        auto row = tx.QueryRow("SELECT IFNULL(GroupID, 0) FROM Sensor WHERE ID = ?", {rest[i]}).Scan(gid);
        if (!row || gid != group.ID) continue;
        recompute(tx, rest[i], shared);
      }
      tx.Commit();
      return util::Ok();
    });
    // The range starts at the failed batch and runs to the last member, as the later batches are
    // not tried. Of 250 members, a failure at `at` 0 reports 101 to 250, and one at 100 reports
    // 201 to 250.
    if (!st)
      return util::Fail(util::Errorf("Sensor group %d: members %d to %d of %d not recomputed: %w", group.ID,
                                     kGroupRecomputeBatch + at + 1, kGroupRecomputeBatch + rest.size(),
                                     kGroupRecomputeBatch + rest.size(), st.error()));
  }
  return util::Ok();
}

// Takes no lock itself, so the caller must hold the write lock, as DeleteSensorGroup does.
util::Status SensorDB::deleteSensorGroup(int64_t id) {
  if (id == 0) return util::Fail(domain::ErrUnassignedGroupRO);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // An unknown ID deletes no row and still counts as success. Nothing here looks for members, so
    // refusing a group that has sensors rests on the database's own constraints.
    sql::Stmt del = tx.Prepare("DELETE FROM SensorGroup WHERE ID=?");
    if (auto r = del.Exec({id}); !r) {
      logctl::Errorf("Failed exec statement: %v", r.error());
      return util::Fail(r.error());
    }
    // The tenant row refers to the group by type and text ID, so it is removed by a call of its
    // own, in the same transaction.
    if (auto s = deleteResourceTenant("sensor_group", std::to_string(id), tx); !s) return s;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSensorGroup(int64_t id) {
  // Tested before the lock is taken, so this refusal does not wait behind other writers.
  if (id == 0) return util::Fail(domain::ErrUnassignedGroupRO);
  WriteHold hold(lock_);
  return deleteSensorGroup(id);
}

util::Result<vxjson::JSONObject> SensorDB::GetGroupConfigByID(int64_t id) {
  ReadHold hold(lock_);
  vxjson::JSONObject config = vxjson::JSONObject::New();
  // The lambda has no status to return, so failures are raised and RecoverErrors turns them into
  // the result. That way a failed read is not mistaken for an empty configuration.
  auto st = sql::RecoverErrors([&] {
    std::optional<int64_t> policy;
    if (auto s = QueryRow("SELECT PolicyID FROM SensorGroup WHERE ID = ?", {id}).Scan(policy); !s) {
      logctl::Errorf("SQL: %v", s.error());
      sql::RaiseError(util::Errorf("sensor group %d: %w", id, s.error()));
    }
    // The tenant's value is not used; only a failure to read it matters, and it fails the call.
    if (auto tenant = getResourceTenantID(*this, "sensor_group", std::to_string(id)); !tenant) {
      logctl::Errorf("SQL: %v", tenant.error());
      sql::RaiseError(tenant.error());
    }
    // Without a policy, `config` stays the empty object made above, and that is a success.
    if (policy.value_or(0) != 0)
      config = getJSONParametersByID(*this, *crypter_, ParameterTable::PolicyConfig, *policy);
  });
  if (!st) return util::Fail(st.error());
  return config;
}

}  // namespace tavrin::sensordb
