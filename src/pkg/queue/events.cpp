/*
 * Turns configuration changes into queue messages and carries them out when they are delivered.
 * The New functions build an event with its stream names, and Serialize writes its JSON body.
 * Process decodes a delivered body into a fresh event and works from that. A policy update first
 * collects the sensors it reaches and has their state recomputed, then applies them one by one; a
 * sensor event goes straight to the apply. Both treat a sensor that no longer exists as done and
 * return other errors to the caller.
 */
#include "pkg/queue/events.h"

#include <set>

#include "domain/errors.h"
#include "domain/repo.h"
#include "domain/services.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/recordtext.h"

namespace tavrin::pkg::queue {

namespace {

// The wire forms, keys in the order peers expect.
struct WirePolicy {
  bool IsGlobalPolicy = false;
  // Not set for the global form, which is written as null; a set but empty list stays distinct
  // from that.
  std::optional<std::vector<int64_t>> PolicyID;
  apidclient::SimpleRemoteUserContext RemoteUserContext;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("IsGlobalPolicy", &WirePolicy::IsGlobalPolicy),
                          Field("PolicyID", &WirePolicy::PolicyID),
                          Field("RemoteUserContext", &WirePolicy::RemoteUserContext));
  }
};

struct WireSensor {
  std::string SensorUID;
  apidclient::SimpleRemoteUserContext RemoteUserContext;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("SensorUID", &WireSensor::SensorUID),
                          Field("RemoteUserContext", &WireSensor::RemoteUserContext));
  }
};

// Switches the trailing newline off, so that the body ends with the JSON object itself.
template <class T>
util::Result<std::string> Body(const T& wire) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(wire, opts);
}

// Each call makes a base of its own with the stream not yet added. Events built on the same base
// share that flag.
std::shared_ptr<NatsBaseEvent> Base(std::string_view ns, std::string_view subject) {
  return std::make_shared<NatsBaseEvent>(NatsBaseEvent{std::string(ns), std::string(subject), false});
}

// A sensor deleted after the event was published has nothing left to apply.
bool SensorGone(const util::Error& e) { return e.Is(domain::ErrNotFound); }

// A missing sensor gives Ok, because an error would have the event delivered again with nothing
// left to do. Other errors are logged here and also returned.
util::Status ApplySensor(const std::string& uid, const apidclient::SimpleRemoteUserContext& user,
                         domain::ConfigurationManagerApplier& applier) {
  auto applied = applier.ApplyConfigurationToSensor(user, uid);
  if (!applied) {
    if (SensorGone(applied.error())) {
      logctl::Infof("sensor %s no longer exists; nothing to apply", uid);
      return util::Ok();
    }
    logctl::Errorf("Failed to apply configuration: %v", applied.error());
    return util::Fail(applied.error());
  }
  return util::Ok();
}

}  // namespace

util::Result<std::string> PolicyUpdatesEvent::Serialize() const {
  return Body(WirePolicy{IsGlobalPolicy, PolicyIDs, RemoteUserContext});
}

// The members change only after the whole body has been decoded, so a body that fails leaves the
// event as it was.
util::Status PolicyUpdatesEvent::Deserialize(std::string_view body) {
  auto w = vxjson::DecodeRecord<WirePolicy>(body);
  if (!w) return util::Fail(w.error());
  IsGlobalPolicy = w->IsGlobalPolicy;
  PolicyIDs = std::move(w->PolicyID);
  RemoteUserContext = std::move(w->RemoteUserContext);
  return util::Ok();
}

// Order and duplicates are kept: 7, 3, 3 gives "7 3 3", which differs from the id for 3, 7. A
// missing list and an empty one both give an empty id.
std::string PolicyUpdatesEvent::MessageID() const {
  std::string id;
  if (PolicyIDs)
    for (auto p : *PolicyIDs) id += (id.empty() ? "" : " ") + std::to_string(p);
  return id;
}

util::Status ApplyPolicyUpdate(domain::QueueEventRepo& db, domain::ConfigurationManagerApplier& applier, bool global,
                               const std::vector<int64_t>& policy_ids,
                               const apidclient::SimpleRemoteUserContext& user) {
  // A sensor reached by several policies is handled once: if policy 3 reaches a and b, and policy
  // 7 reaches b and c, the set holds a, b, c.
  std::set<std::string> uids;
  if (global) {
    auto all = db.GetSensorUIDsForGlobalGroup();
    // A failed lookup, here or below, ends the update before any sensor has been recomputed or
    // applied.
    if (!all) return util::Fail(all.error());
    uids.insert(all->begin(), all->end());
  } else {
    for (auto id : policy_ids) {
      auto some = db.GetSensorUIDsByPolicyID(id);
      if (!some) return util::Fail(some.error());
      uids.insert(some->begin(), some->end());
    }
  }

  // Every sensor is handled even when an earlier one failed: one broken
  // sensor must not keep the others from their new configuration.
  // The sensors are recomputed together (the store batches them), and each
  // is applied as soon as its new state is stored: the first sensors'
  // applies run while the later ones are still recomputed.
  std::vector<util::Error> failures;
  // The callback gets an index into this list, so the list must keep its order until the call has
  // ended.
  const std::vector<std::string> list(uids.begin(), uids.end());
  // The callback refers to locals of this function and appends to failures without a lock. It
  // relies on the store making its calls one at a time and finishing them before it returns.
  db.UpdateSensorsDesiredStateEach(list, user.Username(), [&](size_t i, const util::Status& recomputed) {
    const std::string& uid = list[i];
    logctl::Debugf("send sensor uid %s", uid);
    if (!recomputed) {
      if (SensorGone(recomputed.error())) {
        logctl::Infof("sensor %s no longer exists; nothing to recompute", uid);
        return;
      }
      // Without a newly stored state there is nothing new to apply, so this sensor's apply is left
      // out.
      failures.push_back(recomputed.error());
      return;
    }
    if (auto st = ApplySensor(uid, user, applier); !st) failures.push_back(st.error());
  });
  if (failures.empty()) return util::Ok();
  // A single failure is returned unchanged; joining is for two or more.
  return util::Fail(failures.size() == 1 ? failures.front() : util::Error::Join(failures));
}

// The object itself is const and stays untouched: it lends only its base to the event decoded from
// the message, so its own fields play no part.
util::Status PolicyUpdatesEvent::Process(const domain::QueueMessage& msg, domain::Queue&, domain::QueueEventRepo& db,
                                         domain::ConfigurationManagerApplier& applier) const {
  PolicyUpdatesEvent event(base_);
  if (auto st = event.Deserialize(msg.Data); !st) return st;
  // A body that is not global and has a null list names no policy, so it reaches no sensor.
  return ApplyPolicyUpdate(db, applier, event.IsGlobalPolicy, event.PolicyIDs.value_or(std::vector<int64_t>{}),
                           event.RemoteUserContext);
}

util::Result<std::string> SensorApplyEvent::Serialize() const { return Body(WireSensor{SensorUID, RemoteUserContext}); }

util::Status SensorApplyEvent::Deserialize(std::string_view body) {
  auto w = vxjson::DecodeRecord<WireSensor>(body);
  if (!w) return util::Fail(w.error());
  SensorUID = std::move(w->SensorUID);
  RemoteUserContext = std::move(w->RemoteUserContext);
  return util::Ok();
}

// Unlike a policy update, this does not use the repository: the desired state is applied as it is
// stored.
util::Status SensorApplyEvent::Process(const domain::QueueMessage& msg, domain::Queue&, domain::QueueEventRepo&,
                                       domain::ConfigurationManagerApplier& applier) const {
  SensorApplyEvent event(base_);
  if (auto st = event.Deserialize(msg.Data); !st) return st;
  logctl::Debugf("send sensor uid %s", event.SensorUID);
  return ApplySensor(event.SensorUID, event.RemoteUserContext, applier);
}

// IsGlobalPolicy stays false, so the ids alone decide which sensors are reached.
std::unique_ptr<PolicyUpdatesEvent> NewPolicyUpdateEvent(std::vector<int64_t> policy_ids,
                                                         const apidclient::RemoteUserContext& user) {
  auto e = std::make_unique<PolicyUpdatesEvent>(Base(kPolicyNamespace, kPolicySubject));
  e->PolicyIDs = std::move(policy_ids);
  e->RemoteUserContext = apidclient::SimpleRemoteUserContext::From(user);
  return e;
}

// PolicyIDs stays unset, so the list is null in the body and MessageID is empty for every global
// update.
std::unique_ptr<PolicyUpdatesEvent> NewGlobalPolicyUpdateEvent(const apidclient::RemoteUserContext& user) {
  auto e = std::make_unique<PolicyUpdatesEvent>(Base(kPolicyNamespace, kPolicySubject));
  e->IsGlobalPolicy = true;
  e->RemoteUserContext = apidclient::SimpleRemoteUserContext::From(user);
  return e;
}

// The uid serves as the message id too, so two events for the same sensor have equal ids.
std::unique_ptr<SensorApplyEvent> NewSensorApplyEvent(std::string sensor_uid,
                                                      const apidclient::RemoteUserContext& user) {
  auto e = std::make_unique<SensorApplyEvent>(Base(kSensorNamespace, kSensorSubject));
  e->SensorUID = std::move(sensor_uid);
  e->RemoteUserContext = apidclient::SimpleRemoteUserContext::From(user);
  return e;
}

}  // namespace tavrin::pkg::queue
