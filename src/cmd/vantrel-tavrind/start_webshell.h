// Start-up, steps 32 to 37: the web shell, its global middleware and its
// server, the liveness route, the SAML set-up and the web UI.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 32. The web shell: the framework instance and the login service with the
// LDAP and RADIUS providers and the TACACS+ provider of the "tacacs-plus"
// block; beside one sensor, the hook that makes a system user's own
// password change that sensor's account password too.
void createWebShell(Parts& p);
// 33. Recovery, CSRF, request id, security headers, compression; then the
// web servers' I/O threads.
void addGlobalMiddleware(Parts& p);
// 34. The web shell's server with its time limits; it carries the main
// listener (TLS or not) and the plain-HTTP one.
void createWebServer(Parts& p);
// 35. GET "/ping" over the process-wide configuration manager.
void registerLivenessRoute(Parts& p);
// 36. SAML set-up in the background while the server already serves: its
// routes are in the table from the start and answer once set-up reaches
// them; a failed set-up ends the process.
void startSAMLSetup(Parts& p, ReleaseStack& releases);
// 37. Unless "disable-web-ui": the web UI's routes.
void enableWebUI(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
