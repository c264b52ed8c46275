// An in-memory stand-in for the sensor database behind the narrow role
// interfaces, for tests of the parts that hold them. It stores what it is
// given and returns it; it does not imitate the store's queries:
// - lists filter by tenant (the tenant plus "shared"; no tenant: all) and
//   by the plain flags of their query; search texts, orders and pages are
//   not applied;
// - unknown ids and keys give ErrNotFound, a second record with the same
//   key ErrConflict;
// - operations whose outcome is the store's own logic (the update queue's
//   transitions, resetting failed updates, the tenancy switches) record
//   their calls and answer with the test's script (a function or an error
//   set beforehand); without a script the transitions fail, saying so.
// Thread-safe: one lock around the state. Tests seed and inspect the state
// through With().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connectors/ui/models/forms.h"
#include "domain/crypter.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/repo.h"
#include "domain/updates.h"

namespace tavrin::domain::fake {

class FakeStore : public UserDBRepo,
                  public SensorGroupRepo,
                  public NotificationRepo,
                  public TavrinSecretRepo,
                  public ImageMgrRepo,
                  public ConnectorRepo,
                  public SensorUpdatesRepo,
                  public ResourceTenantRepo,
                  public FileSourceProcessorDB,
                  public FileSourceDBService,
                  public CollectionMerger,
                  public FileFetcher,
                  public SoftSensorRepo {
 public:
  // Compiled once, in fake.cpp: the state's thirty containers made the
  // destructor 7 KB of code in every test file that makes a store.
  FakeStore();
  ~FakeStore() override;

  struct StoredSecret {
    SecretData data;
    TimePoint created{}, updated{};
  };

  struct State {
    // Sensors: UID -> tenant and group.
    std::map<std::string, std::string> sensor_tenants;
    // Paired sensors by pairing token; a failure to answer instead, when set.
    std::map<std::string, SensorCatalogItem> paired_sensors;
    std::optional<util::Error> pairing_error;
    std::map<std::string, int64_t> sensor_groups;
    std::map<int64_t, SensorGroup> groups;
    std::map<int64_t, JSONObject> group_configs;
    std::vector<Notification> notifications;
    std::map<std::string, StoredSecret> secrets;
    std::vector<ImageMetadata> images;
    std::map<int64_t, TavrinConnector> connectors;
    std::map<std::string, SensorUpdating> updates;
    std::string update_sync_status;
    // (resource type, resource id) -> tenant.
    std::map<std::pair<std::string, std::string>, std::string> resource_tenants;
    std::map<int64_t, FileSource> sources;
    std::map<int64_t, FileSourceError> source_errors;
    // The SHA-256 of each source's current file.
    std::map<int64_t, std::string> source_hashes;
    // Each replacement asked for: source id, output, user.
    std::vector<std::tuple<int64_t, connectors::ui::models::AppConnectorOutput, std::string>> replacements;
    // Collection id -> its entries, and the ids of its sources.
    std::map<int64_t, std::vector<FileCollectionData>> collection_data;
    std::map<int64_t, std::vector<int64_t>> collection_sources;
    // Stored file content by file id.
    std::map<int64_t, std::string> file_contents;
    std::shared_ptr<const StringCrypter> crypter;
    int64_t next_id = 1;

    // Tenancy switches: the calls made, and the answer they give.
    std::vector<std::string> tenancy_calls;  // "EnableMultiOrg", "DisableMultiOrg", "DeleteOrgResources:<tenant>"
    std::optional<util::Error> tenancy_error;
    // Scripts for the store's own transitions.
    std::function<util::Result<SensorUpdating>(const std::string& uid, SensorUpdateQueuedAction action,
                                               const std::optional<std::string>& error)>
        queued_item;
    std::function<util::Status()> reset_failed;
  };

  // Runs `f` on the state under the store's lock.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }

  // ---- groups (UserDBRepo, SensorGroupRepo)
  util::Result<int64_t> AddSensorGroup(const SensorGroup& group) override;
  util::Status DeleteSensorGroup(int64_t id) override;
  util::Result<vxjson::JSONObject> GetGroupConfigByID(int64_t id) override;
  util::Result<std::optional<SensorGroup>> GetSensorGroupByID(int64_t id) override;
  int64_t GetSensorGroupByUID(const std::string& uid) override;
  util::Result<std::vector<SensorGroup>> GetSensorGroups(const SensorGroupQuery& query) override;
  util::Status UpdateSensorGroup(const SensorGroup& group) override;
  util::Result<UIDList> GetSensorUIDs(const TenantFilter& tenant) override;
  std::shared_ptr<const StringCrypter> GetCrypter() override;

  // ---- tenancy (UserDBRepo, ResourceTenantRepo)
  util::Status DeleteOrgResources(const std::string& tenant, const SensorInUse& in_use) override;
  util::Status DisableMultiOrg() override;
  util::Status EnableMultiOrg() override;
  util::Result<std::string> GetResourceTenantID(const std::string& resource_type,
                                                const std::string& resource_id) override;

  // ---- SoftSensorRepo
  util::Result<SensorCatalogItem> GetSensorByPairingToken(const std::string& token) override;

  // ---- NotificationRepo
  util::Status CreateNotification(const Notification& notification) override;
  util::Status DismissNotifications(const std::vector<std::string>& uuids) override;
  util::Result<Notification> GetNotification(const std::string& uuid) override;
  util::Result<std::vector<Notification>> GetNotifications(std::optional<bool> dismissed) override;

  // ---- TavrinSecretRepo (values are kept as given: the stand-in seals nothing)
  util::Result<SecretMetaData> CreateSecret(const SecretData& secret) override;
  util::Status DeleteSecret(const std::string& key) override;
  util::Result<std::vector<SecretMetaData>> ListSecretKeys(const TenantFilter& tenant) override;
  util::Result<std::string> RetrieveSecretValue(const std::string& key) override;
  util::Status UpdateSecret(const SecretData& secret) override;

  // ---- ImageMgrRepo
  util::Status CreateOfflineImage(const ImageMetadata& image) override;
  util::Status DeleteOfflineImages(const std::vector<std::string>& names) override;
  util::Status EnableOfflineImage(const std::string& name) override;
  util::Result<ImageMetadata> GetEnabledImageMetadata() override;
  util::Result<ImageMetadata> GetOfflineImageMetadataByName(const std::string& name) override;
  util::Result<std::vector<ImageMetadata>> GetOfflineImagesMetadata() override;

  // ---- ConnectorRepo (GetDecryptedConnector answers the record as kept)
  util::Status AddConnector(TavrinConnector& connector) override;
  util::Status CheckConnectorInUse(int64_t id) override;
  util::Result<int64_t> CountConnectors(const ConnectorQuery& query) override;
  util::Status DeleteConnectors(const IDList& ids) override;
  util::Result<TavrinConnector> GetConnector(int64_t id) override;
  util::Result<std::vector<TavrinConnector>> GetConnectors(const ConnectorQuery& query) override;
  util::Result<TavrinConnector> GetDecryptedConnector(int64_t id) override;
  util::Result<std::vector<FileSource>> GetFileSourcesByConnectorID(int64_t connector_id) override;
  util::Status UpdateConnector(TavrinConnector& connector) override;

  // ---- SensorUpdatesRepo
  util::Result<OfflineUpdateCounts> CountActiveOfflineUpdates() override;
  util::Result<int64_t> CountFailedOfflineUpdates() override;
  util::Status DeleteSensorUpdateStatusByUID(const std::string& uid) override;
  util::Result<std::vector<SensorUpdating>> GetSensorUpdateQueuedItems(
      const std::vector<UpdateStatus>& states) override;
  util::Result<SensorUpdating> GetSensorUpdateStatus(const std::string& uid) override;
  util::Result<std::string> GetSensorUpdateSyncStatus() override;
  util::Result<std::vector<SensorUpdating>> GetSensorsUpdateStatus(const TenantFilter& tenant) override;
  // Never stamped: the fake cannot name its state.
  util::Result<UpdateStatusRead> ReadSensorsUpdateStatus(
      const TenantFilter& tenant, const std::function<bool(int64_t)>& current) override;
  util::Status InitSensorUpdateSync(const std::string& status) override;
  util::Status MoveSensorsInQueueToIdle() override;
  util::Status ResetUpdateFailedState() override;
  util::Result<SensorUpdating> UpdateSensorUpdateQueuedItem(const std::string& uid, SensorUpdateQueuedAction action,
                                                            const std::optional<std::string>& error) override;
  util::Status UpdateSensorUpdateStatus(const std::string& uid, const SensorUpdating& state) override;

  // ---- file sources (FileSourceProcessorDB, FileSourceDBService)
  util::Status DeleteFileSourceError(int64_t source_id) override;
  // Replaced when the output's SHA-256 differs from the source's current
  // one, which it then becomes.
  util::Result<bool> FileSourceReplaceFile(int64_t source_id, const connectors::ui::models::AppConnectorOutput& output,
                                           const std::string& user) override;
  util::Result<FileSource> GetFileSource(int64_t id) override;
  util::Result<IDList> GetFileSourceCollectionIDs(int64_t source_id) override;
  util::Status UpsertFileSourceError(const FileSourceError& error) override;
  util::Result<std::vector<FileSource>> GetFileSources(const FileSourceQuery& query) override;

  // ---- CollectionMerger (the transaction is not used)
  util::Result<std::vector<FileCollectionData>> GetFileCollectionDataByCollectionIDWithTx(
      sql::DBAccess& tx, int64_t collection_id) override;
  util::Result<std::vector<FileSource>> GetFileCollectionSourcesWithTX(sql::DBAccess& tx,
                                                                       int64_t collection_id) override;

  // ---- FileFetcher
  util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) override;

 private:
  util::Status Tenancy(std::string call);

  std::mutex mu_;
  State state_;
};

}  // namespace tavrin::domain::fake
