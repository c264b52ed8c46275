// Start-up, steps 14 to 17: the event buses and the metrics, the
// configuration manager and the job queue.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 14. The event bus, and the buses the metrics store signals after a save
// that wrote points, with the raw saves' subscribers.
void createEventBus(Parts& p);
// 15. Outside single-sensor mode: the metrics gatherer over the store's
// groups and, unless storage is off, the time-series store with its raw
// and aggregate savers started.
void createMetrics(Parts& p, ReleaseStack& releases);
// 16. The Zeek bundle store and the configuration manager over both sensor
// links.
void createConfigurationManager(Parts& p);
// 17. Outside single-sensor mode: the embedded broker and its client.
void startJobQueue(Parts& p, ReleaseStack& releases);

}  // namespace tavrin::cmd::vantrel_tavrind
