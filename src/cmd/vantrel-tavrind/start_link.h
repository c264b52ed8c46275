// Start-up, steps 38 to 40: the stop signals taken, the sensor-link
// listener and server started, the start-up lock released.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;

// Subscribed before the first port opens (the sensor link's): once a
// sensor or client can reach the server, a stop signal is an orderly stop,
// kept until step 51 takes it.
void subscribeStopSignals(Parts& p);
// 38. What the sensor-link server serves on; with TLS, its certificate's
// validity logged, its server name the settings' default and its paths
// watched by the health monitor.
void buildSensorLinkListener(Parts& p);
// 39. The sensor-link server: its own framework instance with the
// appliance route, the software-sensor route outside single-sensor mode and
// the offline content endpoint; its serving task started.
void startSensorLinkServer(Parts& p);
// 40. The start-up window ends: shell commands may run again.
void releaseStartupLock(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
