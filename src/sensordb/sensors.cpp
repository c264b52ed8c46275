// Sensor records and the readers of sensor lists and identities. One query
// builder serves every record reader; a page of records takes one query for
// the rows and, per batch of sensors, one for their tags and one for their
// deployed files.

#include <algorithm>

#include "domain/errors.h"
#include "domain/filestores.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The column order is the contract with ScanSensor, so a column added here must be added there at
// the same place. The inner joins drop a sensor that has no group row or no tenant row. The policy
// is a left join, so a sensor whose group has no policy stays, with NULLs. The text ends inside a
// join condition, so callers can append " WHERE" directly.
constexpr std::string_view kSensorSelect =
    "SELECT s.ID, s.UID, rt.TenantID, s.Name, s.LastPingAt, s.Information, s.Capabilities, s.HasZorpaPCAP, "
    "s.HasSuricata, s.HasYara, s.HasAssetClassification, s.GroupID, s.TetheringToken, s.TetheredAPIVersion, "
    "s.UpdatesViaTavrin, s.UpdatesAuto, s.ScheduleUpdate, s.ImageUpdateStatus, s.ImageUpdateVersion, "
    "s.ImageUpdateTrigger, s.CreatedAt, s.UpdatedAt, s.CreatedBy, s.UpdatedBy, s.BundleID, g.Name, g.PolicyID, "
    "p.Name FROM Sensor AS s INNER JOIN SensorGroup AS g ON g.ID = s.GroupID LEFT JOIN Policy AS p ON g.PolicyID = "
    "p.ID JOIN ResourceTenant AS rt ON rt.ResourceType = 'sensor' AND rt.ResourceID = CAST(s.ID AS TEXT)";

// Sensors whose tags and files one statement reads.
constexpr size_t kBatch = 500;

// Reads one row of kSensorSelect. Columns that may be NULL or need converting go into locals first
// and are copied over once the scan has succeeded.
util::Status ScanSensor(sql::SQLQueryResult& r, domain::SensorCatalogItem& s) {
  std::string tenant, information;
  std::optional<std::string> capabilities;
  int64_t status = 0;
  // A feature flag is set by any value other than 0.
  std::optional<int64_t> zpcap, suricata, yara, asset;
  if (auto st = r.Scan(s.ID, s.UID, tenant, s.Name, s.LastPingAt, information, capabilities, zpcap, suricata, yara,
                       asset, s.GroupID, s.TetheringToken, s.TetheredAPIVersion, s.UpdatesViaTavrin, s.UpdatesAuto,
                       s.ScheduleUpdate, status, s.ImageUpdateVersion, s.ImageUpdateTrigger, s.CreatedAt, s.UpdatedAt,
                       s.CreatedBy, s.UpdatedBy, s.BundleID, s.GroupName, s.PolicyID, s.PolicyName);
      !st)
    return st;
  s.TenantID = tenant;
  s.HasZPCAP = zpcap.value_or(0) != 0;
  s.HasSuricata = suricata.value_or(0) != 0;
  s.HasYara = yara.value_or(0) != 0;
  s.HasAssetClassification = asset.value_or(0) != 0;
  // The number is cast as it is, so stored statuses rely on the enum's values staying the same.
  s.ImageUpdateStatus = static_cast<domain::UpdateStatus>(status);
  // NULL capabilities leave the field at its default, while text that does not decode fails the
  // whole row.
  if (capabilities)
    if (auto st = vxjson::Decode(*capabilities, s.Capabilities); !st) return st;
  // Starts from a fresh object, so the decoder has one to fill.
  s.Information = vxjson::JSONObject::New();
  if (auto st = vxjson::Decode(information, s.Information); !st) return st;
  return util::Ok();
}

// Marks(3) gives "?,?,?" and Marks(0) gives an empty string.
std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The tags and deployed files of the records, read a batch at a time.
util::Status FillTagsAndFiles(sql::DBAccess& access, std::vector<domain::SensorCatalogItem>& sensors) {
  // The pointers refer to elements of the caller's vector, so it must not grow or be reordered
  // until the function is done.
  std::map<int64_t, domain::SensorCatalogItem*> by_id;
  for (auto& s : sensors) by_id[s.ID] = &s;
  // Properties with a fixed name get an empty record even when nothing is deployed, so readers
  // find the key on each sensor. Names ending in * stand for any number of files and appear only
  // when a file exists.
  for (auto& s : sensors)
    for (const auto& store : domain::StoreInfoList())
      if (!store.PropName.ends_with('*')) s.FileInfo.emplace(store.PropName, domain::SensorFileInfo{});

  // Two statements per batch: 1200 sensors are read as 500, 500 and 200, which makes six
  // statements whatever the number of tags and files. An empty list runs none.
  for (size_t begin = 0; begin < sensors.size(); begin += kBatch) {
    const size_t n = std::min(kBatch, sensors.size() - begin);
    sql::Args ids;
    for (size_t i = 0; i < n; ++i) ids.emplace_back(sensors[begin + i].ID);

    auto tags = access.QueryRC(
        "SELECT link.ParentID, t.ID, t.Name, rt.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt, "
        "t.CreatedBy, t.UpdatedBy FROM SensorTags AS link JOIN Tag AS t ON t.ID = link.TagID JOIN ResourceTenant AS rt "
        "ON rt.ResourceType = 'tag' AND rt.ResourceID = CAST(t.ID AS TEXT) WHERE link.ParentID IN (" +
            Marks(n) + ")",
        ids);
    if (!tags) return util::Fail(tags.error());
    while (tags->Next()) {
      int64_t parent = 0;
      domain::Tag t;
      if (auto st = tags->Scan(parent, t.ID, t.Name, t.TenantID, t.Description, t.ColorCode, t.CreatedAt, t.UpdatedAt,
                               t.CreatedBy, t.UpdatedBy);
          !st)
        return st;
      // The parent comes from the batch's own IDs, so the lookup finds an existing pointer and not
      // a new null one.
      by_id[parent]->Tags.push_back(std::move(t));
    }
    // Next returns false both at the end and on a failure, so a read that broke off shows only
    // here.
    if (auto st = tags->Err(); !st) return st;

    auto files = access.QueryRC(
        "SELECT fs.Name, i.ParentID, i.StoreID, i.FileID, i.Name, i.DeployedAt, i.LoadedVia, i.Attributes FROM "
        "SensorFileInfo AS i JOIN FileStore AS fs ON fs.ID = i.StoreID WHERE i.ParentID IN (" +
            Marks(n) + ")",
        ids);
    if (!files) return util::Fail(files.error());
    while (files->Next()) {
      std::string store;
      domain::SensorFileInfo info;
      // Taken as a raw value because the column holds JSON, which is decoded in a second step.
      sql::Value attributes;
      if (auto st = files->Scan(store, info.ParentID, info.StoreID, info.FileID, info.Name, info.DeployedAt,
                                info.LoadedVia, attributes);
          !st)
        return st;
      if (auto st = vxjson::Scan(info.Attributes, ColumnOf(attributes)); !st) return st;
      auto& file_info = by_id[info.ParentID]->FileInfo;
      // Looks at every property of the file's store and does not stop at the first match, since
      // one store can appear in the list more than once.
      for (const auto& entry : domain::StoreInfoList()) {
        if (entry.StoreName != store) continue;
        if (entry.PropName.ends_with('*')) {
          // The * is replaced by the file's name: a property "a.*" and a file "b" give "a.b".
          file_info[entry.PropName.substr(0, entry.PropName.size() - 1) + info.Name] = info;
        } else if (info.Name == entry.DefaultName) {
          // A property with a fixed name accepts only the store's default file, replacing the
          // empty record made above.
          file_info[entry.PropName] = info;
        } else if (store == "suricata") {
          // Any other Suricata file is listed under its own name. For other stores, a file that is
          // not the default one does not show up under a fixed property.
          file_info["suricata-tenant-rules-file-id." + info.Name] = info;
        }
      }
    }
    if (auto st = files->Err(); !st) return st;
  }
  return util::Ok();
}

}  // namespace

// Only the first column with a direction is used: with none for s.Name and "desc" for s.UID the
// result is " ORDER BY s.UID DESC". With no direction at all it is an empty string. The leading
// space lets callers append the result as it is.
util::Result<std::string> OrderByClause(std::initializer_list<OrderColumn> columns) {
  for (const OrderColumn& c : columns) {
    if (!c.direction) continue;
    std::string upper = *c.direction;
    // The character goes through unsigned char because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // The direction becomes part of the SQL text, so nothing but these two words may pass, in
    // upper or lower case.
    if (upper != domain::SortASC && upper != domain::SortDESC)
      return util::Fail(util::Errorf("invalid sort direction %q: %w", *c.direction, domain::ErrBadRequest));
    return util::Sprintf(" ORDER BY %s %s", c.column, upper);
  }
  return std::string();
}

// The names are spliced into queries, so they come from this fixed list and not from callers.
// There is no default case, which lets the compiler warn when a new enumerator is left out.
std::string_view ColumnName(SensorColumn column) {
  switch (column) {
    case SensorColumn::ID: return "ID";
    case SensorColumn::UID: return "UID";
    case SensorColumn::TetheringToken: return "TetheringToken";
    case SensorColumn::GroupID: return "GroupID";
    case SensorColumn::UpdatesViaTavrin: return "UpdatesViaTavrin";
    case SensorColumn::ImageUpdateStatus: return "ImageUpdateStatus";
    case SensorColumn::ScheduleUpdate: return "ScheduleUpdate";
    case SensorColumn::UpdatesAuto: return "UpdatesAuto";
  }
  return "";
}

// Each condition is added together with its arguments, because the ? marks are filled by position.
// Tenant "t1", search "ab" and UID "u" give three conditions joined by AND, with the arguments t1,
// %ab%, %ab%, u. With no condition the query returns all sensors.
util::Result<std::vector<domain::SensorCatalogItem>> getSensorsByColumn(sql::DBAccess& access,
                                                                        const std::vector<SensorColumn>& columns,
                                                                        const sql::Args& values,
                                                                        const domain::SensorCatalogQuery& query) {
  if (columns.size() != values.size()) return util::Fail("getSensorsByColumn: columns and values differ in number");
  std::vector<std::string> conditions;
  sql::Args args;
  if (query.TenantID) {
    // Sensors of the tenant "shared" are visible whichever tenant is asked for.
    conditions.emplace_back("rt.TenantID in (?, 'shared')");
    args.emplace_back(*query.TenantID);
  }
  if (query.Search) {
    conditions.emplace_back("(s.Name like ? or s.UID like ?)");
    // Given twice, once for the name and once for the UID. The signs on both sides let the text
    // match anywhere.
    args.emplace_back("%" + *query.Search + "%");
    args.emplace_back("%" + *query.Search + "%");
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    conditions.push_back(util::Sprintf("s.%s=?", ColumnName(columns[i])));
    args.push_back(values[i]);
  }
  std::string statement(kSensorSelect);
  for (size_t i = 0; i < conditions.size(); ++i) statement += (i ? " AND " : " WHERE ") + conditions[i];
  if (query.Order) {
    auto order = OrderByClause({{"s.Name", query.Order->Name}, {"s.UID", query.Order->UID}});
    if (!order) return util::Fail(order.error());
    statement += *order;
  }
  // Has to come last: the page limits end the statement, and args must already hold the values of
  // all the conditions before them.
  statement += PageClause(query.Pagination, args);
  auto out = CollectRows<domain::SensorCatalogItem>(access, statement, args, ScanSensor);
  if (!out) return util::Fail(out.error());
  // Runs after paging, so tags and files are read only for the rows of this page.
  if (auto st = FillTagsAndFiles(access, *out); !st) return util::Fail(st.error());
  return out;
}

// Gives callers a result where the reader might raise: errors raised while reading are caught and
// returned, and errors the reader returns itself pass through in out. Without a column, value is
// ignored and only the query's own filters apply.
util::Result<std::vector<domain::SensorCatalogItem>> getSensorsByColumnRC(sql::DBAccess& access,
                                                                          std::optional<SensorColumn> column,
                                                                          const sql::Value& value,
                                                                          const domain::SensorCatalogQuery& query) {
  util::Result<std::vector<domain::SensorCatalogItem>> out;
  auto st = sql::RecoverErrors([&] {
    out = column ? getSensorsByColumn(access, {*column}, {value}, query) : getSensorsByColumn(access, {}, {}, query);
  });
  if (!st) return util::Fail(st.error());
  return out;
}

// Sensors of several groups, sorted into a map by group. A group without sensors has no entry, so
// callers should look it up and not assume it is there.
util::Result<std::map<int64_t, std::vector<domain::SensorCatalogItem>>> getSensorsByGroupIDs(
    sql::DBAccess& access, const std::vector<int64_t>& group_ids) {
  // Appended, not string + "...": GCC 12 warns falsely about the copy that
  // operator+ inlines (-Warray-bounds).
  std::string query(kSensorSelect);
  // Stops at IN because CollectRowsByIDs supplies the list of IDs.
  query += " WHERE s.GroupID IN";
  auto all = CollectRowsByIDs<domain::SensorCatalogItem>(access, query, group_ids, ScanSensor);
  if (!all) return util::Fail(all.error());
  // Must run while the records are still together in one vector, before the loop below moves them
  // out.
  if (auto st = FillTagsAndFiles(access, *all); !st) return util::Fail(st.error());
  std::map<int64_t, std::vector<domain::SensorCatalogItem>> out;
  for (auto& s : *all) out[s.GroupID.value_or(0)].push_back(std::move(s));
  return out;
}

// The hold covers the row query and the tag and file queries, so no writer that takes the same
// lock can change the store between them.
util::Result<std::vector<domain::SensorCatalogItem>> SensorDB::GetSensors(const domain::SensorCatalogQuery& query) {
  ReadHold hold(lock_);
  return getSensorsByColumnRC(*this, std::nullopt, {}, query);
}

// Shared lookup by one column. No match gives ErrNoRows. If several sensors matched, the first row
// would be returned, so it is meant for columns that identify a sensor.
util::Result<domain::SensorCatalogItem> SensorDB::sensorBy(SensorColumn column, const sql::Value& value) {
  ReadHold hold(lock_);
  auto list = getSensorsByColumnRC(*this, column, value, {});
  if (!list) return util::Fail(list.error());
  if (list->empty()) return util::Fail(sql::ErrNoRows);
  return std::move(list->front());
}

util::Result<domain::SensorCatalogItem> SensorDB::GetSensorByUID(const std::string& uid) {
  return sensorBy(SensorColumn::UID, uid);
}

util::Result<domain::SensorCatalogItem> SensorDB::GetSensorByID(int64_t id) { return sensorBy(SensorColumn::ID, id); }

util::Result<domain::SensorCatalogItem> SensorDB::GetSensorByPairingToken(const std::string& token) {
  return sensorBy(SensorColumn::TetheringToken, token);
}

// Returns 0 for an unknown sensor, for a failed read and for a sensor in group 0 alike. A caller
// that must tell these apart needs GetSensorByUID.
int64_t SensorDB::GetSensorGroupByUID(const std::string& uid) {
  auto s = GetSensorByUID(uid);
  return s ? s->GroupID.value_or(0) : 0;
}

// Here too 0 stands for a failed lookup as well as for a sensor without a bundle of its own.
int64_t SensorDB::GetSensorDirectBundleID(int64_t sensor_id) {
  auto s = GetSensorByID(sensor_id);
  return s ? s->BundleID.value_or(0) : 0;
}

// ---------------------------------------------------------------------------
// Identities and UID lists

namespace {

// Raises errors instead of returning them, so callers must be ready for that or wrap the call in
// RecoverErrors. with_tenant has to agree with the query: three columns when true, two when false.
// The text in what only names the caller in the log.
std::vector<domain::SensorIdent> ReadIdents(sql::DBAccess& access, const std::string& query, const sql::Args& args,
                                            bool with_tenant, std::string_view what) {
  sql::Rows rows = access.Query(query, args);
  std::vector<domain::SensorIdent> out;
  while (rows.Next()) {
    domain::SensorIdent id;
    auto st = with_tenant ? rows.Scan(id.ID, id.UID, id.TenantID) : rows.Scan(id.ID, id.UID);
    if (!st) {
      logctl::Errorf("%s failed to Scan: %v", what, st.error());
      // Logged before raising, as RaiseError does not come back here.
      logQueryAndScanResultRowExpectedNoPII(st, query, args);
      sql::RaiseError(st.error());
    }
    out.push_back(std::move(id));
  }
  // Also raises if the rows broke off early, so a partial list is not returned as a complete one.
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  logQueryAndScanResultRowExpectedNoPII(util::Ok(), query, args);
  return out;
}

std::vector<std::string> UIDsOf(const std::vector<domain::SensorIdent>& idents) {
  std::vector<std::string> out;
  for (const auto& i : idents) out.push_back(i.UID);
  return out;
}

}  // namespace

std::vector<domain::SensorIdent> getSensorIdents(sql::DBAccess& access) {
  return ReadIdents(access, "SELECT ID, UID FROM Sensor", {}, false, "getSensorIdents");
}

// The join leaves out sensors that have no tenant record, unlike getSensorIdents, which reads the
// Sensor table alone.
std::vector<domain::SensorIdent> getSensorIdentsByGroupID(sql::DBAccess& access, int64_t group_id) {
  return ReadIdents(access,
                    "SELECT s.ID, s.UID, rt.TenantID FROM Sensor AS s JOIN ResourceTenant AS rt ON rt.ResourceType = "
                    "'sensor' AND rt.ResourceID = CAST(s.ID AS TEXT) WHERE s.GroupID = ?",
                    {group_id}, true, "getSensorIdentsByGroupID");
}

// The sensors the global policy applies to are those outside group 0. A sensor whose GroupID is
// NULL is left out as well, since NULL != 0 is not true in SQL.
std::vector<domain::SensorIdent> getSensorIdentsForGlobalGroup(sql::DBAccess& access) {
  return ReadIdents(access, "SELECT ID, UID FROM Sensor WHERE GroupID != 0", {}, false,
                    "getSensorIdentsForGlobalGroup");
}

// Without a filter this lists all sensors, even those with no tenant record. With one it matches
// that tenant exactly and does not add the "shared" sensors that getSensorsByColumn includes.
util::Result<domain::UIDList> getSensorUIDs(sql::DBAccess& access, const domain::TenantFilter& tenant) {
  std::string query = "SELECT s.UID FROM Sensor AS s";
  sql::Args args;
  if (tenant) {
    query +=
        " JOIN ResourceTenant AS rt ON rt.ResourceType = 'sensor' AND rt.ResourceID = CAST(s.ID AS TEXT) WHERE "
        "rt.TenantID = ?";
    args.emplace_back(*tenant);
  }
  return CollectTexts(access, query, args);
}

util::Result<domain::UIDList> SensorDB::GetSensorUIDs(const domain::TenantFilter& tenant) {
  ReadHold hold(lock_);
  return getSensorUIDs(*this, tenant);
}

// Returns a plain list, so an error raised while reading goes on to the caller, unlike in the
// methods here that return a Result.
domain::UIDList SensorDB::GetSensorUIDsByGroupID(int64_t group_id) {
  ReadHold hold(lock_);
  return UIDsOf(getSensorIdentsByGroupID(*this, group_id));
}

// Catches what the identity reader raises and returns it as a failed result.
util::Result<domain::UIDList> getSensorUIDsForGlobalGroup(sql::DBAccess& access) {
  domain::UIDList out;
  auto st = sql::RecoverErrors([&] { out = UIDsOf(getSensorIdentsForGlobalGroup(access)); });
  if (!st) return util::Fail(st.error());
  return out;
}

util::Result<domain::UIDList> SensorDB::GetSensorUIDsForGlobalGroup() {
  ReadHold hold(lock_);
  return getSensorUIDsForGlobalGroup(*this);
}

// The global policy is attached to GroupOfGroups and not to the sensors' own groups, so it needs a
// query of its own. If policy 2 is global, asking for 2 gives all sensors outside group 0, while
// asking for 1 gives the sensors whose group has policy 1.
util::Result<domain::UIDList> getSensorUIDsByPolicyID(sql::DBAccess& access, int64_t policy_id) {
  int64_t global = 0;
  auto st = access.QueryRow("SELECT PolicyId FROM GroupOfGroups WHERE ID=0 and PolicyId IS NOT NULL").Scan(global);
  // No row just means that no global policy is set, and global stays 0. Any other error ends the
  // call.
  if (!st && !st.error().Is(sql::ErrNoRows)) return util::Fail(st.error());
  // The test for 0 matters when no global policy is set: without it, a policy_id of 0 would match
  // and return the sensors of every group.
  if (policy_id == global && global != 0) return getSensorUIDsForGlobalGroup(access);
  return CollectTexts(access, "SELECT s.UID FROM Sensor s JOIN SensorGroup g on s.GroupID=g.ID WHERE g.PolicyID=?",
                      {policy_id});
}

util::Result<domain::UIDList> SensorDB::GetSensorUIDsByPolicyID(int64_t policy_id) {
  ReadHold hold(lock_);
  return getSensorUIDsByPolicyID(*this, policy_id);
}

// Reads all sensors in one query. A sensor without a group is mapped to 0, the same as one in
// group 0.
util::Result<std::map<std::string, int64_t>> SensorDB::GetSensorUIDGroupMap() {
  ReadHold hold(lock_);
  auto rows = QueryRC("SELECT UID, GroupID FROM Sensor");
  if (!rows) return util::Fail(rows.error());
  std::map<std::string, int64_t> out;
  while (rows->Next()) {
    std::string uid;
    std::optional<int64_t> group;
    if (auto st = rows->Scan(uid, group); !st) return util::Fail(st.error());
    out[uid] = group.value_or(0);
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// Takes no hold of its own, so the caller must already have one, as GetSensorTenantIDByUID does.
util::Result<std::string> SensorDB::getSensorTenantID(const std::string& uid) { return getSensorTenantID(*this, uid); }

// A sensor that does not exist and one without a tenant record both give ErrNotFound. Other
// database errors are logged here with their details, and the caller sees only ErrInternal.
util::Result<std::string> SensorDB::getSensorTenantID(sql::DBAccess& access, const std::string& uid) {
  std::optional<std::string> tenant;
  auto st = access.QueryRow(
                "SELECT rt.TenantID FROM Sensor AS s JOIN ResourceTenant AS rt ON rt.ResourceType = 'sensor' AND "
                "rt.ResourceID = CAST(s.ID AS TEXT) WHERE s.UID = ?",
                {uid})
                .Scan(tenant);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows)) return util::Fail(domain::ErrNotFound);
    logctl::Errorf("reading the tenant of sensor %v: %v", uid, st.error());
    return util::Fail(domain::ErrInternal);
  }
  // A NULL tenant is returned as an empty string, not as an error.
  return tenant.value_or("");
}

util::Result<std::string> SensorDB::GetSensorTenantIDByUID(const std::string& uid) {
  ReadHold hold(lock_);
  return getSensorTenantID(uid);
}

// UIDs that are unknown or have no tenant record are missing from the map without an error, so the
// result can be smaller than the input.
util::Result<std::map<std::string, std::string>> SensorDB::GetSensorTenantIDsByUIDs(
    const std::vector<std::string>& uids) {
  std::map<std::string, std::string> out;
  // Nothing to look up, so neither the lock nor the database is used.
  if (uids.empty()) return out;
  auto list = vxjson::JSONArray::New();
  for (const auto& uid : uids) list.Append(vxjson::JSONValue(uid));
  // One statement whatever the number of sensors: the uids travel as one
  // JSON array argument rather than as text spliced into the query.
  ReadHold hold(lock_);
  auto rows = QueryRC(
      "SELECT s.UID, rt.TenantID FROM Sensor AS s JOIN ResourceTenant AS rt ON rt.ResourceType = 'sensor' AND "
      "rt.ResourceID = CAST(s.ID AS TEXT) WHERE s.UID IN (SELECT value FROM json_each(?))",
      {vxjson::MustEncode(vxjson::JSONValue(std::move(list)))});
  if (!rows) {
    logctl::Errorf("reading the tenants of %d sensors: %v", uids.size(), rows.error());
    return util::Fail(domain::ErrInternal);
  }
  while (rows->Next()) {
    std::string uid;
    std::optional<std::string> tenant;
    if (auto st = rows->Scan(uid, tenant); !st) return util::Fail(st.error());
    out[std::move(uid)] = tenant.value_or("");
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// An unknown UID changes no row and still returns Ok.
util::Status SensorDB::UpdateLastPingAt(const std::string& uid, util::TimePoint at) {
  WriteHold hold(lock_);
  return sql::RecoverErrors([&] {
    logctl::Debugf("updateLastPingAt %v %v", uid, util::FormatRFC3339Nano(at));
    sql::Stmt stmt = Prepare("UPDATE Sensor SET LastPingAt=? WHERE UID = ?");
    if (auto r = stmt.Exec({at, uid}); !r) {
      logctl::Errorf("failed to Exec: %v", r.error());
      // Raised only to leave the lambda. RecoverErrors turns it back into the returned status.
      sql::RaiseError(r.error());
    }
  });
}

// Stores many ping times under one hold and in one transaction. If one of them fails, the function
// returns before Commit, so none of the batch is kept.
util::Status SensorDB::UpdateLastPingsAt(const std::vector<std::pair<std::string, util::TimePoint>>& pings) {
  if (pings.empty()) return util::Ok();
  WriteHold hold(lock_);
  // A ping time is no input of any desired state: the hold, which comes
  // every few seconds while sensors poll, leaves a recompute's and the
  // cycles' reads standing.
  own_row_writes_.Note(lock_, OwnRowWrites::kNoInputs);
  return sql::RunInTx(*db_, [&](sql::SmarterTx& tx) -> util::Status {
    // Prepared once and run for each ping, so the statement is not parsed again for every sensor.
    auto stmt = tx.PrepareRC("UPDATE Sensor SET LastPingAt=? WHERE UID = ?");
    if (!stmt) return util::Fail(stmt.error());
    for (const auto& [uid, at] : pings)
      if (auto r = stmt->Exec({at, uid}); !r) {
        logctl::Errorf("updating the last ping of sensor %v: %v", uid, r.error());
        return util::Fail(r.error());
      }
    tx.Commit();
    return util::Ok();
  });
}

// The flag goes into the SQL text as a column name, so it must be a literal from the code, as in
// the four callers below. A sensor counts when the column is anything but 0, the same rule
// ScanSensor uses, and NULL is not counted.
util::Result<int64_t> SensorDB::countSensorsWith(std::string_view flag) {
  ReadHold hold(lock_);
  auto n = sql::QueryInteger(*this, util::Sprintf("SELECT COUNT(%s) FROM Sensor WHERE %s!=0", flag, flag));
  if (!n) return util::Fail(n.error());
  return *n;
}

util::Result<int64_t> SensorDB::GetCountOfZorpaPCAPSensors() { return countSensorsWith("HasZorpaPCAP"); }
util::Result<int64_t> SensorDB::GetCountOfSuricataSensors() { return countSensorsWith("HasSuricata"); }
util::Result<int64_t> SensorDB::GetCountOfYaraSensors() { return countSensorsWith("HasYara"); }
util::Result<int64_t> SensorDB::GetCountOfAssetClassificationSensors() {
  return countSensorsWith("HasAssetClassification");
}

}  // namespace tavrin::sensordb
