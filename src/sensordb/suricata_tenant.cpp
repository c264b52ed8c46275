// VLAN tenants: each binds VLANs of one sensor policy to one Suricata
// policy, and the tenant bag a sensor receives when its policy runs per-VLAN
// rule sets.

#include <map>

#include "domain/errors.h"
#include "domain/tenant.h"
#include "lib/logctl/logger.h"
#include "lib/util/base64.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "sensordb/suricata_internal.h"

namespace tavrin::sensordb {

namespace {

using suricata_detail::JoinIDs;

// The column order must match the argument order in ScanTenant. Callers append their own WHERE
// clause, so the text ends after the table name.
constexpr std::string_view kTenantColumns =
    "SELECT ID, VLAN, Name, Description, PolicyID, SuricataPolicyID, CreatedAt, UpdatedAt, CreatedBy, UpdatedBy "
    "FROM SuricataTenants";

// Serves both the single-row and the list query. Description may be NULL in the table and becomes
// an empty string, so later code need not tell the two apart.
util::Status ScanTenant(sql::SQLQueryResult& r, domain::SuricataTenant& t) {
  std::optional<std::string> description;
  util::TimePoint updated{};
  if (auto st = r.Scan(t.ID, t.VLAN.text, t.Name, description, t.PolicyID, t.SuricataPolicyID, t.CreatedAt, updated,
                       t.CreatedBy, t.UpdatedBy);
      !st)
    return st;
  t.Description = description.value_or("");
  t.UpdatedAt = updated;
  return util::Ok();
}

// A tenant binds a Suricata policy to a sensor policy: the Suricata policy
// must be usable by the sensor policy's owner (its own or "shared").
util::Status CheckTenantOwner(sql::DBAccess& access, const domain::SuricataTenant& t) {
  // The check starts from the sensor policy's owner, not from the tenant row, which has no owner
  // column of its own.
  auto owner = getResourceTenantID(access, "policy", std::to_string(t.PolicyID));
  if (!owner) {
    // Without a recorded owner there is nothing to compare against, so the binding is accepted.
    // Other lookup errors stop the write.
    if (owner.error().Is(domain::ErrNotFound)) return util::Ok();
    return util::Fail(owner.error());
  }
  // For a sensor policy of t1, a Suricata policy of t1 or "shared" passes, while one of t2 gives
  // ErrConflict.
  return checkResourceTenantHasConflict(access, *owner, {{"suricata_policy", std::to_string(t.SuricataPolicyID)}}, {});
}

}  // namespace

// Takes no lock and reads through the handle it is given. The public method of nearly the same
// name takes the ReadHold and then calls this one.
util::Result<std::vector<domain::SuricataTenant>> SensorDB::getSuricataTenantsByPolicyID(sql::DBAccess& access,
                                                                                         int64_t policy_id) {
  auto rows = access.QueryRC(util::Sprintf("%s WHERE PolicyID = ?", kTenantColumns), {policy_id});
  if (!rows) return util::Fail(util::Errorf("get suricata tenant by policy ID %d => %w", policy_id, rows.error()));
  std::vector<domain::SuricataTenant> out;
  while (rows->Next()) {
    domain::SuricataTenant t;
    if (auto st = ScanTenant(*rows, t); !st)
      return util::Fail(util::Errorf("get suricata tenant scan for policy %d => %w", policy_id, st.error()));
    out.push_back(std::move(t));
  }
  // Next() also returns false when reading breaks off, so without this check a shortened list
  // would pass for a complete one.
  if (auto st = rows->Err(); !st)
    return util::Fail(util::Errorf("get suricata tenant scan for policy %d => %w", policy_id, st.error()));
  return out;
}

namespace {

// Fills the references the loaders ask for, each distinct policy read once
// per call. `context` names the read in the messages ("tenant %d", "policy
// %d").
template <class LoadPolicy, class LoadSuricata>
util::Status Hydrate(std::vector<domain::SuricataTenant>& tenants, const std::vector<domain::Loader>& loaders,
                     const std::string& context, LoadPolicy load_policy, LoadSuricata load_suricata) {
  // A loader that matches neither branch is skipped without an error, and an empty list leaves
  // both references unset.
  for (domain::Loader l : loaders) {
    if (l == domain::LoadSensorPolicy) {
      // Caches by policy ID: three tenants of one sensor policy cause one load. The map lives for
      // this call only, so no stale policy survives into the next.
      std::map<int64_t, domain::Policy> loaded;
      for (auto& t : tenants) {
        auto it = loaded.find(t.PolicyID);
        if (it == loaded.end()) {
          // One policy that cannot be loaded fails the whole call, and the message names the first
          // tenant that needed it.
          auto p = load_policy(t.PolicyID);
          if (!p)
            return util::Fail(util::Errorf(
                "hydrating sensor policies for %s => %w", context,
                util::Errorf("suricata tenant hydrate getPolicyByID tenant %d - policy %d => %w", t.ID, t.PolicyID,
                             p.error())));
          it = loaded.emplace(t.PolicyID, std::move(*p)).first;
        }
        // The cached entry is not moved from, because later tenants with the same policy ID still
        // need it.
        t.SensorPolicy = it->second;
      }
    } else if (l == domain::LoadSuricataPolicy) {
      // A map of its own is needed, as a sensor policy and a Suricata policy can carry the same
      // number.
      std::map<int64_t, domain::SuricataPolicy> loaded;
      for (auto& t : tenants) {
        auto it = loaded.find(t.SuricataPolicyID);
        if (it == loaded.end()) {
          auto p = load_suricata(t.SuricataPolicyID);
          if (!p)
            return util::Fail(util::Errorf(
                "hydrating suricata policies for %s => %w", context,
                util::Errorf("suricata tenant hydrate getSuricataPolicy tenant %d - suricata policy %d => %w", t.ID,
                             t.SuricataPolicyID, p.error())));
          it = loaded.emplace(t.SuricataPolicyID, std::move(*p)).first;
        }
        t.SuricataPolicy = it->second;
      }
    }
  }
  return util::Ok();
}

}  // namespace

util::Result<domain::SuricataTenant> SensorDB::GetSuricataTenant(int64_t id,
                                                                 const std::vector<domain::Loader>& loaders) {
  // Held until the return, so no holder of the write lock can change a policy between reading the
  // tenant and filling its references.
  ReadHold hold(lock_);
  // A vector of one lets the single read share Hydrate with the list read.
  std::vector<domain::SuricataTenant> one(1);
  sql::Row row = QueryRow(util::Sprintf("%s WHERE ID = ?", kTenantColumns), {id});
  // For an unknown ID the scan fails with sql::ErrNoRows; wrapping it with %w lets callers still
  // test for it.
  if (auto st = ScanTenant(row, one[0]); !st)
    return util::Fail(util::Errorf("querying suricata tenant %d => %w", id, st.error()));
  if (auto st = Hydrate(
          one, loaders, util::Sprintf("tenant %d", id), [&](int64_t p) { return getPolicyByID(p); },
          [&](int64_t p) { return getSuricataPolicy(p); });
      !st)
    return util::Fail(st.error());
  // A vector element is not moved on return by itself, so without std::move the tenant and its
  // loaded policies would be copied.
  return std::move(one[0]);
}

util::Result<std::vector<domain::SuricataTenant>> SensorDB::GetSuricataTenantsByPolicyID(
    int64_t policy_id, const std::vector<domain::Loader>& loaders) {
  ReadHold hold(lock_);
  // A policy without tenants gives an empty list, not an error, and hydration then loads nothing.
  auto tenants = getSuricataTenantsByPolicyID(*this, policy_id);
  if (!tenants) return tenants;
  if (auto st = Hydrate(
          *tenants, loaders, util::Sprintf("policy %d", policy_id), [&](int64_t p) { return getPolicyByID(p); },
          [&](int64_t p) { return getSuricataPolicy(p); });
      !st)
    return util::Fail(st.error());
  return tenants;
}

util::Status SensorDB::AddSuricataTenant(domain::SuricataTenant& tenant) {
  WriteHold hold(lock_);
  // Kept outside the transaction so that the caller's tenant receives its ID only after the
  // commit. On failure the tenant is left as it was.
  int64_t id = 0;
  auto st = runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // Collects validation, owner check and insert in one step so that their errors share a prefix
    // with the tenant's name, as in "adding suricata tenant v => insert vlan validation failed".
    // Commit errors stay outside it.
    const auto add = [&]() -> util::Status {
      if (auto st = tenant.Validate(); !st) return util::Fail(util::Errorf("insert vlan validation failed %w", st.error()));
      if (auto st = CheckTenantOwner(tx, tenant); !st) return st;
      // CreatedBy fills both user columns; the caller's UpdatedBy is not used here. A new tenant
      // with the VLAN list and policies of an existing one takes its place under a new ID, so an
      // ID kept from before can stop working.
      auto r = tx.ExecRC(
          "INSERT INTO SuricataTenants (VLAN, Name, Description, PolicyID, SuricataPolicyID, CreatedBy, UpdatedBy) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {tenant.VLAN.text, tenant.Name, tenant.Description, tenant.PolicyID, tenant.SuricataPolicyID,
           tenant.CreatedBy, tenant.CreatedBy});
      if (!r) return util::Fail(util::Errorf("inserting suricata tenant failed %w", r.error()));
      auto last = r->LastInsertId();
      if (!last) return util::Fail(util::Errorf("inserting suricata tenant unable to get last inserted id %w", last.error()));
      id = *last;
      return util::Ok();
    };
    if (auto st = add(); !st) return util::Fail(util::Errorf("adding suricata tenant %s => %w", tenant.Name, st.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
  if (st) tenant.ID = id;
  return st;
}

// Overwrites the whole row except CreatedBy, so the caller must pass a complete tenant and not
// just the changed fields. An ID without a row is no error, as the number of changed rows is not
// looked at.
util::Status SensorDB::UpdateSuricataTenant(const domain::SuricataTenant& tenant) {
  WriteHold hold(lock_);
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    if (auto st = tenant.Validate(); !st) return util::Fail(util::Errorf("update vlan validation failed %w", st.error()));
    // Checked again on update because either policy ID may have changed since the insert.
    if (auto st = CheckTenantOwner(tx, tenant); !st) return st;
    if (auto r = tx.ExecRC(
            "UPDATE SuricataTenants SET VLAN=?, Name=?, Description=?, PolicyID=?, SuricataPolicyID=?, UpdatedBy=? "
            "WHERE ID=?",
            {tenant.VLAN.text, tenant.Name, tenant.Description, tenant.PolicyID, tenant.SuricataPolicyID,
             tenant.UpdatedBy, tenant.ID});
        !r)
      return util::Fail(util::Errorf("updating suricata tenant %d failed %w", tenant.ID, r.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSuricataTenant(int64_t id) {
  WriteHold hold(lock_);
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // Deleting an ID that has no row succeeds as well.
    if (auto r = tx.ExecRC("DELETE FROM SuricataTenants WHERE ID = ?", {id}); !r)
      return util::Fail(util::Errorf("deleting suricata tenant %d: %w", id, r.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
}

util::Status SensorDB::DeleteSuricataTenants(const domain::IDList& ids) {
  // Returns before taking the lock, and no statement with an empty IN list is built.
  if (ids.empty()) return util::Ok();
  WriteHold hold(lock_);
  return runInTx("creating transaction", [&](sql::SmarterTx& tx) -> util::Status {
    // The IDs are written into the statement because their number varies. One statement removes
    // them together, and IDs without a row are passed over.
    if (auto r = tx.ExecRC(util::Sprintf("DELETE FROM SuricataTenants WHERE ID in (%s)", JoinIDs(ids))); !r)
      return util::Fail(util::Errorf("deleting suricata tenants %v: %w", ids, r.error()));
    if (auto c = tx.CommitRC(); !c) return util::Fail(util::Errorf("committing transaction: %w", c.error()));
    return util::Ok();
  });
}

namespace {

// One entry of the bag; the files are read through `read_file`.
template <class ReadFile>
util::Result<domain::Tenant> ToTenant(const domain::SuricataTenant& t, ReadFile read_file) {
  // Both references must have been filled by the loaders before the tenant gets here. The checks
  // run in a fixed order, so the first missing part decides the message.
  if (!t.SuricataPolicy) return util::Fail(util::Error("nil SuricataPolicy"));
  const domain::SuricataPolicy& sp = *t.SuricataPolicy;
  if (!sp.RulesFileID) return util::Fail(util::Error("nil Suricata rules file ID"));
  if (!t.SensorPolicy) return util::Fail(util::Error("nil SensorPolicy"));
  // The tenant comes from the caller and need not have been read from the table, so it is
  // validated again.
  if (auto st = t.Validate(); !st) return util::Fail(st.error());
  domain::Tenant out;
  out.ID = t.ID;
  if (auto st = out.Vlan.UnmarshalJSON(t.VLAN.text); !st)
    return util::Fail(util::Errorf("unmarshaling vlan tags: %w", st.error()));
  std::string home = sp.HomeNet;
  if (home.empty()) home = t.SensorPolicy->Configuration.AsString("bro.site.local_nets");
  if (home.empty()) home = domain::String(domain::PrivateCIDRBlocks());
  // Set before the settings are parsed; a home network inside the settings does not replace it.
  out.VarList.AddressGroups.HomeNet = home;
  // Empty text is not valid JSON, so a policy without settings is parsed as an empty object.
  if (auto st = out.VarList.UnmarshalJSON(sp.Settings.empty() ? "{}" : sp.Settings.text); !st)
    return util::Fail(util::Errorf("unmarshaling variable list: %w", st.error()));
  // Only the name of the rule file goes into the entry, for example "tenant-7.rules" for tenant 7.
  // The three files below travel as content.
  out.RuleFile = t.RulesFileName();
  // Pairs each optional file ID with the field that receives its content, so another such file
  // needs only one more row.
  const std::pair<const std::optional<int64_t>*, std::string*> files[] = {
      {&sp.ClassificationFileID, &out.Classification},
      {&sp.ReferenceFileID, &out.Reference},
      {&sp.ThresholdFileID, &out.Threshold},
  };
  for (const auto& [id, into] : files) {
    // An unset ID leaves the field empty, but an ID whose file cannot be read fails the tenant.
    if (!*id) continue;
    auto content = read_file(**id);
    if (!content) return util::Fail(util::Errorf("reading contents: %w", content.error()));
    *into = util::Base64Encode(*content);
  }
  return out;
}

}  // namespace

// Expects tenants loaded with both references. One failing tenant discards the whole bag, so a
// caller never gets a partial one.
util::Result<domain::TenantBag> SensorDB::ToTenantBag(const std::vector<domain::SuricataTenant>& tenants) {
  // One hold covers the file reads of all tenants in the bag.
  ReadHold hold(lock_);
  domain::TenantBag bag;
  for (const auto& t : tenants) {
    auto entry = ToTenant(t, [&](int64_t file_id) { return readFileContent(*this, file_id); });
    if (!entry) return util::Fail(entry.error());
    bag.Tenants.push_back(std::move(*entry));
  }
  // Fixes the generator ID (and caches the text it is the hash of).
  if (auto text = bag.MarshalJSON(); !text) return util::Fail(text.error());
  return bag;
}

}  // namespace tavrin::sensordb
