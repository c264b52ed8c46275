// Apply requests: a sensor, a group, the sensors of a policy or exporter
// filter, or every sensor brought to its desired state; a refresh of one
// sensor now. Each marks the connections concerned, queues their cycles
// and answers at once; the caller's context travels into the cycles. The
// proxy to a sensor's own API and the auto-scaling report are here too.
#include "domain/errors.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/reentrant.h"
#include "security/commoncriteria/commoncriteria.h"
#include "sensorapi/configuration/cycle.h"
#include "sensorapi/configuration/manager.h"
#include "sensordb/sensordb.h"

#include "lib/httpforwarder/forwarder.h"

namespace tavrin::sensorapi::configuration {

namespace cc = security::commoncriteria;

namespace {

// The status of several requests: "success" until the first other one,
// which stays; the first error.
struct combined {
  std::string status = std::string(ApplyStatusSuccess);
  std::optional<util::Error> err;
  // Pending followed by in-progress stays pending. With nothing added the status stays "success",
  // which is the answer for an empty list of sensors.
  void add(const ApplyOutcome& o) {
    if (status == ApplyStatusSuccess && o.status != ApplyStatusSuccess) status = o.status;
    if (o.err && !err) err = o.err;
  }
};

// An error hides the status: the caller gets one or the other, even if cycles were started for
// some of the sensors.
util::Result<domain::ConfigurationApplyStatus> asResult(const ApplyOutcome& o) {
  if (o.err) return util::Fail(*o.err);
  return o.status;
}

}  // namespace

bool Manager::startRequestedCycle(const SensorDriverPtr& d, const ConnectionPropertiesPtr& props,
                                  const RemoteUserContext* user, bool setRequest, bool markInProgress) {
  // Held to the end of the function. Without an entry nothing is touched or queued, and the caller
  // gets false.
  auto entry = life_.Enter();
  if (!entry) return false;
  vxsync::ReentrantLocker locker(props->Lock, vxsync::LockContext{props->RemoteIdentity});
  locker.LockExclusive();
  // The flag is set and the request queued under one exclusive lock, so no other holder of the
  // lock sees the one without the other.
  if (setRequest) props->configurationApplyRequested = true;
  // Only a finished, successful state is turned back to in-progress; any other state keeps its own
  // text.
  if (markInProgress && props->ApplyStatusProperties && props->ApplyStatusProperties->Succeeded())
    props->ApplyStatusProperties->ConfigurationApplyStatus = std::string(ApplyStatusInProgress);
  std::shared_ptr<const RemoteUserContext> ctx;
  // The cycle may run after the request has been answered, so it gets its own copy of the user
  // instead of a reference to the caller's object. Without a user the context stays null.
  if (user) ctx = std::make_shared<apidclient::SimpleRemoteUserContext>(apidclient::SimpleRemoteUserContext::From(*user));
  queueRequest(*props, fetchMetricsSession(std::move(ctx), cc::Take()), d);
  locker.Unlock();
  return true;
}

ApplyOutcome Manager::ApplyToSensor(const RemoteUserContext& user, const std::string& uid) {
  logctl::Debugf("ApplyConfigurationToSensor %v", uid);
  // Checked before the connections, so that an unknown uid is an error while a known sensor that
  // is not connected is merely pending.
  if (auto id = db_.GetSensorID(uid); !id)
    return {std::string(ApplyStatusUnknown), util::Errorf("sensor %s not found: %w", uid, domain::ErrNotFound)};
  auto drivers = connected_.GetAll(uid);
  if (drivers.empty()) return {std::string(ApplyStatusPending), std::nullopt};
  // One uid may have several connections, and each one with properties gets a cycle of its own.
  // The request flag is set here, which sets an apply apart from a refresh.
  for (const auto& d : drivers)
    if (auto props = GetConnProps(d.get())) startRequestedCycle(d, props, &user, true, false);
  return {std::string(ApplyStatusInProgress), std::nullopt};
}

ApplyOutcome Manager::applyToUIDs(const RemoteUserContext& user, const util::Result<domain::UIDList>& uids) {
  // If the list could not be read nothing was started, hence unknown and the list's error.
  if (!uids) return {std::string(ApplyStatusUnknown), uids.error()};
  combined out;
  // An error on one sensor does not stop the others; the first one is kept for the answer.
  for (const auto& uid : *uids) out.add(ApplyToSensor(user, uid));
  return {out.status, out.err};
}

ApplyOutcome Manager::ApplyToAllSensors(const RemoteUserContext& user) {
  // A source that is already set is kept; otherwise the database is asked for the sensors of the
  // whole installation.
  if (!getSensorUIDs_) getSensorUIDs_ = [this] { return db_.GetSensorUIDs(std::nullopt); };
  auto uids = getSensorUIDs_();
  // Nothing was started: the outcome is not known, whatever the list's
  // failure was.
  if (!uids) return {std::string(ApplyStatusUnknown), util::Errorf("ApplyConfigurationToAllSensors: %w", uids.error())};
  const std::string name = user.Username();
  combined out;
  // The first error becomes the result, wrapped with the name of the operation. Later ones would
  // be lost, so they are logged with their sensor.
  auto failed = [&](const std::string& uid, const util::Error& e) {
    if (!out.err) {
      out.err = util::Errorf("ApplyConfigurationToAllSensors: %w", e);
    } else {
      logctl::Warnf("ApplyConfigurationToAllSensors on sensor: %v, err: %v", uid, e);
    }
  };
  for (const auto& uid : *uids) {
    // The desired state is written before the cycle is queued, so the cycle does not start from
    // the old one. A failure is noted, but the remaining steps for this sensor still run.
    if (auto st = db_.UpdateSensorDesiredState(uid, name); !st) failed(uid, st.error());
    // The last updater is recorded on the sensor's own record, read first:
    // a record carrying only the uid would clear its group and tenant.
    if (auto rec = db_.GetSensorByUID(uid); !rec) {
      failed(uid, rec.error());
    } else {
      rec->UpdatedBy = name;
      if (auto st = db_.UpdateSensor(*rec, domain::SensorTags::Keep); !st) failed(uid, st.error());
    }
    auto o = ApplyToSensor(user, uid);
    if (o.err) failed(uid, *o.err);
    // Only the status is added, because the error has already gone through failed.
    out.add({o.status, std::nullopt});
  }
  return {out.status, out.err};
}

util::Result<domain::ConfigurationApplyStatus> Manager::ApplyConfigurationToSensor(const RemoteUserContext& user,
                                                                                   const std::string& uid) {
  return asResult(ApplyToSensor(user, uid));
}

util::Result<domain::ConfigurationApplyStatus> Manager::ApplyConfigurationToGroup(const RemoteUserContext& user,
                                                                                  int64_t group_id) {
  return asResult(applyToUIDs(user, db_.GetSensorUIDsByGroupID(group_id)));
}

util::Result<domain::ConfigurationApplyStatus> Manager::ApplyConfigurationToPolicy(const RemoteUserContext& user,
                                                                                   int64_t policy_id) {
  return asResult(applyToUIDs(user, db_.GetSensorUIDsByPolicyID(policy_id)));
}

util::Result<domain::ConfigurationApplyStatus> Manager::ApplyConfigurationToExporterFilter(
    const RemoteUserContext& user, int64_t filter_id) {
  return asResult(applyToUIDs(user, db_.GetSensorUIDsByFilterID(filter_id)));
}

util::Result<domain::ConfigurationApplyStatus> Manager::ApplyConfigurationToAllSensors(const RemoteUserContext& user) {
  return asResult(ApplyToAllSensors(user));
}

// Same work as ApplyConfigurationToGroup, but the caller gets the status next to the error instead
// of only one of them.
ApplyOutcome Manager::ApplyToGroup(const RemoteUserContext& user, int64_t group_id) {
  return applyToUIDs(user, db_.GetSensorUIDsByGroupID(group_id));
}

// Uses a single connection of the sensor, unlike an apply, and does not set the request flag. A
// null user gives a cycle without a caller's context.
void Manager::BeginRefreshSensorMetrics(const RemoteUserContext* user, std::string_view uid, bool markInProgress) {
  auto d = connected_.Get(uid);
  ConnectionPropertiesPtr props;
  if (d) {
    logctl::Debugf("Refreshing sensor metrics for %v.", uid);
    props = GetConnProps(d.get());
  }
  // Not an error: with no connection, or one without properties, there is nothing to refresh.
  if (!d || !props) {
    logctl::Debugf("Refreshing sensor metrics for %v not required. no connection.", uid);
    return;
  }
  startRequestedCycle(d, props, user, false, markInProgress);
}

AutoScalingProperties Manager::GetAutoScalingProperties(std::string_view uid) const {
  AutoScalingProperties out;
  auto drivers = connected_.GetAll(uid);
  if (drivers.empty()) return out;
  // The first connection speaks for all instances of the sensor.
  out.Capable = drivers.front()->SupportsAutoScaling();
  out.ConnectedInstances = static_cast<int64_t>(drivers.size());
  // Without auto-scaling the number of connections is still reported, but no properties.
  if (!out.Capable) return out;
  for (const auto& d : drivers) {
    if (auto p = GetConnProps(d.get())) {
      out.Properties.push_back(std::move(p));
    } else {
      // Keeps the count equal to the number of properties returned: three connections, one of them
      // without properties, give 2 and two entries.
      --out.ConnectedInstances;
    }
  }
  return out;
}

util::Status Manager::HandleForward(std::string_view uid, std::string_view path, webctx::Context& req,
                                    const RemoteUserContext& caller, std::string_view accessLevel,
                                    const metadata::MorskApidCommand* command) {
  auto d = connected_.Get(uid);
  // Answers 502 both when the sensor is not connected and when no forwarder is set.
  if (!d || !httpForwarder_) return httputil::HTTPMessage(req, 502, "Not connected to upstream sensor");
  ConfigMetadataPtr params;
  if (auto props = GetConnProps(d.get())) {
    // The lock covers only taking the pointer. The forwarded request may last long and must not
    // hold up the cycles, and params keeps the metadata alive meanwhile. It stays null if the
    // connection has no properties.
    std::shared_lock lock(props->Lock);
    params = props->metadata;
  }
  return const_cast<httpforwarder::Server*>(httpForwarder_)->HandleForward(*d, path, req, caller, accessLevel, command,
                                                                           params.get());
}

}  // namespace tavrin::sensorapi::configuration
