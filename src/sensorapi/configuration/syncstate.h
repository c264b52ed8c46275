// Desired-state synchronisation, run in every pass of a sensor's cycle
// right before the delta: which of the sensor's own changes the server
// adopts into its desired state (so the next apply does not undo them), and
// the desired state of a sensor seen for the first time. A value changed
// on the sensor is adopted unless a policy governs it or it is a password;
// the "sensor" server settings always win; package switches are adopted
// only without a policy; a sensor in auto-scaling mode adopts nothing.
//
// Runs on the cycle thread with the record's lock held; every failure is
// returned and makes that pass skip applying.
#pragma once

#include "domain/repo.h"
#include "sensorapi/configuration/connprops.h"

namespace tavrin::sensorapi::configuration {

// The connected set's election of a software sensor's instances: whether
// the driver's sensor now runs in auto-scaling mode.
class autoScalingElection {
 public:
  virtual ~autoScalingElection() = default;
  virtual bool AutoScalingEnable(SensorDriver& driver) = 0;
};

// `sensorSettings` are the server settings of the "sensor" group, which
// every desired state carries; `election` may be none (no election).
util::Status syncDesiredState(ConnectionProperties& c, domain::ConfigManagerRepo& db,
                              const JSONObject& sensorSettings, autoScalingElection* election);

}  // namespace tavrin::sensorapi::configuration
