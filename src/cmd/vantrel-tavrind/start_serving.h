// Start-up, steps 48 to 53: the background tasks and the listeners
// started, the wait for a stop signal, the graceful stop and the releases.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 48. The sensor database's file-store collector and notification
// groomer.
void startSensorDatabaseTasks(Parts& p, ReleaseStack& releases);
// 49. The health monitor; a failed start is only logged.
void startHealthMonitor(Parts& p, ReleaseStack& releases);
// 50. The main listener, then the plain-HTTP, unix-socket and profiling
// listeners when configured, each a task that reports the end of its
// serving.
void startListeners(Parts& p);
// 51. Waits for SIGINT or SIGTERM.
void waitForStopSignal(Parts& p);
// 52. Drains every server within 10 s before anything is released, so no
// request runs on against closed stores, or the process ends; then the
// sensor links end and the background work without a release is joined,
// while every store is still open.
void stopGracefully(Parts& p);
// 53. The web servers' threads end, then the releases run from the top
// down.
void runReleases(Parts& p, ReleaseStack& releases);

}  // namespace tavrin::cmd::vantrel_tavrind
