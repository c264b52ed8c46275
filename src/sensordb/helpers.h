// The store's package helpers over a statement interface: the file-store
// rows and the tenant rows. None takes the store lock; each runs under the
// calling operation's lock, inside the transaction it hands in (a
// SmarterTx) or on the pool (the SensorDB itself). The other sides of the
// store (sensors, policies, content, file sources) call them directly.
//
// Helpers that return an error never raise; the raising ones are named so.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypter.h"
#include "domain/enums.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/updates.h"
#include "lib/sql/sql.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::metadata {
class ConfigMetadata;
}

namespace tavrin::sensordb {

// ---- stored files

// The store of that name (names are compared with "=", case matters; the
// first row wins); none: "File Manager Store: %w" around ErrNotFound.
util::Result<domain::FileMgrStore> getFileStoreByName(sql::DBAccess& access, const std::string& name);
util::Result<domain::FileMgrStore> getFileStore(sql::DBAccess& access, int64_t id);
util::Result<std::vector<domain::FileMgrStore>> getFileStores(sql::DBAccess& access);
// Raises "File Manager File: %w" around ErrNotFound for an unknown id.
domain::FileMgrFile getFile(sql::DBAccess& access, int64_t id);
// Every file of a store; raises on failure.
std::vector<domain::FileMgrFile> getFiles(sql::DBAccess& access, int64_t store_id);
std::vector<domain::FileMgrFile> getFilesByName(sql::DBAccess& access, int64_t store_id, const std::string& name);
// Raises "File Manager Content: %w" around ErrNotFound for an unknown id.
domain::FileMgrContent getFileContent(sql::DBAccess& access, int64_t id);
// The file with its content's size and hash and its tenant; a missing
// file, content or tenant row fails.
util::Result<domain::FileMgrFile> getFileInfo(sql::DBAccess& access, int64_t id);
domain::FileMgrContent getFileContentByHash(sql::DBAccess& access, const std::string& hash);
// 0 when there is no row (or it cannot be read).
int64_t queryFileHash(sql::DBAccess& access, const std::string& hash);
// Deletes one file row (an unknown id is no failure); raises on failure.
void deleteFile(sql::DBAccess& access, int64_t id);
// Deletes every file row of the store; raises on failure.
void purgeFileStore(sql::DBAccess& access, int64_t store_id);

struct ContentRow {
  int64_t id = 0;
  bool inserted = false;
};
// The content row of the hash, inserted when none exists; raises on
// failure (a failed lookup is a failure, never a reason for a second row).
ContentRow insertFileContent(sql::DBAccess& access, const domain::FileMgrContent& content);

// Records a stored blob as a file of the store: checks the name, finds the
// store, reuses or adds the content row, inserts the file row and, when a
// tenant is given, its tenant row.
util::Result<domain::FileMgrFile> createFile(sql::DBAccess& access, const domain::FileStoreName& store,
                                             const std::string& user, const std::optional<std::string>& tenant,
                                             const std::string& name, const std::string& description,
                                             const domain::FileMgrContent& content);

// ---- tenant rows

// No row: ErrNotFound.
util::Result<std::string> getResourceTenantID(sql::DBAccess& access, const std::string& resource_type,
                                              const std::string& resource_id);
// `recheck` (none: nothing to do) over the resource's tenant row as
// `access` reads it; no row is ErrNotFound.
util::Status recheckResourceTenant(sql::DBAccess& access, const std::string& resource_type,
                                   const std::string& resource_id, const domain::TenantRecheck& recheck);
util::Status addResourceTenant(const std::string& resource_type, const std::string& resource_id,
                               const std::string& tenant, sql::DBAccess& access);
// No row is no error.
util::Status updateResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  const std::string& tenant, sql::DBAccess& access);
// One statement for the whole list; every entry is checked first, so a bad
// one changes nothing. An empty list does nothing.
util::Status updateResourceTenants(sql::DBAccess& access, const std::string& tenant,
                                   const std::vector<domain::ResourceTypeID>& resources);
// No row is no error.
util::Status deleteResourceTenant(const std::string& resource_type, const std::string& resource_id,
                                  sql::DBAccess& access);
util::Result<std::vector<domain::ResourceTypeID>> getAllResourcesPerOrg(sql::DBAccess& access,
                                                                        const std::string& tenant);
// For an ordinary tenant every reference must be its own or "shared" and
// every strict one its own; for "shared" every reference must be "shared".
// References without a tenant row never conflict. A conflict names the
// first offending row, joined with domain::ErrConflict.
util::Status checkResourceTenantHasConflict(sql::DBAccess& access, const std::string& tenant,
                                            const std::vector<domain::ResourceTypeID>& references,
                                            const std::vector<domain::ResourceTypeID>& strict);
// For a resource being created: "shared" makes every reference "shared"
// (unchecked); any other tenant is checked as above.
util::Status createImmediateResource(sql::DBAccess& access, const std::string& tenant,
                                     const std::vector<domain::ResourceTypeID>& references,
                                     const std::vector<domain::ResourceTypeID>& strict);

// ---- attached tags (with their tenants, in store order)

// Raises on failure.
std::vector<domain::Tag> getSensorTagsBySensorID(sql::DBAccess& access, int64_t sensor_id);
util::Result<std::vector<domain::Tag>> getGroupTagsByGroupID(sql::DBAccess& access, int64_t group_id);
// The same for each group of the list (none for a group without tags), one
// statement per kIDBatch groups.
util::Result<std::map<int64_t, std::vector<domain::Tag>>> getGroupTagsByGroupIDs(sql::DBAccess& access,
                                                                               const std::vector<int64_t>& group_ids);

// ---- sensor groups

// The SensorGroup columns a group listing may select by.
enum class GroupColumn { ID, PolicyID, Name };
std::string_view ColumnName(GroupColumn column);
// Groups with their tenant, policy name, tags and member sensors (those of
// the tenant's sensor listing, paged per group). With a tenant: its groups,
// "shared" and "ALL" ones.
util::Result<std::vector<domain::SensorGroup>> getSensorGroupsByColumn(sql::DBAccess& access,
                                                                       std::optional<GroupColumn> column,
                                                                       const sql::Value& value,
                                                                       const std::optional<std::string>& tenant,
                                                                       const std::optional<domain::Pagination>& page);

// The groups following each policy of the list, each as
// getSensorGroupsByColumn(PolicyID) gives them (no tenant, every member):
// a fixed number of statements per kIDBatch policies and groups, whatever
// the number of groups and members.
util::Result<std::map<int64_t, std::vector<domain::SensorGroup>>> getSensorGroupsByPolicyIDs(
    sql::DBAccess& access, const std::vector<int64_t>& policy_ids);

enum class SensorColumn;

// The global group's row; returns its failure.
util::Result<domain::GroupOfGroups> getGlobalGroup(sql::DBAccess& access);
// The policies that govern the sensor selected by the column: its group's
// and, when the group is not 0, the global one (0 for none). Only a
// sensor that does not exist means no policies; any other failure raises,
// so no configuration is computed without its policies.
domain::SensorPolicyIDs getSensorPolicyIDsByColumn(sql::DBAccess& access, SensorColumn column, const sql::Value& value);
// The policy's Zeek bundle; none when unset or no such policy. Raises on
// failure.
std::optional<int64_t> getPolicyBundleID(sql::DBAccess& access, int64_t policy_id);

// The global policy (0 when the global group has none); raises.
int64_t getGlobalPolicyID(sql::DBAccess& access);
// A collection of another type than `type` is ErrConflict; no such
// collection is no error.
util::Status checkCollectionTypeConflict(sql::DBAccess& access, int64_t collection_id, const std::string& type);

// The policies whose collection columns name the collection (each once per
// row).
util::Result<domain::IDList> getPolicyIDsFromCollectionID(sql::DBAccess& access, int64_t collection_id);
// The distinct policies of all the collections.
util::Result<domain::IDList> getPolicyIDsByCollectionsIDs(sql::DBAccess& access, const domain::IDList& collection_ids);
util::Result<domain::IDList> getPolicyIDsFromFileSource(sql::DBAccess& access, int64_t source_id);
// The sensors the policy reaches: all sensors in a group when it is the
// global policy, and those of the groups that follow it; raises.
std::vector<domain::SensorIdent> getSensorIdentsByPolicyID(sql::DBAccess& access, int64_t policy_id);

// ---- typed parameter tables, boolean tables and filter assignments
//
// One row per (parent, key). The writers compute the difference to the
// stored rows first and touch only what differs (an unchanged value keeps
// its row: creator, creation time and acknowledgement); values compare by
// type and text in clear text. Values of password keys are stored sealed
// with the crypter (domain::EncodeValue). All raise on failure, so the
// caller's transaction rolls back whole.

// The typed parameter tables whose names statements take.
enum class ParameterTable { PolicyConfig, SensorConfigExceptions, SensorDesiredConfig, SensorLastKnownConfig };
std::string_view TableName(ParameterTable table);
// The package-switch tables.
enum class BoolTable { PolicyPkgs, SensorDesiredPkgs, SensorLastKnownPkgs, SensorPkgExceptions };
std::string_view TableName(BoolTable table);
// The key-to-exporter-filter tables.
enum class FilterTable { PolicyExporterFilter, SensorDesiredExporterFilter, SensorExporterFilterExceptions };
std::string_view TableName(FilterTable table);

// The parent's parameters as one object, each value decoded (decrypted
// where stored sealed) and typed by its stored type.
vxjson::JSONObject getJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                         ParameterTable table, int64_t parent_id);
// The same for each parent of the list (an empty object for one without
// rows), one statement per kIDBatch parents.
std::map<int64_t, vxjson::JSONObject> getJSONParametersByIDs(sql::DBAccess& access,
                                                             const domain::StringCrypter& crypter,
                                                             ParameterTable table, const std::vector<int64_t>& ids);
// A policy's configuration; an empty one for policy 0 (none).
vxjson::JSONObject getPolicyConfigOrEmpty(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                          int64_t policy_id);
// The same for one key; an empty object when the parent has none.
vxjson::JSONObject getJSONParameterValue(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                         ParameterTable table, int64_t parent_id, const std::string& key);
// The same for the given keys (those the parent has), in one statement.
vxjson::JSONObject getJSONParameterValues(sql::DBAccess& access, const domain::StringCrypter& crypter,
                                          ParameterTable table, int64_t parent_id,
                                          const std::vector<std::string>& keys);
// Adds the keys the parent does not have and rewrites those whose value
// changed; other stored keys stay.
void addJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                           int64_t parent_id, const std::string& user, const vxjson::JSONObject& values);
// Makes the parent's rows equal the object: absent keys deleted, new ones
// added, changed ones rewritten.
void reconcileJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                                 int64_t parent_id, const std::string& user, const vxjson::JSONObject& values);
// The same from the rows as the caller read them (`stored`, what
// getJSONParametersByID gives) in this transaction or while no writer could
// change them since.
void reconcileJSONParametersByID(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                                 int64_t parent_id, const std::string& user, const vxjson::JSONObject& stored,
                                 const vxjson::JSONObject& values);
// Whether the parent's rows already equal the object, so that reconciling
// them would write nothing.
bool jsonParametersMatch(sql::DBAccess& access, const domain::StringCrypter& crypter, ParameterTable table,
                         int64_t parent_id, const vxjson::JSONObject& values);
// The same, against rows already read: no row differs from the values.
bool jsonParametersMatch(const vxjson::JSONObject& stored, const vxjson::JSONObject& values);
void deleteJSONParameterValue(sql::DBAccess& access, ParameterTable table, int64_t parent_id, const std::string& key);
void deleteJSONParametersByID(sql::DBAccess& access, ParameterTable table, int64_t parent_id);
// Unassigns one key of a parent's exporter filters.
void deleteJSONParameterValue(sql::DBAccess& access, FilterTable table, int64_t parent_id, const std::string& key);
// Makes the sensor's desired configuration equal the object (logged at
// debug level with secret values redacted).
void replaceDesiredConfigByID(sql::DBAccess& access, const domain::StringCrypter& crypter, int64_t sensor_id,
                              const std::string& user, const vxjson::JSONObject& config);
// The same from the desired configuration as the caller read it (see
// reconcileJSONParametersByID).
void replaceDesiredConfigByID(sql::DBAccess& access, const domain::StringCrypter& crypter, int64_t sensor_id,
                              const std::string& user, const vxjson::JSONObject& stored,
                              const vxjson::JSONObject& config);
// The rows an upsert of a parameter table writes, as the arguments of its
// statements, one per chunk of rows (ParentID, Key, stored value, type
// code, encoding, creator, updater each): encoded where they are made, so
// that the writer has only to run them.
struct UpsertRows {
  std::vector<sql::Args> chunks;
};
// The entries of `added` and `changed` as the rows that store them under
// `parent_id` (encrypted where their key asks); raises what the encoding
// raises.
UpsertRows upsertRowsOf(const domain::StringCrypter& crypter, int64_t parent_id, const std::string& user,
                        const vxjson::JSONObject& added, const vxjson::JSONObject& changed);
// Runs them on `table`: a new key is inserted, a stored one gets the new
// value and type, keeping its creator.
void writeUpsertRows(sql::DBAccess& access, ParameterTable table, const UpsertRows& rows);

// What storing a computed desired configuration over the stored one writes,
// worked out where it was computed (see replaceDesiredConfigByID), so that
// the writer has only to store it: the rows to remove, the rows to add and
// rewrite (encoded already), and the configuration's list of exporter
// instances (the one entry the writer's pruning reads; empty without one).
struct DesiredChange {
  int64_t sensor_id = 0;  // the rows' parent
  std::vector<std::string> removed;
  UpsertRows rows;
  vxjson::JSONObject instances = vxjson::JSONObject::New();
};
DesiredChange desiredChangeOf(const domain::StringCrypter& crypter, int64_t sensor_id, const std::string& user,
                              const vxjson::JSONObject& stored, const vxjson::JSONObject& config);
void writeDesiredChange(sql::DBAccess& access, int64_t sensor_id, const DesiredChange& change);

// Merges the switches, under their current package names, into the
// sensor's desired switches, respectively its package exceptions.
void addDesiredPkgs(sql::DBAccess& access, int64_t sensor_id, const std::string& user, const vxjson::BoolMap& switches);
void _addSensorPkgExceptions(sql::DBAccess& access, int64_t sensor_id, const std::string& user,
                             const vxjson::BoolMap& switches);
// The package names of a bundle; no bundle or no stored list is none.
util::Result<std::vector<std::string>> getBundlePackageNames(sql::DBAccess& access, int64_t bundle_id);

// Clears the direct bundle of every sensor of the group; raises.
void resetDirectBundle(sql::DBAccess& access, int64_t group_id);

vxjson::BoolMap getBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id);
// The same for each parent of the list, one statement per kIDBatch parents.
std::map<int64_t, vxjson::BoolMap> getBoolParametersByIDs(sql::DBAccess& access, BoolTable table,
                                                          const std::vector<int64_t>& ids);
// Adds new switches and rewrites changed ones; others stay.
void addBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& user,
                           const vxjson::BoolMap& switches);
// Makes the parent's rows equal the switches (an empty map deletes all).
void reconcileBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& user,
                                 const vxjson::BoolMap& switches);
// Whether the parent's rows already equal the switches.
bool boolParametersMatch(sql::DBAccess& access, BoolTable table, int64_t parent_id, const vxjson::BoolMap& switches);
void deleteBoolParametersByID(sql::DBAccess& access, BoolTable table, int64_t parent_id);
void deleteBoolParameterValue(sql::DBAccess& access, BoolTable table, int64_t parent_id, const std::string& key);

// Key to filter ID.
std::map<std::string, int64_t> getJSONExporterFiltersByID(sql::DBAccess& access, FilterTable table, int64_t parent_id);
// Patches the parent's assignments with the map (key to filter ID): 0
// unassigns the key, another number assigns it, absent keys stay; a value
// that is no number raises "invalid value of exporter filter %v".
void updateExporterFilters(sql::DBAccess& access, FilterTable table, int64_t parent_id, const std::string& user,
                           const vxjson::JSONObject& assignments);
// The parent's assignments as an object of key to filter ID.
vxjson::JSONObject getJSONExporterFilters(sql::DBAccess& access, FilterTable table, int64_t parent_id);
// The same for each parent of the list, one statement per kIDBatch parents.
std::map<int64_t, vxjson::JSONObject> getJSONExporterFiltersByIDs(sql::DBAccess& access, FilterTable table,
                                                                  const std::vector<int64_t>& ids);
void updatePolicyExporterFilters(sql::DBAccess& access, int64_t policy_id, const std::string& user,
                                 const vxjson::JSONObject& assignments);
// One ("exporter_filter", filter ID) per assigned key, for tenancy checks.
util::Result<std::vector<domain::ResourceTypeID>> getExporterFiltersResourceTypeID(sql::DBAccess& access,
                                                                                   FilterTable table,
                                                                                   int64_t parent_id);
// When the configuration lists the exporter instances ("bro.exporters.
// instances", text): unassigns the sensor's desired and exception filter
// keys of dynamic exporter fields ("bro.exporters.<instance>.<field>")
// whose instance is not listed.
void pruneExporterFilterInstancesByID(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& config);
// The names of an exporter instance list ("bro.exporters.instances"): the
// text without blanks, split at ",", in list order (a blank list is one
// empty name).
std::vector<std::string> SplitInstanceList(std::string_view list);
// The same for the sensor's configuration exceptions of unlisted exporter
// instances ("bro.exporters.<instance>.<field>"; the dynamic-exporter
// switch and the instance lists themselves stay).
void pruneDynamicExporterExceptionsByID(sql::DBAccess& access, int64_t sensor_id, const vxjson::JSONObject& config);

// The number a whole decimal text names (an optional "-", then digits and
// nothing else); none for any other text or one out of range.
std::optional<int64_t> DecimalID(std::string_view text);

// The metadata set, or an empty one when the store was opened without it.
const metadata::ConfigMetadata& MetadataOrEmpty(const std::shared_ptr<metadata::ConfigMetadata>& md);

// The template context of a configuration: its device-specific,
// non-password values (as the release metadata tells them) as nested maps,
// "a.b.c" reachable as a -> b -> c. A key whose path runs through a value
// that is no map is left out (logged).
vxjson::JSONObject dedotted(const metadata::ConfigMetadata* release, const vxjson::JSONObject& config);

// ---- sensors and their deployed files

// The information keys every stored sensor has (each "" until reported).
const std::vector<std::string>& InfoBase();

// The sensor of the UID; raises (sql::ErrNoRows for an unknown UID).
int64_t getSensorID(sql::DBAccess& access, const std::string& uid);
// Nothing when the sensor has no file of that name in the store.
util::Result<std::optional<domain::SensorFileInfo>> getSensorFileInfo(sql::DBAccess& access, int64_t sensor_id,
                                                                      const domain::FileStoreName& store,
                                                                      const std::string& name);
util::Result<std::vector<domain::SensorFileInfo>> getAllSensorFileInfo(sql::DBAccess& access, int64_t sensor_id,
                                                                       const domain::FileStoreName& store);

// The Sensor columns a record query may select by (names never come from
// outside).
enum class SensorColumn {
  ID,
  UID,
  TetheringToken,
  GroupID,
  UpdatesViaTavrin,
  ImageUpdateStatus,
  ScheduleUpdate,
  UpdatesAuto
};
std::string_view ColumnName(SensorColumn column);
// Sensor records with their group, policy, tenant, tags and deployed files,
// selected by the columns' values (one each) and the query's tenant (its
// own and "shared"), search (name or UID, SQL LIKE), order and page. A
// sensor without its tenant row or group row is not listed.
util::Result<std::vector<domain::SensorCatalogItem>> getSensorsByColumn(sql::DBAccess& access,
                                                                        const std::vector<SensorColumn>& columns,
                                                                        const sql::Args& values,
                                                                        const domain::SensorCatalogQuery& query);
// The same with at most one column; raised errors are returned.
util::Result<std::vector<domain::SensorCatalogItem>> getSensorsByColumnRC(sql::DBAccess& access,
                                                                          std::optional<SensorColumn> column,
                                                                          const sql::Value& value,
                                                                          const domain::SensorCatalogQuery& query);
// Every member of each group of the list, as getSensorsByColumn(GroupID)
// with no tenant, search, order or page gives them; one statement per
// kIDBatch groups and the tags and files as getSensorsByColumn reads them.
util::Result<std::map<int64_t, std::vector<domain::SensorCatalogItem>>> getSensorsByGroupIDs(
    sql::DBAccess& access, const std::vector<int64_t>& group_ids);
// Identities; raise on failure. Only the by-group list carries tenants.
std::vector<domain::SensorIdent> getSensorIdents(sql::DBAccess& access);
std::vector<domain::SensorIdent> getSensorIdentsByGroupID(sql::DBAccess& access, int64_t group_id);
// Every sensor in a group other than 0.
std::vector<domain::SensorIdent> getSensorIdentsForGlobalGroup(sql::DBAccess& access);
util::Result<domain::UIDList> getSensorUIDsForGlobalGroup(sql::DBAccess& access);
// The uids of the tenant's sensors (every sensor without a tenant).
util::Result<domain::UIDList> getSensorUIDs(sql::DBAccess& access, const domain::TenantFilter& tenant);
// The global policy's sensors are the global group's.
util::Result<domain::UIDList> getSensorUIDsByPolicyID(sql::DBAccess& access, int64_t policy_id);

// ---- exception metadata and the packet-capture schema

enum class ExceptionTable { SensorConfigExceptions, SensorPkgExceptions };
std::string_view TableName(ExceptionTable table);
// Who set and acknowledged each exception key of the sensor.
util::Result<std::map<std::string, domain::ExceptionsData>> getSensorExceptionsDataByID(sql::DBAccess& access,
                                                                                        ExceptionTable table,
                                                                                        int64_t sensor_id);
// The same for each sensor of the list, one statement per kIDBatch sensors.
util::Result<std::map<int64_t, std::map<std::string, domain::ExceptionsData>>> getSensorExceptionsDataByIDs(
    sql::DBAccess& access, ExceptionTable table, const std::vector<int64_t>& ids);
// A key without a row changes nothing.
util::Status updateSensorExceptionAckState(sql::DBAccess& access, ExceptionTable table, int64_t sensor_id,
                                           const std::string& user, const std::string& key, bool acknowledged);
// By ID when it is above 0, else by UID; no stored schema reads as none and
// incompatible.
util::Result<domain::ZPCAPSchema> getSensorZPCAPSchema(sql::DBAccess& access, const std::string& uid,
                                                       int64_t sensor_id);

// ---- desired-state flags (inside the caller's transaction; raise)

// Marks the sensor's run as calculating (a new run: created now by the
// user), with the sensor's present tenant.
void setSensorCalculatingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id, const std::string& tenant,
                                          const std::string& user);
// Calculated: now waiting to be applied.
void setSensorApplyingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id, const std::string& tenant,
                                       const std::string& user);
// Whether the sensor's calculated state waits to be applied (never raises).
util::Result<bool> sensorApplyingDesiredStateFlagSet(sql::DBAccess& access, int64_t sensor_id);
// Clears that flag by the user; whether it was set (never raises).
util::Result<bool> clearSensorApplyingDesiredStateFlag(sql::DBAccess& access, int64_t sensor_id,
                                                       const std::string& user);

// ---- upgrade schedules

// The schedule of the first policy, or of the second when the first has
// none (0 also when read from the second); both 0: sql::ErrNoRows. A failed
// read: "retrieving upgrade schedule from policy ID %d: %w".
util::Result<int64_t> getUpgradeScheduleIDFromPolicy(sql::DBAccess& access, int64_t first_policy_id,
                                                     int64_t second_policy_id);

// A column value as the JSON column readers take it.
vxjson::ColumnValue ColumnOf(const sql::Value& v);

// ---- row sets

// Every row of the query, each read by scan(rows, item); the first failure
// (query, row or iteration) is returned with no list.
template <class T, class ScanFn>
util::Result<std::vector<T>> CollectRows(sql::DBAccess& access, std::string_view query, const sql::Args& args,
                                         ScanFn scan) {
  auto rows = access.QueryRC(query, args);
  if (!rows) return util::Fail(rows.error());
  std::vector<T> out;
  while (rows->Next()) {
    T item{};
    if (auto st = scan(*rows, item); !st) return util::Fail(st.error());
    out.push_back(std::move(item));
  }
  if (auto st = rows->Err(); !st) return util::Fail(st.error());
  return out;
}

// The same with the failures given context: "<query_fail>: %w" when the
// query fails, "<scan_fail>: %w" when a row or the iteration does.
template <class T, class ScanFn>
util::Result<std::vector<T>> CollectRowsWithContext(sql::DBAccess& access, std::string_view query,
                                                    const sql::Args& args, ScanFn scan, std::string_view query_fail,
                                                    std::string_view scan_fail) {
  auto rows = access.QueryRC(query, args);
  if (!rows) return util::Fail(util::Errorf("%s: %w", query_fail, rows.error()));
  std::vector<T> out;
  while (rows->Next()) {
    T item{};
    if (auto st = scan(*rows, item); !st) return util::Fail(util::Errorf("%s: %w", scan_fail, st.error()));
    out.push_back(std::move(item));
  }
  if (auto st = rows->Err(); !st) return util::Fail(util::Errorf("%s: %w", scan_fail, st.error()));
  return out;
}

// The one text column of every row.
inline util::Result<std::vector<std::string>> CollectTexts(sql::DBAccess& access, std::string_view query,
                                                           const sql::Args& args = {}) {
  return CollectRows<std::string>(access, query, args,
                                  [](sql::SQLQueryResult& r, std::string& s) { return r.Scan(s); });
}

// ---- YARA sources and rule sets (yara_sources.cpp, yara_rulesets.cpp)
//
// Reads inside the caller's transaction (or on the pool) and lock; each
// record comes with the tenant of its ResourceTenant row, and one without
// that row is neither found nor listed.

// "SELECT" of the source columns behind the alias and the tenant, from the
// source joined with its tenant row "rt".
std::string yaraSourceSelect(std::string_view alias);
// One row of that select.
util::Status ScanYaraSource(sql::SQLQueryResult& row, domain::YaraSource& source);
// None: ErrNotFound.
util::Result<domain::YaraSource> getYaraSource(sql::DBAccess& access, int64_t id);
util::Result<std::vector<domain::YaraSource>> getYaraSources(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                                             const std::optional<std::string>& search,
                                                             const std::optional<domain::YaraSourceOrder>& order,
                                                             const std::optional<domain::Pagination>& pagination);
util::Result<int64_t> countYaraSources(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                       const std::optional<std::string>& search);
// ("file", its file) when the source has one; empty for a source without
// a file or without a row.
util::Result<std::vector<domain::ResourceTypeID>> getYaraSourceInternalResources(sql::DBAccess& access,
                                                                                 const std::string& id);

// None: ErrNotFound.
util::Result<domain::YaraRuleset> getYaraRuleset(sql::DBAccess& access, int64_t id);
util::Result<std::vector<domain::YaraRuleset>> getYaraRulesets(sql::DBAccess& access,
                                                               const domain::TenantFilter& tenant,
                                                               const std::optional<std::string>& search,
                                                               const std::optional<domain::YaraRulesetOrder>& order,
                                                               const std::optional<domain::Pagination>& pagination);
util::Result<int64_t> countYaraRulesets(sql::DBAccess& access, const domain::TenantFilter& tenant,
                                        const std::optional<std::string>& search);
// In link order.
util::Result<std::vector<domain::YaraSource>> getYaraRulesetSources(sql::DBAccess& access, int64_t ruleset_id);
util::Result<std::vector<domain::YaraRuleset>> getYaraSourceRulesets(sql::DBAccess& access, int64_t source_id);
util::Result<bool> checkYaraRulesetInUse(sql::DBAccess& access, int64_t id);
util::Result<bool> checkYaraSourceInUse(sql::DBAccess& access, int64_t id);
util::Result<domain::IDList> getSensorPolicyIDsFromYaraRuleset(sql::DBAccess& access, int64_t ruleset_id);
// The rule set of the first policy, else of the second (0: none); neither
// has one: sql::ErrNoRows. A policy that cannot be read ends the lookup
// with "retrieving yara ruleset from policy ID %d: %w".
util::Result<domain::YaraRuleset> getYaraRulesetFromPolicy(sql::DBAccess& access, int64_t first_policy_id,
                                                           int64_t second_policy_id);

// An error whose text is the message and the kind's text on two lines and
// which matches the kind (ErrConflict, ErrForbidden, ...).
util::Error JoinedError(const std::string& message, const util::Error& kind);
// A failed constraint (a name already taken) as the caller's conflict:
// "<what> already exists" joined with ErrConflict; any other error as it is.
util::Error NameTakenError(const util::Error& e, const std::string& what);

// ---- list queries

// n "?" joined by ", ", for an IN condition of n bound values.
std::string InMarks(size_t n);

// The parents one IN condition of the batched readers names at most, well
// under SQLite's limit of bound values.
inline constexpr size_t kIDBatch = 500;
// body(ids) for each run of at most kIDBatch ids of the list, in order.
template <class F>
void ForEachIDBatch(const std::vector<int64_t>& ids, F&& body) {
  for (size_t begin = 0; begin < ids.size(); begin += kIDBatch) {
    sql::Args args;
    for (size_t i = begin; i < std::min(ids.size(), begin + kIDBatch); ++i) args.emplace_back(ids[i]);
    body(args);
  }
}
// CollectRows of the statement completed by "(?, ...)" for each run of at
// most kIDBatch ids, the rows in run order; the first failure is returned
// with no list.
template <class T, class ScanFn>
util::Result<std::vector<T>> CollectRowsByIDs(sql::DBAccess& access, std::string_view statement_up_to_in,
                                              const std::vector<int64_t>& ids, ScanFn scan) {
  std::vector<T> out;
  util::Status failed = util::Ok();
  ForEachIDBatch(ids, [&](const sql::Args& batch) {
    if (!failed) return;
    auto rows = CollectRows<T>(access, std::string(statement_up_to_in) + " (" + InMarks(batch.size()) + ")", batch,
                               scan);
    if (!rows) {
      failed = util::Fail(rows.error());
      return;
    }
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
  });
  if (!failed) return util::Fail(failed.error());
  return out;
}

// One column a list may be ordered by, with the direction the caller asked
// for (none: not this column).
struct OrderColumn {
  std::string_view column;
  const std::optional<domain::SortDirection>& direction;
};
// " ORDER BY <column> ASC" (or DESC) for the first column that has a
// direction, "" when none has. A direction other than ASC or DESC (in any
// letter case) is ErrBadRequest, so no caller's text reaches the statement.
util::Result<std::string> OrderByClause(std::initializer_list<OrderColumn> columns);

// The searched lists' condition and page (listqueries.cpp).
// " where ..." (or "") with the arguments appended: with a tenant, the
// tenant column is that tenant or "shared"; with a search text, one
// parenthesised group of LIKE tests of the columns against "%" + text + "%"
// ("%" and "_" in the text act as wildcards).
std::string ListWhere(const domain::TenantFilter& tenant, std::string_view tenant_column,
                      const std::optional<std::string>& search, std::initializer_list<std::string_view> search_columns,
                      sql::Args& args);
// " limit ?, ?" with the rows skipped and the rows returned appended; ""
// without a page.
std::string PageClause(const std::optional<domain::Pagination>& page, sql::Args& args);

// sql::RunInTx, with a failed begin returned as "creating transaction: %w".
template <class F>
util::Status RunInOwnTx(sql::Database& db, F&& body) {
  bool began = false;
  auto st = sql::RunInTx(db, [&](sql::SmarterTx& tx) -> util::Status {
    began = true;
    return body(tx);
  });
  if (!st && !began) return util::Fail(util::Errorf("creating transaction: %w", st.error()));
  return st;
}

// ---- file sources and connector instances

// The FileSource columns a read selects, each prefixed with "fs.", then the
// tenant of the joined ResourceTenant row "rt".
extern const std::string_view kFileSourceReadColumns;
// One row of those columns.
util::Status scanFileSource(sql::SQLQueryResult& row, domain::FileSource& source);

// A connector's secret answer is stored as the hexadecimal sealing, under
// the secrets-file key, of the value's compact JSON text
// (encryption::EncryptJSONValue). This is the value of a stored form; a
// clear text that is not one whole JSON value was sealed bare by an older
// version and is read as that text.
util::Result<vxjson::JSONValue> OpenConnectorSecret(std::string_view key_base64, std::string_view stored);

// ---- content reads shared by the policy, tenancy and content sides
//
// None takes the store lock; each runs under the caller's lock, on the
// access it is given. The reference lists feed the tenancy checks, so a
// read failure is returned, never taken for "refers to nothing".

// One source with its tenant. A source that does not exist, or has no
// tenant row, is domain::ErrNotFound (unwrapped); any other failure
// "querying file source %d: %w".
util::Result<domain::FileSource> getFileSource(sql::DBAccess& access, int64_t id);

// What a Suricata policy refers to: ("file", ID) for each of its five
// configuration files (classification, YAML, threshold, reference, rules),
// for each source of kind file and for each modifier file that has one.
// A policy that does not exist refers to nothing.
util::Result<std::vector<domain::ResourceTypeID>> getSuricataPolicyInternalResources(sql::DBAccess& access,
                                                                                     const std::string& id);
// What a YARA rule set refers to: its archive ("file"), whatever it links,
// then each linked source ("yara") followed by the source's file; a rule
// set that does not exist refers to nothing.
util::Result<std::vector<domain::ResourceTypeID>> getYaraRulesetInternalResources(sql::DBAccess& access,
                                                                                  const std::string& id);
// What a file collection refers to: each linked source ("file_source")
// followed by its file and its connector, repeats kept.
util::Result<std::vector<domain::ResourceTypeID>> getFileCollectionInternalSources(sql::DBAccess& access,
                                                                                   const std::string& id);
// What a policy refers to: its bundle, its Suricata policy, intel
// collection, YARA rule set, input, CA-bundle and resource collections
// (each followed by what it refers to in turn), its upgrade schedule and
// its exporter filters. A policy that does not exist is domain::ErrNotFound
// (wrapped), so that it never passes a tenancy check.
util::Result<std::vector<domain::ResourceTypeID>> getPolicyInternalResources(sql::DBAccess& access,
                                                                             const std::string& id);

}  // namespace tavrin::sensordb
