// Start-up, steps 19 to 25: the server settings, the connector runtime and
// the connectors, the web TLS configuration, the Suricata rule updater and
// the content processors, the offline images and the backups.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 19. The server settings migrated in the user store.
void migrateServerSettings(Parts& p);
// 20. The GraphQL side's connector runtime: folders, resolvers, runner and
// the file-source processor over the sensor database and the sensor API
// object; the sensor database seals connector secrets by its forms. Its
// runs are stopped before the stores they write close.
void setUpConnectorRuntime(Parts& p, ReleaseStack& releases);
// 21. Every linked connector describes itself once, and the connectors'
// texts are checked; any failure stops the start.
void loadAllConnectors(Parts& p);
// 22. The web TLS configuration when a TLS key is set, or the process ends.
void buildWebTLS(Parts& p);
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
