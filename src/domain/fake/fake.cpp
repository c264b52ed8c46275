/*
 * Answers repository calls from one in-memory State guarded by mu_, so a test can seed data, run
 * the code under test and look at what changed. A typical method locks, looks a record up in a map
 * or vector, and hands back a copy or an ErrNotFound or ErrConflict error. Groups and connectors
 * draw their ids from the same counter, next_id. Since mu_ is a plain std::mutex, a method that
 * holds it must not call another one that locks; the few that delegate or run a test's script do
 * so without holding it. Lists built straight from the maps come out in ascending key order.
 */
#include "domain/fake/fake.h"

#include <algorithm>

#include "domain/errors.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/util/text.h"

namespace tavrin::domain::fake {

namespace {

// A list limited to a tenant holds its records and the shared ones.
bool InTenant(const std::optional<std::string>& record, const TenantFilter& tenant) {
  if (!tenant) return true;
  // A record without a tenant is compared as the empty string, so a filter for tenant "a" leaves
  // it out, while a record of "a" or of TenantShared passes.
  const std::string t = record.value_or("");
  return t == *tenant || t == TenantShared;
}

// The %w verb wraps ErrNotFound, so callers can test for the kind of error while the text still
// names the record.
util::Error NotFound(std::string_view what, const std::string& key) {
  return util::Errorf("%s %s: %w", what, key, ErrNotFound);
}

util::Error NotFound(std::string_view what, int64_t id) { return NotFound(what, std::to_string(id)); }

// True only for an update flagged as offline whose status is among the given states; an update
// that is not offline fails whatever its status.
bool IsOffline(const SensorUpdating& u, std::initializer_list<UpdateStatus> states) {
  return u.IsOfflineUpdate && std::find(states.begin(), states.end(), u.UpdateStatus) != states.end();
}

}  // namespace

FakeStore::FakeStore() = default;
FakeStore::~FakeStore() = default;

// ---- groups ---------------------------------------------------------------------

util::Result<int64_t> FakeStore::AddSensorGroup(const SensorGroup& group) {
  // The ID in the given record is ignored and the new one is returned. A test that seeds groups
  // under ids of its own must also move next_id past them, or a later add overwrites the seeded
  // group: with a seeded group 1 and next_id still 1, the first add replaces it.
  std::lock_guard lock(mu_);
  SensorGroup g = group;
  g.ID = state_.next_id++;
  state_.groups[g.ID] = g;
  return g.ID;
}

// Only the group record goes. Entries in group_configs and sensor_groups stay, so a UID can still
// map to the id of a deleted group.
util::Status FakeStore::DeleteSensorGroup(int64_t id) {
  std::lock_guard lock(mu_);
  if (!state_.groups.erase(id)) return util::Fail(NotFound("sensor group", id));
  return util::Ok();
}

util::Result<vxjson::JSONObject> FakeStore::GetGroupConfigByID(int64_t id) {
  std::lock_guard lock(mu_);
  // The group is checked before its configuration, so the two absences differ: an unknown group is
  // an error, while a known group with no configuration yields a new, empty object.
  if (!state_.groups.contains(id)) return util::Fail(NotFound("sensor group", id));
  auto it = state_.group_configs.find(id);
  return it == state_.group_configs.end() ? vxjson::JSONObject::New() : it->second;
}

// An unknown id is a successful answer holding an empty optional, not ErrNotFound, so callers have
// to check both the result and the optional.
util::Result<std::optional<SensorGroup>> FakeStore::GetSensorGroupByID(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = state_.groups.find(id);
  if (it == state_.groups.end()) return std::optional<SensorGroup>();
  return std::optional<SensorGroup>(it->second);
}

// Returns 0 for a sensor with no group. AddSensorGroup counts up from 1, so 0 does not clash with
// an id it hands out.
int64_t FakeStore::GetSensorGroupByUID(const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = state_.sensor_groups.find(uid);
  return it == state_.sensor_groups.end() ? 0 : it->second;
}

// Only the tenant of the query is applied.
util::Result<std::vector<SensorGroup>> FakeStore::GetSensorGroups(const SensorGroupQuery& query) {
  std::lock_guard lock(mu_);
  std::vector<SensorGroup> out;
  for (const auto& [id, g] : state_.groups)
    if (InTenant(g.TenantID, query.TenantID)) out.push_back(g);
  return out;
}

util::Status FakeStore::UpdateSensorGroup(const SensorGroup& group) {
  std::lock_guard lock(mu_);
  auto it = state_.groups.find(group.ID);
  if (it == state_.groups.end()) return util::Fail(NotFound("sensor group", group.ID));
  // The whole record is replaced, not merged: a field left unset in the argument is unset
  // afterwards.
  it->second = group;
  return util::Ok();
}

// The sensors listed are the keys of sensor_tenants. One that a test seeds only in another map,
// such as updates or sensor_groups, does not appear here.
util::Result<UIDList> FakeStore::GetSensorUIDs(const TenantFilter& tenant) {
  std::lock_guard lock(mu_);
  UIDList out;
  for (const auto& [uid, t] : state_.sensor_tenants)
    if (InTenant(t, tenant)) out.push_back(uid);
  return out;
}

// Gives a null pointer unless the test has put a crypter into the state.
std::shared_ptr<const StringCrypter> FakeStore::GetCrypter() {
  std::lock_guard lock(mu_);
  return state_.crypter;
}

// ---- tenancy --------------------------------------------------------------------

util::Status FakeStore::Tenancy(std::string call) {
  std::lock_guard lock(mu_);
  // The call is recorded before the error is looked at, so a test sees the attempts that failed as
  // well. The error is not cleared by answering it: later calls keep failing until the test resets
  // tenancy_error.
  state_.tenancy_calls.push_back(std::move(call));
  if (state_.tenancy_error) return util::Fail(*state_.tenancy_error);
  return util::Ok();
}

// Nothing is deleted and in_use is not consulted; for tenant "a" the only trace is the entry
// "DeleteOrgResources:a".
util::Status FakeStore::DeleteOrgResources(const std::string& tenant, const SensorInUse& /*in_use*/) {
  return Tenancy("DeleteOrgResources:" + tenant);
}
util::Status FakeStore::DisableMultiOrg() { return Tenancy("DisableMultiOrg"); }
util::Status FakeStore::EnableMultiOrg() { return Tenancy("EnableMultiOrg"); }

util::Result<std::string> FakeStore::GetResourceTenantID(const std::string& resource_type,
                                                         const std::string& resource_id) {
  std::lock_guard lock(mu_);
  // Type and id form one key, so the same id under two resource types can belong to two tenants.
  auto it = state_.resource_tenants.find({resource_type, resource_id});
  if (it == state_.resource_tenants.end()) return util::Fail(NotFound(resource_type, resource_id));
  return it->second;
}

// ---- notifications ----------------------------------------------------------------

util::Result<SensorCatalogItem> FakeStore::GetSensorByPairingToken(const std::string& token) {
  std::lock_guard lock(mu_);
  // A set pairing_error wins over a seeded sensor, which lets a test fail the lookup even for a
  // known token.
  if (state_.pairing_error) return util::Fail(*state_.pairing_error);
  auto it = state_.paired_sensors.find(token);
  // The token itself is kept out of the error text, since it could end up in a log.
  if (it == state_.paired_sensors.end()) return util::Fail(NotFound("sensor with pairing token", "(redacted)"));
  return it->second;
}

util::Status FakeStore::CreateNotification(const Notification& notification) {
  std::lock_guard lock(mu_);
  // Notifications sit in a vector, so uniqueness of the UUID rests on this scan; entries seeded
  // directly through With() bypass it.
  for (const auto& n : state_.notifications)
    if (n.UUID == notification.UUID)
      return util::Fail(util::Errorf("notification %s: %w", notification.UUID, ErrConflict));
  state_.notifications.push_back(notification);
  return util::Ok();
}

// UUIDs that match nothing are skipped and the call still succeeds, so dismissing twice is
// harmless.
util::Status FakeStore::DismissNotifications(const std::vector<std::string>& uuids) {
  std::lock_guard lock(mu_);
  for (auto& n : state_.notifications)
    if (std::find(uuids.begin(), uuids.end(), n.UUID) != uuids.end()) n.Dismissed = true;
  return util::Ok();
}

util::Result<Notification> FakeStore::GetNotification(const std::string& uuid) {
  std::lock_guard lock(mu_);
  for (const auto& n : state_.notifications)
    if (n.UUID == uuid) return n;
  return util::Fail(NotFound("notification", uuid));
}

// Without a value for dismissed, both kinds are returned; true or false keeps just that kind.
util::Result<std::vector<Notification>> FakeStore::GetNotifications(std::optional<bool> dismissed) {
  std::lock_guard lock(mu_);
  std::vector<Notification> out;
  for (const auto& n : state_.notifications)
    if (!dismissed || n.Dismissed == *dismissed) out.push_back(n);
  // Newest first. The sort is stable, so notifications with equal time stamps keep the order in
  // which they were created.
  std::stable_sort(out.begin(), out.end(),
                   [](const Notification& a, const Notification& b) { return a.TimeStamp > b.TimeStamp; });
  return out;
}

// ---- secrets ----------------------------------------------------------------------

util::Result<SecretMetaData> FakeStore::CreateSecret(const SecretData& secret) {
  std::lock_guard lock(mu_);
  if (state_.secrets.contains(secret.Key)) return util::Fail(util::Errorf("secret %s: %w", secret.Key, ErrConflict));
  // The clock is read once, so created and updated are equal for a new secret and the returned
  // metadata matches what is stored.
  TimePoint now = util::Clock::now();
  state_.secrets[secret.Key] = {secret, now, now};
  return SecretMetaData{secret.Key, secret.TenantID.value_or(""), now, now};
}

util::Status FakeStore::DeleteSecret(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!state_.secrets.erase(key)) return util::Fail(NotFound("secret", key));
  return util::Ok();
}

// Returns metadata only; reading a value takes RetrieveSecretValue.
util::Result<std::vector<SecretMetaData>> FakeStore::ListSecretKeys(const TenantFilter& tenant) {
  std::lock_guard lock(mu_);
  std::vector<SecretMetaData> out;
  for (const auto& [key, s] : state_.secrets)
    if (InTenant(s.data.TenantID, tenant)) out.push_back({key, s.data.TenantID.value_or(""), s.created, s.updated});
  return out;
}

util::Result<std::string> FakeStore::RetrieveSecretValue(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = state_.secrets.find(key);
  if (it == state_.secrets.end()) return util::Fail(NotFound("secret", key));
  // A secret stored without a value reads as an empty string; only an unknown key is an error.
  return it->second.data.Value.value_or("");
}

util::Status FakeStore::UpdateSecret(const SecretData& secret) {
  std::lock_guard lock(mu_);
  auto it = state_.secrets.find(secret.Key);
  if (it == state_.secrets.end()) return util::Fail(NotFound("secret", secret.Key));
  // Replaces the data as a whole, value and tenant included, so an update that carries no value
  // leaves the secret reading as empty. The creation time lives outside data and survives.
  it->second.data = secret;
  it->second.updated = util::Clock::now();
  return util::Ok();
}

// ---- offline images -----------------------------------------------------------------

util::Status FakeStore::CreateOfflineImage(const ImageMetadata& image) {
  // The name is the key by which the other image methods find a record, so a second image of the
  // same name is refused. The Enabled flag is stored as given.
  std::lock_guard lock(mu_);
  for (const auto& i : state_.images)
    if (i.Name == image.Name) return util::Fail(util::Errorf("offline image %s: %w", image.Name, ErrConflict));
  state_.images.push_back(image);
  return util::Ok();
}

// Names that match no image are ignored, and the enabled image can be removed too, after which
// GetEnabledImageMetadata may answer ErrNotFound.
util::Status FakeStore::DeleteOfflineImages(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::erase_if(state_.images,
                [&](const ImageMetadata& i) { return std::find(names.begin(), names.end(), i.Name) != names.end(); });
  return util::Ok();
}

util::Status FakeStore::EnableOfflineImage(const std::string& name) {
  std::lock_guard lock(mu_);
  // Existence is checked before any flag changes. Without this, an unknown name would switch every
  // image off in the loop below.
  bool found =
      std::any_of(state_.images.begin(), state_.images.end(), [&](const ImageMetadata& i) { return i.Name == name; });
  if (!found) return util::Fail(NotFound("offline image", name));
  // Sets and clears in one pass, so enabling one image disables the rest: with A enabled, enabling
  // B leaves A false and B true.
  for (auto& i : state_.images) i.Enabled = i.Name == name;
  return util::Ok();
}

util::Result<ImageMetadata> FakeStore::GetEnabledImageMetadata() {
  std::lock_guard lock(mu_);
  for (const auto& i : state_.images)
    if (i.Enabled) return i;
  return util::Fail(NotFound("offline image", "enabled"));
}

util::Result<ImageMetadata> FakeStore::GetOfflineImageMetadataByName(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& i : state_.images)
    if (i.Name == name) return i;
  return util::Fail(NotFound("offline image", name));
}

util::Result<std::vector<ImageMetadata>> FakeStore::GetOfflineImagesMetadata() {
  std::lock_guard lock(mu_);
  return state_.images;
}

// ---- connectors ---------------------------------------------------------------------

namespace {

// An empty tenant or an empty id list in the query means no restriction; when both are given, a
// connector must satisfy both.
bool Matches(const TavrinConnector& c, const ConnectorQuery& q) {
  if (!q.TenantID.empty() && !InTenant(c.TenantID, q.TenantID)) return false;
  return q.AppConnectorIDs.empty() ||
         std::find(q.AppConnectorIDs.begin(), q.AppConnectorIDs.end(), c.AppConnectorID) != q.AppConnectorIDs.end();
}

}  // namespace

util::Status FakeStore::AddConnector(TavrinConnector& connector) {
  std::lock_guard lock(mu_);
  // Names are compared without regard to case, so "Mail" conflicts with "mail". The check comes
  // before the id is drawn, so a refused connector uses up no id and the caller's record stays
  // unchanged.
  for (const auto& [id, c] : state_.connectors)
    if (util::EqualFold(c.Name, connector.Name))
      return util::Fail(util::Errorf("connector %s: %w", connector.Name, ErrConflict));
  // The id is written into the caller's object, which is how the caller learns it; the stored copy
  // is taken afterwards so that it carries the id as well.
  connector.ID = state_.next_id++;
  state_.connectors[connector.ID] = connector;
  return util::Ok();
}

// Looks at the file sources only, so an unknown connector id passes as not in use. If several
// sources use the connector, the error names the one with the lowest id.
util::Status FakeStore::CheckConnectorInUse(int64_t id) {
  std::lock_guard lock(mu_);
  for (const auto& [sid, s] : state_.sources)
    if (s.ConnectorID == id)
      return util::Fail(util::Errorf("connector %d is used by file source %d: %w", id, sid, ErrConflict));
  return util::Ok();
}

// Shares Matches with GetConnectors, so the count equals the length of that list for the same
// query and state.
util::Result<int64_t> FakeStore::CountConnectors(const ConnectorQuery& query) {
  std::lock_guard lock(mu_);
  return std::count_if(state_.connectors.begin(), state_.connectors.end(),
                       [&](const auto& e) { return Matches(e.second, query); });
}

// Does not look for file sources that still refer to a connector; that question belongs to
// CheckConnectorInUse, which a caller asks beforehand. Unknown ids are skipped.
util::Status FakeStore::DeleteConnectors(const IDList& ids) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) state_.connectors.erase(id);
  return util::Ok();
}

util::Result<TavrinConnector> FakeStore::GetConnector(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = state_.connectors.find(id);
  if (it == state_.connectors.end()) return util::Fail(NotFound("connector", id));
  return it->second;
}

util::Result<std::vector<TavrinConnector>> FakeStore::GetConnectors(const ConnectorQuery& query) {
  std::lock_guard lock(mu_);
  std::vector<TavrinConnector> out;
  for (const auto& [id, c] : state_.connectors)
    if (Matches(c, query)) out.push_back(c);
  return out;
}

// No lock is taken here because GetConnector takes it, and locking mu_ twice in one thread is not
// allowed.
util::Result<TavrinConnector> FakeStore::GetDecryptedConnector(int64_t id) { return GetConnector(id); }

util::Result<std::vector<FileSource>> FakeStore::GetFileSourcesByConnectorID(int64_t connector_id) {
  std::lock_guard lock(mu_);
  std::vector<FileSource> out;
  for (const auto& [id, s] : state_.sources)
    if (s.ConnectorID == connector_id) out.push_back(s);
  return out;
}

util::Status FakeStore::UpdateConnector(TavrinConnector& connector) {
  std::lock_guard lock(mu_);
  auto it = state_.connectors.find(connector.ID);
  if (it == state_.connectors.end()) return util::Fail(NotFound("connector", connector.ID));
  // Stores the record whole under its existing id; the caller's object is not changed, unlike in
  // AddConnector.
  it->second = connector;
  return util::Ok();
}

// ---- software updates -----------------------------------------------------------------

util::Result<OfflineUpdateCounts> FakeStore::CountActiveOfflineUpdates() {
  std::lock_guard lock(mu_);
  OfflineUpdateCounts c;
  // The two state lists do not overlap, so an update counts at most once. Offline updates in
  // InDownloading, Pending and Failed give Active 1 and Waiting 1, the failed one being left to
  // CountFailedOfflineUpdates.
  for (const auto& [uid, u] : state_.updates) {
    if (IsOffline(u, {UpdateStatus::InProgress, UpdateStatus::InDownloading})) ++c.Active;
    if (IsOffline(u, {UpdateStatus::InQueue, UpdateStatus::Pending, UpdateStatus::Triggering})) ++c.Waiting;
  }
  return c;
}

util::Result<int64_t> FakeStore::CountFailedOfflineUpdates() {
  std::lock_guard lock(mu_);
  return std::count_if(state_.updates.begin(), state_.updates.end(),
                       [](const auto& e) { return IsOffline(e.second, {UpdateStatus::Failed}); });
}

// Succeeds whether or not a status was stored for the sensor.
util::Status FakeStore::DeleteSensorUpdateStatusByUID(const std::string& uid) {
  std::lock_guard lock(mu_);
  state_.updates.erase(uid);
  return util::Ok();
}

// An empty list of states selects nothing, in contrast to the empty id list of a ConnectorQuery.
// Offline and other updates are both returned.
util::Result<std::vector<SensorUpdating>> FakeStore::GetSensorUpdateQueuedItems(
    const std::vector<UpdateStatus>& states) {
  std::lock_guard lock(mu_);
  std::vector<SensorUpdating> out;
  for (const auto& [uid, u] : state_.updates)
    if (std::find(states.begin(), states.end(), u.UpdateStatus) != states.end()) out.push_back(u);
  return out;
}

util::Result<SensorUpdating> FakeStore::GetSensorUpdateStatus(const std::string& uid) {
  std::lock_guard lock(mu_);
  auto it = state_.updates.find(uid);
  if (it == state_.updates.end()) return util::Fail(NotFound("sensor update status", uid));
  return it->second;
}

util::Result<std::string> FakeStore::GetSensorUpdateSyncStatus() {
  std::lock_guard lock(mu_);
  return state_.update_sync_status;
}

util::Result<std::vector<SensorUpdating>> FakeStore::GetSensorsUpdateStatus(const TenantFilter& tenant) {
  std::lock_guard lock(mu_);
  std::vector<SensorUpdating> out;
  for (const auto& [uid, u] : state_.updates) {
    // The tenant comes from sensor_tenants, not from the update. An update whose sensor has no
    // entry there counts as having no tenant, yet still appears when no filter is given.
    auto t = state_.sensor_tenants.find(uid);
    if (InTenant(t == state_.sensor_tenants.end() ? std::nullopt : std::optional(t->second), tenant)) out.push_back(u);
  }
  return out;
}

util::Result<UpdateStatusRead> FakeStore::ReadSensorsUpdateStatus(
    const TenantFilter& tenant, const std::function<bool(int64_t)>&) {
  // Called without holding mu_, which GetSensorsUpdateStatus locks itself. The callback parameter
  // is unnamed and not consulted.
  auto list = GetSensorsUpdateStatus(tenant);
  if (!list) return util::Fail(list.error());
  return UpdateStatusRead{std::move(*list), false};
}

util::Status FakeStore::InitSensorUpdateSync(const std::string& status) {
  std::lock_guard lock(mu_);
  state_.update_sync_status = status;
  return util::Ok();
}

util::Status FakeStore::MoveSensorsInQueueToIdle() {
  std::lock_guard lock(mu_);
  // Only InQueue is moved; Pending and Triggering stay as they are, although
  // CountActiveOfflineUpdates counts them as waiting too.
  for (auto& [uid, u] : state_.updates)
    if (u.UpdateStatus == UpdateStatus::InQueue) u.UpdateStatus = UpdateStatus::Idle;
  return util::Ok();
}

util::Status FakeStore::ResetUpdateFailedState() {
  std::function<util::Status()> script;
  // The script is copied under the lock and run after With() has released it, so it may itself use
  // With() or other store methods. Running it inside With() would lock mu_ a second time.
  With([&](State& s) { script = s.reset_failed; });
  if (!script) return util::Fail("fake store: ResetUpdateFailedState has no scripted answer");
  return script();
}

util::Result<SensorUpdating> FakeStore::UpdateSensorUpdateQueuedItem(const std::string& uid,
                                                                     SensorUpdateQueuedAction action,
                                                                     const std::optional<std::string>& error) {
  std::function<util::Result<SensorUpdating>(const std::string&, SensorUpdateQueuedAction,
                                             const std::optional<std::string>&)>
      script;
  // Copied out and run without the lock, as in ResetUpdateFailedState. The script's answer is
  // passed on but not written to updates, so a script that should change the stored status has to
  // do so through With().
  With([&](State& s) { script = s.queued_item; });
  if (!script) return util::Fail("fake store: UpdateSensorUpdateQueuedItem has no scripted answer");
  return script(uid, action, error);
}

util::Status FakeStore::UpdateSensorUpdateStatus(const std::string& uid, const SensorUpdating& state) {
  std::lock_guard lock(mu_);
  // Inserts or overwrites. The key is the uid argument; the record's own contents are not checked
  // against it.
  state_.updates[uid] = state;
  return util::Ok();
}

// ---- file sources -----------------------------------------------------------------------

util::Status FakeStore::DeleteFileSourceError(int64_t source_id) {
  std::lock_guard lock(mu_);
  state_.source_errors.erase(source_id);
  return util::Ok();
}

util::Result<bool> FakeStore::FileSourceReplaceFile(int64_t source_id,
                                                    const connectors::ui::models::AppConnectorOutput& output,
                                                    const std::string& user) {
  std::lock_guard lock(mu_);
  if (!state_.sources.contains(source_id)) return util::Fail(NotFound("file source", source_id));
  // Recorded before the hashes are compared, so a request that changes nothing is still visible to
  // the test.
  state_.replacements.emplace_back(source_id, output, user);
  // The subscript creates an empty hash for a source that has none, so its first output with a
  // non-empty hash counts as a replacement. Outputs hashed "aa", "aa", "bb" answer true, false,
  // true and leave three recorded requests.
  std::string& current = state_.source_hashes[source_id];
  if (current == output.Sha256) return false;
  current = output.Sha256;
  return true;
}

util::Result<FileSource> FakeStore::GetFileSource(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = state_.sources.find(id);
  if (it == state_.sources.end()) return util::Fail(NotFound("file source", id));
  return it->second;
}

// Searches collection_sources in reverse, from source to collections. An unknown source gives an
// empty list, not an error.
util::Result<IDList> FakeStore::GetFileSourceCollectionIDs(int64_t source_id) {
  std::lock_guard lock(mu_);
  IDList out;
  for (const auto& [cid, sources] : state_.collection_sources)
    if (std::find(sources.begin(), sources.end(), source_id) != sources.end()) out.push_back(cid);
  return out;  // the map keeps them ascending
}

util::Status FakeStore::UpsertFileSourceError(const FileSourceError& error) {
  std::lock_guard lock(mu_);
  if (!state_.sources.contains(error.FileSourceID)) return util::Fail(NotFound("file source", error.FileSourceID));
  FileSourceError e = error;
  // A default time means the caller set none, so the current time is filled in on the copy; a time
  // that was given is kept.
  if (e.CreatedAt == TimePoint{}) e.CreatedAt = util::Clock::now();
  // Each source holds one error at most: a new one replaces the last, until DeleteFileSourceError
  // removes it.
  state_.source_errors[e.FileSourceID] = e;
  return util::Ok();
}

util::Result<std::vector<FileSource>> FakeStore::GetFileSources(const FileSourceQuery& query) {
  std::lock_guard lock(mu_);
  std::vector<FileSource> out;
  for (const auto& [id, s] : state_.sources) {
    if (!InTenant(s.TenantID, query.TenantID)) continue;
    // Each optional flag restricts the list only when it is set, and the set ones must all hold.
    if (query.Type && s.Type != *query.Type) continue;
    if (query.Enabled && s.Enabled != *query.Enabled) continue;
    if (query.HasConnector && s.ConnectorID.has_value() != *query.HasConnector) continue;
    // Compares two optionals, so a source without a connector is dropped once an id is asked for.
    // HasConnector false together with a ConnectorID therefore matches nothing.
    if (query.ConnectorID && s.ConnectorID != query.ConnectorID) continue;
    out.push_back(s);
  }
  return out;
}

// ---- collections ----------------------------------------------------------------------

util::Result<std::vector<FileCollectionData>> FakeStore::GetFileCollectionDataByCollectionIDWithTx(
    sql::DBAccess&, int64_t collection_id) {
  std::lock_guard lock(mu_);
  std::vector<FileCollectionData> out;
  // Works on a copy, so sorting leaves the seeded order alone. An unknown collection gives an
  // empty list.
  if (auto it = state_.collection_data.find(collection_id); it != state_.collection_data.end()) out = it->second;
  // Orders by name without regard to case, and entries whose names differ only in case keep their
  // stored order: "b", "A", "a" becomes "A", "a", "b".
  std::stable_sort(out.begin(), out.end(), [](const FileCollectionData& a, const FileCollectionData& b) {
    return util::ToLower(a.Name) < util::ToLower(b.Name);
  });
  return out;
}

util::Result<std::vector<FileSource>> FakeStore::GetFileCollectionSourcesWithTX(sql::DBAccess&, int64_t collection_id) {
  std::lock_guard lock(mu_);
  std::vector<FileSource> out;
  // Follows the order of the collection's id list, not of the source ids. An id with no stored
  // source is passed over silently.
  if (auto it = state_.collection_sources.find(collection_id); it != state_.collection_sources.end())
    for (int64_t id : it->second)
      if (auto s = state_.sources.find(id); s != state_.sources.end()) out.push_back(s->second);
  return out;
}

// ---- file content -------------------------------------------------------------------

util::Result<std::unique_ptr<fileapi::FsFile>> FakeStore::GetFileContentReader(int64_t file_id) {
  std::lock_guard lock(mu_);
  auto it = state_.file_contents.find(file_id);
  if (it == state_.file_contents.end()) return util::Fail(NotFound("file", file_id));
  fileapi::FileStat st;
  // Only the bytes are stored, so the id serves as the file name: file 7 is called "7". The size
  // is taken from the content, which keeps the two in agreement.
  st.FileName = std::to_string(file_id);
  st.FileSize = static_cast<int64_t>(it->second.size());
  return std::unique_ptr<fileapi::FsFile>(
      std::make_unique<fileapi::BytesFile>(std::move(st), std::make_shared<fileapi::StringReader>(it->second)));
}

}  // namespace tavrin::domain::fake
