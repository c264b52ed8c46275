// The interfaces through which the long-lived services call one another
// without knowing each other's types. Each has one implementation in the
// server:
//   APIInterface, FileSourceProcessorApplier  the sensor API object
//   ConfigurationManagerApplier               the configuration manager
//   Monitor                                   the health monitor
//   NotificationDeliveryService               the notifier
// RemoteUserContext says on whose behalf the work runs (background work:
// the user "SYSTEM"). All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/enums.h"
#include "domain/fwd.h"
#include "lib/util/error.h"

namespace tavrin::domain {

// What background jobs and the GraphQL layer need of the sensor API object.
class APIInterface {
 public:
  virtual ~APIInterface() = default;
  // Applies configuration to the sensors of each policy in turn; a failure
  // for one policy is logged as a warning ("applying configuration on
  // sensor policy %d to sensors: %v") and the next is still done. Returns
  // after every per-policy call has returned.
  virtual void ApplyConfigurationToSensorPolicies(const apidclient::RemoteUserContext& user,
                                                  const std::vector<int64_t>& policy_ids) = 0;
  // The directory of stored file content.
  virtual std::string GetFileContentPath() = 0;
  // The consumer started at start-up; none before.
  virtual std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() = 0;
  // The "enforce-check" value of the sensor API configuration's "yara" block.
  virtual bool GetYaraEnforceCheck() = 0;
  // The YARA batch-job consumer started at start-up; none before.
  virtual std::shared_ptr<Consumer> GetYaraRulesetConsumer() = 0;
};

// What the file-source processing needs of the sensor API object.
class FileSourceProcessorApplier {
 public:
  virtual ~FileSourceProcessorApplier() = default;
  // Publishes one policy-update event, as "SYSTEM", for the policies that
  // use the source through its collections (none: nothing to do). Fails
  // only when the policies cannot be found ("getting policy ids for file
  // source %d: %w"); a failed publish is logged.
  virtual util::Status ApplyConfigurationToFileSource(const apidclient::RemoteUserContext& user,
                                                      int64_t file_source_id) = 0;
  virtual std::shared_ptr<pkg::processor::FileSourceConsumer> GetFileSourceConsumer() = 0;
  // Hands the ids to the collection-sync debouncer, which re-syncs each
  // collection after a quiet period; without one a non-empty list is
  // logged ("ScheduleCollectionSync called with %d IDs but debouncer is
  // nil") and dropped.
  virtual void ScheduleCollectionSync(const std::vector<int64_t>& collection_ids) = 0;
};

// The configuration manager's apply requests that queued jobs make. Each
// asks for an apply on the connected sensors concerned, starts that work in
// the background and answers at once with a status ("success" when the
// request was taken) or an error.
class ConfigurationManagerApplier {
 public:
  virtual ~ConfigurationManagerApplier() = default;
  virtual util::Result<ConfigurationApplyStatus> ApplyConfigurationToAllSensors(
      const apidclient::RemoteUserContext& user) = 0;
  virtual util::Result<ConfigurationApplyStatus> ApplyConfigurationToExporterFilter(
      const apidclient::RemoteUserContext& user, int64_t filter_id) = 0;
  virtual util::Result<ConfigurationApplyStatus> ApplyConfigurationToGroup(const apidclient::RemoteUserContext& user,
                                                                           int64_t group_id) = 0;
  virtual util::Result<ConfigurationApplyStatus> ApplyConfigurationToPolicy(const apidclient::RemoteUserContext& user,
                                                                            int64_t policy_id) = 0;
  virtual util::Result<ConfigurationApplyStatus> ApplyConfigurationToSensor(const apidclient::RemoteUserContext& user,
                                                                            const std::string& uid) = 0;
};

// The health monitor as start-up and the notification settings see it.
class Monitor {
 public:
  virtual ~Monitor() = default;
  // Never blocks: the loop re-reads its interval setting before its next
  // check.
  virtual void RestartTimer() = 0;
  // Starts the monitoring loop in its own task and returns.
  virtual util::Status Start() = 0;
  // Ends the loop.
  virtual void Stop() = 0;
};

// The notifier as the sensor database sees it.
class NotificationDeliveryService {
 public:
  virtual ~NotificationDeliveryService() = default;
  // Never blocks: queues the notification for delivery, or fails at once
  // when the queue is full or the notifier has stopped.
  virtual util::Status Notify(const Notification& notification) = 0;
};

}  // namespace tavrin::domain
