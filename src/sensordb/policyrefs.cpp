// Which policies use a piece of content, and which sensors a policy
// reaches: what a change of content must recompute.

#include <set>

#include "domain/errors.h"

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// The IDs of the query's rows, failures worded for the lookup ("%s" names
// what was looked up, e.g. "collectionID").
util::Result<domain::IDList> PolicyIDs(sql::DBAccess& access, std::string_view query, const sql::Args& args,
                                       std::string_view what, int64_t id) {
  // A failure to run, scan or step the query comes back as an error that names the lookup and its
  // ID; a partial list is never returned.
  auto rows = access.QueryRC(query, args);
  if (!rows) return util::Fail(util::Errorf("get policy IDs for %s %d => %w", what, id, rows.error()));
  domain::IDList out;
  while (rows->Next()) {
    int64_t policy = 0;
    if (auto st = rows->Scan(policy); !st)
      return util::Fail(util::Errorf("get policy ID scan for %s %d => %w", what, id, st.error()));
    out.push_back(policy);
  }
  // The loop also ends when reading fails, so without this check a broken read would pass for a
  // shorter list.
  if (auto st = rows->Err(); !st)
    return util::Fail(util::Errorf("get policy IDs for %s %d => %w", what, id, st.error()));
  return out;
}

}  // namespace

// The same ID is bound to all four collection columns. A policy that uses the collection in
// several of them still matches as one row and is listed once.
util::Result<domain::IDList> getPolicyIDsFromCollectionID(sql::DBAccess& access, int64_t collection_id) {
  return PolicyIDs(access,
                   "SELECT ID FROM Policy WHERE IntelCollectionID = ? OR InputCollectionID = ? OR "
                   "CABundleCollectionID = ? OR ResourceCollectionID = ?",
                   {collection_id, collection_id, collection_id, collection_id}, "collectionID", collection_id);
}

// Policies may share collections, so the IDs pass through a set: lists 2, 1 and 3, 2 become 1, 2,
// 3. No collections give an empty list without a query, and the first failing lookup ends the
// whole call.
util::Result<domain::IDList> getPolicyIDsByCollectionsIDs(sql::DBAccess& access, const domain::IDList& collection_ids) {
  std::set<int64_t> seen;
  for (int64_t collection : collection_ids) {
    auto ids = getPolicyIDsFromCollectionID(access, collection);
    if (!ids) return util::Fail(ids.error());
    seen.insert(ids->begin(), ids->end());
  }
  return domain::IDList(seen.begin(), seen.end());
}

// Goes from the source to the collections that contain it, and from there to the policies that use
// such a collection in the column for the source's type. A source that does not exist gives an
// empty list, not an error.
util::Result<domain::IDList> getPolicyIDsFromFileSource(sql::DBAccess& access, int64_t source_id) {
  auto source = getFileSource(access, source_id);
  if (!source) {
    if (source.error().Is(domain::ErrNotFound)) return domain::IDList{};
    return util::Fail(source.error());
  }
  // A column name cannot be bound as a parameter and is put into the query text, so it is taken
  // from these literals and never from the stored type itself.
  static const std::map<std::string, std::string, std::less<>> kColumns = {{"input", "InputCollectionID"},
                                                                           {"intel", "IntelCollectionID"},
                                                                           {"resource", "ResourceCollectionID"},
                                                                           {"ca-bundles", "CABundleCollectionID"}};
  const auto column = kColumns.find(source->Type);
  if (column == kColumns.end()) {
    logctl::Warnf("attempted to load policies from file source %d without a collection", source_id);
    return domain::IDList{};
  }
  // For a source of type "intel" the join runs over p.IntelCollectionID, so policies that hold the
  // collection in another column are not found.
  return PolicyIDs(access,
                   util::Sprintf("SELECT p.ID FROM Policy p JOIN FileCollection c ON c.ID = p.%s JOIN "
                                 "FileCollection_FileSource l ON l.FileCollectionID = c.ID WHERE l.FileSourceID = ?",
                                 column->second),
                   {source_id}, "fileSourceID", source_id);
}

// The result is in a fixed order and is not freed of duplicates: a collection used both as intel
// and as input appears twice, each time with its sources.
util::Result<std::vector<domain::ResourceTypeID>> getPolicyInternalResources(sql::DBAccess& access,
                                                                             const std::string& id) {
  // These references may be NULL in the row, hence the optionals. The schedule is read as a plain
  // number, with 0 meaning none.
  std::optional<int64_t> bundle, suricata, intel, yara, input, ca_bundles, resource;
  int64_t schedule = 0;
  sql::Row row = access.QueryRow(
      "SELECT Bundle, SuricataPolicyID, IntelCollectionID, YaraRulesetID, InputCollectionID, CABundleCollectionID, "
      "ResourceCollectionID, UpgradeScheduleID from Policy Where ID=?",
      {id});
  if (auto st = row.Scan(bundle, suricata, intel, yara, input, ca_bundles, resource, schedule); !st) {
    // A policy that does not exist refers to nothing, and a check of what
    // it refers to would pass: it is not found instead.
    if (st.error().Is(sql::ErrNoRows))
      return util::Fail(util::Errorf("querying getPolicyInternalResources ID %s failed => %w", id, domain::ErrNotFound));
    // Scan reports both kinds of failure; row.Err() tells a failed query from a row whose values
    // could not be read.
    if (!row.Err())
      return util::Fail(util::Errorf("querying getPolicyInternalResources ID %s failed => %w", id, st.error()));
    return util::Fail(util::Errorf("scan getPolicyInternalResources ID %s failed => %w", id, st.error()));
  }
  std::vector<domain::ResourceTypeID> out;
  auto add = [&](std::string_view type, int64_t value) { out.push_back({std::string(type), std::to_string(value)}); };
  if (bundle) add("bundle", *bundle);
  // Each contained resource is followed by what it refers to in turn.
  using Reader = util::Result<std::vector<domain::ResourceTypeID>> (*)(sql::DBAccess&, const std::string&);
  struct Contained {
    std::string_view type;
    // Refers to the local scanned above, so the table must not outlive this call.
    const std::optional<int64_t>& ref;
    Reader reader;
  };
  const Contained contained[] = {
      {"suricata_policy", suricata, getSuricataPolicyInternalResources},
      {"file_collection", intel, getFileCollectionInternalSources},
      {"yara_ruleset", yara, getYaraRulesetInternalResources},
      {"file_collection", input, getFileCollectionInternalSources},
      {"file_collection", ca_bundles, getFileCollectionInternalSources},
      {"file_collection", resource, getFileCollectionInternalSources},
  };
  for (const auto& [type, ref, reader] : contained) {
    if (!ref) continue;
    add(type, *ref);
    auto inner = reader(access, std::to_string(*ref));
    if (!inner) return util::Fail(inner.error());
    // An intel collection 7 thus gives "file_collection" with "7", directly followed by the
    // sources inside it.
    out.insert(out.end(), inner->begin(), inner->end());
  }
  if (schedule != 0) add("upgrade_schedule_policy", schedule);
  // The query above binds the ID as text, but the filter lookup needs a number. Text that does not
  // parse fails the call even though the list is partly filled.
  const std::optional<int64_t> policy_id = DecimalID(id);
  if (!policy_id) return util::Fail(util::Errorf("invalid policy ID %q", id));
  auto filters = getExporterFiltersResourceTypeID(access, FilterTable::PolicyExporterFilter, *policy_id);
  if (!filters) return util::Fail(filters.error());
  out.insert(out.end(), filters->begin(), filters->end());
  return out;
}

// A policy set in GroupOfGroups reaches every sensor outside group 0, including those whose group
// has a policy of its own; a group's policy reaches that group's sensors. UNION lists a sensor
// found both ways once. The return type has no room for an error, so failures go to RaiseError.
std::vector<domain::SensorIdent> getSensorIdentsByPolicyID(sql::DBAccess& access, int64_t policy_id) {
  constexpr std::string_view query =
      "SELECT s.ID, s.UID FROM Sensor s WHERE s.GroupID != 0 AND EXISTS (SELECT 1 FROM GroupOfGroups gg WHERE "
      "gg.PolicyID = ?) UNION SELECT s.ID, s.UID FROM Sensor s JOIN SensorGroup g ON g.ID = s.GroupID WHERE "
      "g.PolicyID = ?";
  const sql::Args args = {policy_id, policy_id};
  sql::Rows rows = access.Query(query, args);
  std::vector<domain::SensorIdent> out;
  while (rows.Next()) {
    domain::SensorIdent ident;
    if (auto st = rows.Scan(ident.ID, ident.UID); !st) {
      logctl::Errorf("getSensorIdentsByGroupID failed to Scan: %v", st.error());
      logQueryAndScanResultRowExpectedNoPII(st, query, args);
      sql::RaiseError(st.error());
    }
    out.push_back(std::move(ident));
  }
  if (auto st = rows.Err(); !st) sql::RaiseError(st.error());
  return out;
}

// A policy can use a Suricata policy directly or through a tenant; UNION reports one that does
// both only once.
util::Result<domain::IDList> SensorDB::GetPolicyIDsFromSuricataPolicy(int64_t suricata_policy_id) {
  ReadHold hold(lock_);
  return PolicyIDs(*this,
                   "SELECT ID FROM Policy WHERE SuricataPolicyID = ? UNION SELECT PolicyID FROM SuricataTenants WHERE "
                   "SuricataPolicyID = ? ORDER BY ID",
                   {suricata_policy_id, suricata_policy_id}, "suricataPolicyID", suricata_policy_id);
}

// The helper takes no lock itself and runs one query per collection, so a single hold here covers
// them all.
util::Result<domain::IDList> SensorDB::GetPolicyIDsFromCollectionIDs(const domain::IDList& collection_ids) {
  ReadHold hold(lock_);
  return getPolicyIDsByCollectionsIDs(*this, collection_ids);
}

// The hold spans both the lookup of the source and the query that depends on its type.
util::Result<domain::IDList> SensorDB::GetPolicyIDsFromFileSource(int64_t source_id) {
  ReadHold hold(lock_);
  return getPolicyIDsFromFileSource(*this, source_id);
}

// Checks the intel column alone; a policy that uses the same collection only as input is not
// reported.
util::Result<domain::IDList> SensorDB::GetPolicyIDsFromIntelCollectionID(int64_t collection_id) {
  ReadHold hold(lock_);
  return PolicyIDs(*this, "SELECT ID FROM Policy WHERE IntelCollectionID = ?", {collection_id}, "intelCollectionID",
                   collection_id);
}

}  // namespace tavrin::sensordb
