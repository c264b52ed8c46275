// Desired-state synchronisation: in every poll, right before the delta,
// the sensor's own changes since the server last applied its desired state
// are adopted into that state (unless a policy governs the parameter or it
// is a password), so that the following apply does not undo them; a sensor
// seen for the first time gets its desired state from what it runs. Server
// settings of the group "sensor" always win; package switches toggled on
// the sensor are adopted only without a policy; an instance in auto-scaling
// mode adopts nothing.
//
// Runs on the sensor's fetch-and-apply task with the connection's lock
// held; the database serialises its own writes, each in its own
// transaction, so a failure leaves the state as the last write left it.
#pragma once

#include <optional>

#include "domain/repo.h"
#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::configuration {

// The election of a software sensor's instances (the connected set): the
// instance that established the desired state closes it, and every
// instance continues in auto-scaling mode. The result is the instance's
// auto-scaling mode.
class autoScalingElection {
 public:
  virtual ~autoScalingElection() = default;
  virtual bool AutoScalingEnable(SensorDriver* d) = 0;
};

struct desiredStateSources {
  domain::ConfigManagerRepo* db = nullptr;
  // None: the connection's auto-scaling mode stays clear.
  autoScalingElection* election = nullptr;
  // The server settings of the group "sensor"; none reads the server's.
  std::optional<JSONObject> sensorSettings;
};

// Fails fast, before any database access, without current configuration
// and packages ("syncDesiredState requires current sensor config"), schema
// ("... sensor metadata") or, when exporter instances are configured,
// exporter types ("... sensor exporter metadata"); every database failure
// is returned.
util::Status syncDesiredState(ConnectionProperties& c, const desiredStateSources& s);

}  // namespace tavrin::sensorapi::configuration
