// Start-up, step 18: the sensor API object, the hub the routes, the content
// processors and the connectors reach the stores and the sensors through.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 18. The sensor API object over the configuration manager (its applies,
// connected sensors and settings hooks) and the job queue, with its upgrade
// facade and the connector runtime it invokes.
void createSensorAPIObject(Parts& p, ReleaseStack& releases);

}  // namespace tavrin::cmd::vantrel_tavrind
