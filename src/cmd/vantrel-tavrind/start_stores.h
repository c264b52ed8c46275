// Start-up, steps 6 to 13: the sensor database, both sensor messengers, the
// user store, the OAuth2 token store and the session cache with the
// FedRAMP and auto-logout settings.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 6. The sensor database (its schema migrated, the stored keys renamed and
// the policies fixed up), in the server's mode.
void openSensorDatabase(Parts& p, ReleaseStack& releases);
// 7. The sensor links' threads and the appliance messenger, key-permission
// check on; the link's settings as it completed them.
void createApplianceMessenger(Parts& p);
// 8. Outside single-sensor mode: the software-sensor messenger.
void createSoftSensorMessenger(Parts& p);
// 9. The user store: PostgreSQL when configured, else the SQLite file.
void openUserStore(Parts& p, ReleaseStack& releases);
// Files that hold secrets, as an older run or a hand may have left them,
// made the owner's only.
void restrictSecretFiles(const Parts& p);
// 10. The OAuth2 token store, in memory only: every grant ends with the
// process.
void createOAuth2TokenStore(Parts& p);
// 11. The session cache; bearer tokens of OAuth2 clients resolve through
// the token store.
void createSessionCache(Parts& p);
// 12. The hardened settings when "security.fedramp_mode.enable" is on.
void checkFedRampMode();
// 13. Auto-logout: the inactivity expiry from the settings.
void applyAutoLogout(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
