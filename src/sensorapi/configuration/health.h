// Sensor health: the services a sensor reports and its metrics judged
// against the metric limits, into "healthy", "warning" or "failed".
#pragma once

#include <string>
#include <vector>

#include "domain/records.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/limits.h"

namespace tavrin::sensorapi::configuration {

// The health of one poll being built.
struct sensorHealth {
  domain::SensorServicesHealth* services = nullptr;
  domain::SensorHealth nonServiceHealth = std::string(domain::SensorHealthHealthy);
};

// Merges the instances' services (a "Failed" or "Warning" of any instance
// wins for the name), rebuilds FailedServices and worsens OverallHealth;
// suppressed service ids never count.
void checkServicesHealth(const HealthSettings& s, domain::SensorServicesHealth& h);

// The services and the connection's metrics against the limits; rebuilds
// the three metric lists of the connection (its lock held by the caller).
void checkHealth(const HealthSettings& s, ConnectionProperties& c, sensorHealth& h);

// The services of every connected instance of one sensor, each asked
// afresh with `refresh`, else taken from its last services record. With
// `refresh` each instance's record is replaced under its lock (an
// auto-scaling instance's with its own services only); without, no record
// changes. "unknown" without an instance. Runs on a blocking thread: the
// drivers are called.
domain::SensorServicesHealth GetServicesHealth(const HealthSettings& s, const std::vector<SensorDriverPtr>& instances,
                                               const RemoteUserContext* ctx, bool refresh);

}  // namespace tavrin::sensorapi::configuration
