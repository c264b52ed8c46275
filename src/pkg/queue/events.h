// The two queued configuration events. A policy update says that some
// policies (or the global group) changed: its processing recomputes the
// desired state of every sensor they reach and asks the configuration
// manager to apply it. A sensor apply asks for the stored desired state of
// one sensor to be applied. Both carry the user context of the request that
// caused them; it names on whose behalf the work is recorded and is not a
// login of its own (only the server itself can publish: the broker requires
// its token).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/queue.h"
#include "lib/apidclient/usercontext.h"

namespace tavrin::pkg::queue {

inline constexpr std::string_view kPolicyNamespace = "POLICY_EVENTS";
inline constexpr std::string_view kPolicySubject = "policy_update";
inline constexpr std::string_view kSensorNamespace = "SENSOR_EVENTS";
inline constexpr std::string_view kSensorSubject = "sensor_apply";

// The stream of an event object; the flag belongs to the object, so every
// new event asks for its stream again (the broker answers a repeated
// creation with success).
struct NatsBaseEvent {
  std::string namespace_;
  std::string subject;
  bool streamAdded = false;
};

// The stream operations that every event takes from its NatsBaseEvent.
class NatsEvent : public domain::Event {
 public:
  explicit NatsEvent(std::shared_ptr<NatsBaseEvent> base) : base_(std::move(base)) {}
  std::string Namespace() const override { return base_->namespace_; }
  std::string Subject() const override { return base_->subject; }
  bool StreamAdded() const override { return base_->streamAdded; }
  void SetStreamAddedTrue() override { base_->streamAdded = true; }

 protected:
  std::shared_ptr<NatsBaseEvent> base_;
};

class PolicyUpdatesEvent final : public NatsEvent {
 public:
  using NatsEvent::NatsEvent;
  // {"IsGlobalPolicy":...,"PolicyID":[...] or null,"RemoteUserContext":{...}}
  util::Result<std::string> Serialize() const override;
  util::Status Deserialize(std::string_view body) override;
  // The ids separated by single blanks ("3 7"); empty for the global form.
  std::string MessageID() const override;
  // Recomputes and applies every sensor the event reaches, each once, all of
  // them even when some fail; the failures joined are the result (the event
  // is then delivered again). A sensor that no longer exists counts as done.
  util::Status Process(const domain::QueueMessage& msg, domain::Queue& queue, domain::QueueEventRepo& db,
                       domain::ConfigurationManagerApplier& applier) const override;

  bool IsGlobalPolicy = false;
  std::optional<std::vector<int64_t>> PolicyIDs;
  apidclient::SimpleRemoteUserContext RemoteUserContext;
};

// What a policy update does, with or without a broker: the sensors of the
// policies (of the global group when `global`) recomputed and applied, each
// once, all of them even when some fail; the failures joined are the
// result. A sensor that no longer exists counts as done.
util::Status ApplyPolicyUpdate(domain::QueueEventRepo& db, domain::ConfigurationManagerApplier& applier, bool global,
                               const std::vector<int64_t>& policy_ids,
                               const apidclient::SimpleRemoteUserContext& user);

class SensorApplyEvent final : public NatsEvent {
 public:
  using NatsEvent::NatsEvent;
  // {"SensorUID":...,"RemoteUserContext":{...}}
  util::Result<std::string> Serialize() const override;
  util::Status Deserialize(std::string_view body) override;
  std::string MessageID() const override { return SensorUID; }
  // Applies the sensor's stored desired state (not recomputed: the bulk
  // edit that published the event stored it). A sensor that no longer
  // exists counts as done.
  util::Status Process(const domain::QueueMessage& msg, domain::Queue& queue, domain::QueueEventRepo& db,
                       domain::ConfigurationManagerApplier& applier) const override;

  std::string SensorUID;
  apidclient::SimpleRemoteUserContext RemoteUserContext;
};

std::unique_ptr<PolicyUpdatesEvent> NewPolicyUpdateEvent(std::vector<int64_t> policy_ids,
                                                         const apidclient::RemoteUserContext& user);
std::unique_ptr<PolicyUpdatesEvent> NewGlobalPolicyUpdateEvent(const apidclient::RemoteUserContext& user);
std::unique_ptr<SensorApplyEvent> NewSensorApplyEvent(std::string sensor_uid,
                                                      const apidclient::RemoteUserContext& user);

}  // namespace tavrin::pkg::queue
