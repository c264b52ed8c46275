// Zeek package bundles: the records, their owners, the package list of
// each bundle and the sensors' direct bundles.

#include "domain/errors.h"
#include "lib/datastructures/bundle.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

// Keeps bundle records in BroBundle, with each bundle's package names as a JSON array in its
// Packages column and its owner in a separate ResourceTenant row. A name of the form "imported:"
// plus a sensor UID also steers data: creating or updating such a bundle points that sensor's
// BundleID at it, and the owner is then checked against the sensor's tenant before the transaction
// commits. Helpers that take a DBAccess run on whatever connection or transaction the caller has
// and take no hold on lock_ themselves. A lookup that finds no row gives an empty answer, while
// other database failures are returned or raised.
util::Result<std::vector<std::string>> getBundlePackageNames(sql::DBAccess& access, int64_t bundle_id) {
  std::string stored;
  if (auto st = access.QueryRow("SELECT Packages FROM BroBundle WHERE ID=?", {bundle_id}).Scan(stored); !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::vector<std::string>{};
    logctl::Errorf("getBundlePackageNames failed to Scan: %v", st.error());
    return util::Fail(st.error());
  }
  // An empty list is stored as "" as well as "[]".
  if (stored.empty()) return std::vector<std::string>{};
  vxjson::JSONArray list;
  if (auto st = vxjson::Decode(stored, list); !st) return util::Fail(st.error());
  std::vector<std::string> out;
  for (const auto& v : list) {
    // One entry that isn't text fails the whole list: ["a", 1] gives an error, not just "a".
    const std::string* name = v.string_if();
    if (!name) return util::Fail(util::Errorf("bundle %d: package names must be text", bundle_id));
    out.push_back(*name);
  }
  return out;
}

}  // namespace tavrin::sensordb

namespace tavrin::sensordb {

namespace {

constexpr std::string_view kImported = "imported:";
constexpr std::string_view kUploaded = "uploaded:";
constexpr std::string_view kBundleResource = "bundle";

// Missing metadata and an empty package map both come out as "[]". The names are taken from each
// package's Name, not from its map key, and nothing else of the package is stored. A failed encode
// is raised rather than returned.
std::string PackagesText(const std::optional<datastructures::BundleInfo>& metadata) {
  vxjson::JSONArray::Rep names;
  if (metadata)
    for (const auto& [key, pkg] : metadata->Packages) names.emplace_back(pkg.Name);
  auto text = vxjson::Encode(vxjson::JSONArray(std::move(names)), vxjson::EncodeOptions{.trailing_newline = false});
  if (!text) sql::RaiseError(text.error());
  return *std::move(text);
}

// A missing name, which is how a lookup reports an unknown bundle, has no prefix. The match is
// case-sensitive, and a name that is only the prefix counts.
bool HasPrefix(const std::optional<std::string>& name, std::string_view prefix) {
  return name && name->size() >= prefix.size() && name->starts_with(prefix);
}

// A self-assigned bundle becomes its sensor's direct bundle; the UID of the
// sensor changed, if any.
util::Result<std::optional<std::string>> UpdateSensorDirectBundleIfNeeded(sql::DBAccess& access,
                                                                          const domain::Bundle& bundle) {
  if (!bundle.Name.starts_with(kImported)) {
    logctl::Debugf("Bundle ID %v is not self assigned: %v", bundle.ID, bundle.Name);
    return std::optional<std::string>{};
  }
  // "imported:s-1" leaves "s-1"; a bare "imported:" leaves nothing and so links no sensor.
  const std::string uid = bundle.Name.substr(kImported.size());
  if (uid.empty()) return std::optional<std::string>{};
  auto r = access.ExecRC("UPDATE Sensor SET BundleID = ? WHERE UID = ?", {bundle.ID, uid});
  if (!r) return util::Fail(r.error());
  auto n = r->RowsAffected();
  if (!n) return util::Fail(n.error());
  // No sensor has this UID. That isn't an error: the bundle is kept, and the empty result tells
  // the caller there is no sensor whose tenant must be checked.
  if (*n == 0) return std::optional<std::string>{};
  return std::optional<std::string>(uid);
}

struct BundleRow {
  domain::Bundle bundle;
  std::string packages;
};

}  // namespace

// Clears the direct bundle of every sensor in the group, whichever bundle each one names. It
// neither opens nor commits a transaction, and a failure is raised after logging, so it can't go
// unnoticed by a caller that expects a return value.
void resetDirectBundle(sql::DBAccess& access, int64_t group_id) {
  sql::Stmt stmt = access.Prepare("UPDATE Sensor SET BundleID=NULL WHERE GroupID=?");
  if (auto r = stmt.Exec({group_id}); !r) {
    logctl::Errorf("Failed exec statement: %v", r.error());
    sql::RaiseError(r.error());
  }
}

// A "shared" owner passes before the sensor's tenant is even looked up; otherwise the two tenants
// must be equal. Callers run this after the sensor has already been pointed at the bundle, so they
// must return without committing when it fails.
util::Status SensorDB::SensorMayTake(const std::string& uid, const std::string& owner) {
  if (owner == "shared") return util::Ok();
  auto tenant = getSensorTenantID(uid);
  if (!tenant) return util::Fail(tenant.error());
  if (*tenant != owner)
    return util::Fail(
        JoinedError(util::Sprintf("bundle's tenantID %s isn't allowed for sensor", owner), domain::ErrConflict));
  return util::Ok();
}

util::Status SensorDB::CreateBundle(domain::Bundle& bundle) {
  WriteHold hold(lock_);
  return createBundle(bundle);
}

// Expects the caller to hold lock_ for writing. CreateBundle takes the hold just for this call,
// while CopyBundle already has it from reading the source.
util::Status SensorDB::createBundle(domain::Bundle& bundle) {
  if (!bundle.TenantID) return util::Fail(util::Error("tenant id is required"));
  // Work goes on in a copy, so a failed create leaves the caller's bundle as it was; the ID and
  // times are handed back only once the transaction has succeeded.
  domain::Bundle made = bundle;
  auto st = sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    auto r = tx.ExecRC(
        "INSERT INTO BroBundle (Name, Description, Filename, Packages, CreatedBy, UpdatedBy) VALUES(?, ?, ?, ?, ?, ?)",
        {made.Name, made.Description, made.Filename, PackagesText(made.Metadata), made.CreatedBy, made.UpdatedBy});
    if (!r) return util::Fail(NameTakenError(r.error(), made.Name));
    if (auto id = r->LastInsertId(); id) {
      made.ID = *id;
    } else {
      logctl::Warnf("error getting last id: %v", id.error());
    }
    // The insert gives no times, so the values the database filled in are read back for the
    // caller.
    if (auto st = tx.QueryRow("SELECT CreatedAt, UpdatedAt from BroBundle where ID = ?", {made.ID})
                      .Scan(made.CreatedAt, made.UpdatedAt);
        !st)
      return util::Fail(util::Errorf("unable to get created/updated for bro bundle %q (%d)", made.Name, made.ID));
    // Needs the new row's ID, so it can't come before the insert. If the tenant check after it
    // fails, leaving without Commit drops both the bundle row and the sensor's link.
    auto sensor = UpdateSensorDirectBundleIfNeeded(tx, made);
    if (!sensor) return util::Fail(sensor.error());
    if (*sensor)
      if (auto st = SensorMayTake(**sensor, *made.TenantID); !st) return st;
    // The owner row is keyed by type and by the ID as text, for example 'bundle' and '7'.
    // CopyBundle and GetBundles join on it, so a bundle without this row would not be found by
    // either.
    if (auto st = addResourceTenant(std::string(kBundleResource), std::to_string(made.ID), *made.TenantID, tx); !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
  if (!st) return st;
  bundle.ID = made.ID;
  bundle.CreatedAt = made.CreatedAt;
  bundle.UpdatedAt = made.UpdatedAt;
  return util::Ok();
}

// Source read and insert happen under one write hold, so the source can't change between them. The
// copy keeps the description and Filename, which means both records name the same archive; its
// name, owner and authors come from the parameters. It then goes through createBundle and meets
// the same rules as a new bundle, including a taken name and the "imported:" link.
util::Result<domain::BundleCopy> SensorDB::CopyBundle(const domain::CopyParams& params) {
  WriteHold hold(lock_);
  std::string packages;
  domain::Bundle copy;
  auto st = QueryRow(
                "SELECT b.ID, b.Name, rt.TenantID, b.Description, b.Filename, b.Packages, b.CreatedAt, b.UpdatedAt, "
                "b.CreatedBy, b.UpdatedBy FROM BroBundle b JOIN ResourceTenant rt ON rt.ResourceType = 'bundle' AND "
                "rt.ResourceID = CAST(b.ID AS TEXT) WHERE b.ID = ?",
                {params.PrimaryKey})
                .Scan(copy.ID, copy.Name, copy.TenantID, copy.Description, copy.Filename, packages, copy.CreatedAt,
                      copy.UpdatedAt, copy.CreatedBy, copy.UpdatedBy);
  if (!st) {
    // The join also needs an owner row, so a bundle that has none is reported as not found too.
    if (st.error().Is(sql::ErrNoRows))
      return util::Fail(util::Errorf("bundle %d: %w", params.PrimaryKey, domain::ErrNotFound));
    return util::Fail(st.error());
  }
  // A stored "" is a bundle without packages, as "[]" is.
  auto names = getBundlePackageNames(*this, params.PrimaryKey);
  if (!names) return util::Fail(names.error());
  copy.Metadata.emplace();
  // Entries are keyed by name, so a name stored twice is written once in the copy. Only Name is
  // filled in, as that is all PackagesText reads.
  for (const auto& name : *names) copy.Metadata->Packages[name].Name = name;
  copy.Name = params.NewName;
  copy.TenantID = params.TenantID;
  copy.CreatedBy = copy.UpdatedBy = params.User;
  // Until this succeeds, copy still holds the source's ID and times; createBundle replaces them
  // with those of the new row.
  if (auto made = createBundle(copy); !made) return util::Fail(made.error());
  return domain::BundleCopy{copy.ID, copy.CreatedAt};
}

// Name and Description are overwritten even when empty, but an empty Filename becomes NULL through
// NULLIF and COALESCE then keeps the stored one. Absent Metadata picks the statement that leaves
// Packages alone, whereas present but empty Metadata writes "[]".
util::Status SensorDB::UpdateBundle(const domain::Bundle& bundle) {
  return Update([&](sql::SmarterTx& tx) -> util::Status {
    auto r =
        bundle.Metadata
            ? tx.ExecRC("UPDATE BroBundle SET Name = ?, Description = ?, Packages = ?, UpdatedBy = ?, "
                        "Filename = COALESCE(NULLIF(?, ''), Filename) WHERE ID = ?",
                        {bundle.Name, bundle.Description, PackagesText(bundle.Metadata), bundle.UpdatedBy,
                         bundle.Filename, bundle.ID})
            : tx.ExecRC("UPDATE BroBundle SET Name = ?, Description = ?, UpdatedBy = ?, "
                        "Filename = COALESCE(NULLIF(?, ''), Filename) WHERE ID = ?",
                        {bundle.Name, bundle.Description, bundle.UpdatedBy, bundle.Filename, bundle.ID});
    if (!r) return util::Fail(NameTakenError(r.error(), bundle.Name));
    auto sensor = UpdateSensorDirectBundleIfNeeded(tx, bundle);
    if (!sensor) return util::Fail(sensor.error());
    // The sensor may take the bundle only as on creation: the owner (the
    // given tenant, else the stored one) is its own or "shared".
    if (*sensor) {
      std::string owner;
      if (bundle.TenantID) {
        owner = *bundle.TenantID;
      } else {
        auto stored = getResourceTenantID(tx, std::string(kBundleResource), std::to_string(bundle.ID));
        if (!stored) return util::Fail(stored.error());
        owner = *stored;
      }
      if (auto st = SensorMayTake(**sensor, owner); !st) return st;
    }
    // Runs before Commit, so a refused change of owner also discards the new name, the packages
    // and any sensor link made above.
    if (auto st = promoteResourceToShared(tx, std::string(kBundleResource), std::to_string(bundle.ID), bundle.TenantID);
        !st)
      return st;
    tx.Commit();
    return util::Ok();
  });
}

util::Status SensorDB::DeleteBundle(int64_t id) {
  WriteHold hold(lock_);
  return deleteBundle(id);
}

// Expects the caller to hold lock_ for writing. A policy, or a sensor outside any policy group,
// that still names the bundle makes the delete fail, and the sensors cleared in the first step
// then keep their bundle because nothing is committed.
util::Status SensorDB::deleteBundle(int64_t id) {
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // Only the sensors in a policy group that name this bundle lose it; a
    // sensor naming another bundle keeps its own.
    tx.Exec(
        "UPDATE Sensor SET BundleID = NULL WHERE BundleID = ? AND EXISTS (SELECT 1 FROM SensorGroup g JOIN Policy p "
        "ON p.ID = g.PolicyID WHERE g.ID = Sensor.GroupID)",
        {id});
    tx.Exec("DELETE FROM BroBundle where ID = ?", {id});
    if (auto st = deleteResourceTenant(std::string(kBundleResource), std::to_string(id), tx); !st) return st;
    tx.Commit();
    return util::Ok();
  });
}

// With a tenant given, lists that tenant's bundles and the "shared" ones; without one, lists the
// bundles of all owners. Package lists aren't read, so Metadata stays unset in the results.
util::Result<std::vector<domain::Bundle>> SensorDB::GetBundles(const domain::TenantFilter& tenant) {
  std::string query =
      "SELECT b.ID, b.Name, b.Description, rt.TenantID, b.Filename, b.CreatedAt, b.UpdatedAt, b.CreatedBy, "
      "b.UpdatedBy FROM BroBundle b JOIN ResourceTenant rt ON rt.ResourceType = 'bundle' AND rt.ResourceID = "
      "CAST(b.ID AS TEXT)";
  sql::Args args;
  if (tenant) {
    query += " WHERE rt.TenantID IN (?, 'shared')";
    args.emplace_back(*tenant);
  }
  ReadHold hold(lock_);
  return CollectRows<domain::Bundle>(*this, query, args, [](sql::SQLQueryResult& r, domain::Bundle& b) {
    return r.Scan(b.ID, b.Name, b.Description, b.TenantID, b.Filename, b.CreatedAt, b.UpdatedAt, b.CreatedBy,
                  b.UpdatedBy);
  });
}

// Takes no hold, so it can be used inside a transaction or by a caller that already has one. An
// empty result means only that no such row exists; other failures are raised.
std::optional<std::string> SensorDB::getBundleName(sql::DBAccess& access, int64_t id) {
  std::string name;
  if (auto st = access.QueryRow("SELECT Name FROM BroBundle WHERE ID=?", {id}).Scan(name); !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::nullopt;
    logctl::Errorf("getBundleName failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
  return name;
}

std::optional<std::string> SensorDB::GetBundleName(int64_t id) {
  ReadHold hold(lock_);
  return getBundleName(*this, id);
}

util::Result<std::vector<std::string>> SensorDB::GetBundlePackageNames(int64_t id) {
  ReadHold hold(lock_);
  return getBundlePackageNames(*this, id);
}

// Looks at policies only. A false answer doesn't promise that DeleteBundle will succeed, since a
// sensor outside a policy group can also stand in its way.
bool SensorDB::BundleHasPolicyReference(int64_t id) {
  ReadHold hold(lock_);
  int64_t policy = 0;
  if (auto st = QueryRow("SELECT ID FROM Policy WHERE Bundle=? LIMIT 1", {id}).Scan(policy); !st) {
    if (st.error().Is(sql::ErrNoRows)) return false;
    logctl::Errorf("BundleHasPolicyReference failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
  return true;
}

bool SensorDB::isSelfAssignedBundleID(sql::DBAccess& access, int64_t id) {
  return HasPrefix(getBundleName(access, id), kImported);
}

bool SensorDB::IsSelfAssignedBundleID(int64_t id) { return HasPrefix(GetBundleName(id), kImported); }

// For UID "s-1", both "imported:s-2" and a bare "imported:" are some other sensor's, while
// "imported:s-1", "ops" and an unknown ID are not. The prefix test comes first because it also
// ensures that name has a value to compare.
bool SensorDB::IsSomeOtherSelfAssignedBundleID(const std::string& uid, int64_t id) {
  const auto name = GetBundleName(id);
  return HasPrefix(name, kImported) && *name != std::string(kImported) + uid;
}

bool SensorDB::IsUploadedBundleID(int64_t id) { return HasPrefix(GetBundleName(id), kUploaded); }

util::Status SensorDB::setBundleTavrinControlled(int64_t sensor_id, bool on) {
  // Set at every change of a sensor's invocation, nearly always to what is
  // stored: seen under a read hold, that takes no write hold. A failed read
  // is left to the write, whose failure is the one to report.
  bool same = false;
  if (auto st = ViewOnPool([&] {
        // Optional, so a stored NULL equals neither true nor false and is always followed by a
        // write.
        std::optional<bool> stored;
        if (QueryRow("SELECT TavrinManagesBundleID FROM Sensor WHERE ID=?", {sensor_id}).Scan(stored))
          same = stored == on;
      });
      st && same)
    return util::Ok();
  // The flag may change between the read and this hold, but the update sets a fixed value rather
  // than flipping the stored one, so the result is still what was asked for.
  WriteHold hold(lock_);
  return sql::RecoverErrors([&] { Exec("UPDATE Sensor SET TavrinManagesBundleID=? WHERE ID=?", {on, sensor_id}); });
}

util::Status SensorDB::SetBundleIsExplicitlyTavrinControlled(int64_t sensor_id) {
  return setBundleTavrinControlled(sensor_id, true);
}

util::Status SensorDB::ClearBundleIsExplicitlyTavrinControlled(int64_t sensor_id) {
  return setBundleTavrinControlled(sensor_id, false);
}

// Finds the sensor by UID, whereas the two setters take its numeric ID. An unknown UID reads as
// not controlled.
bool SensorDB::IsBundleExplicitlyTavrinControlled(const std::string& uid) {
  ReadHold hold(lock_);
  bool on = false;
  if (auto st = QueryRow("SELECT TavrinManagesBundleID FROM Sensor WHERE UID=?", {uid}).Scan(on); !st) {
    if (st.error().Is(sql::ErrNoRows)) return false;
    logctl::Errorf("IsBundleExplicitlyTavrinControlled failed to Scan: %v", st.error());
    sql::RaiseError(st.error());
  }
  return on;
}

}  // namespace tavrin::sensordb
