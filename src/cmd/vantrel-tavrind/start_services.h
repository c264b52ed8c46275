// Start-up, steps 26 to 31: what the web shell serves and logs in with: the
// health monitor, the notifier, the file-manager API object and the LDAP,
// RADIUS and OAuth2 parts.
#pragma once

namespace tavrin::cmd::vantrel_tavrind {

struct Parts;
class ReleaseStack;

// 26. The health monitor: notifications stored in the sensor database, the
// fill level of the data path's file system, the web certificate.
void createHealthMonitor(Parts& p);
// 27. The notifier, then the sensor database's delivery service.
void createNotifier(Parts& p, ReleaseStack& releases);
// 28. The file and notification routes over the sensor database, the
// settings of the user store, the health monitor and the notifier.
void createFileManagerAPI(Parts& p);
// 29. The LDAP provider from the INI file that "auth" names. A file that
// cannot be used leaves the server without LDAP logins; a failed
// connection test is logged and the provider stays (the settings are read
// again at every login).
void createLDAPProvider(Parts& p);
// 30. The RADIUS provider from "radius-config". A file that does not
// enable it is only noted; any other failure is an error. Either way the
// server runs on without RADIUS logins.
void createRADIUSProvider(Parts& p);
// 31. The OAuth2 manager: the "oauth2" lifetimes, the token store, and the
// clients of the user store with their secrets in the sensor database.
void createOAuth2Manager(Parts& p);

}  // namespace tavrin::cmd::vantrel_tavrind
