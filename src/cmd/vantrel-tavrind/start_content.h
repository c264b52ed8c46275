// Start-up, steps 23 to 25: the Suricata rule updater and the content
// processors, the offline images and the backups.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 23. The rule updater's logger, and the background work that has no
// release of its own.
void createUpdaterLogger(Parts& p, ReleaseStack& releases);
// 24. The Suricata rule updater over emptied directories.
void createRuleUpdater(Parts& p);
// 24.5. The content processors, then every stored Suricata policy handed to
// the updater.
void startContentProcessors(Parts& p);
// 25. Outside single-sensor mode: the offline-image manager and the backup
// manager, each handed to the sensor API, whose routes for them exist only
// then.
void createOfflineImagesAndBackups(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
