// Start-up, steps 19 to 22: the server settings, the connector runtime and
// the connectors, the web TLS configuration.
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

}  // namespace tavrin::cmd::vantrel_tavrind
