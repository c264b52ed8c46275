/*
 * Keeps the services the account handlers work through, supplies fallbacks for the settings and
 * the clock, and hands out a map from slot name to a handler bound to this object.
 */
#include "security/datastore/usermgmt/account.h"

#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::usermgmt {

AccountRoutes::AccountRoutes(AccountServices services) : sv_(std::move(services)) {}

serversettings::ServerSettings& AccountRoutes::Settings() const {
  return sv_.settings ? *sv_.settings : serversettings::Global();
}

// An empty clock function falls back to the system clock; checkPwMinDays measures a password's age
// against this time.
util::TimePoint AccountRoutes::Now() const { return sv_.now ? sv_.now() : std::chrono::system_clock::now(); }

std::map<std::string, webctx::Handler> AccountRoutes::Handlers() {
  std::map<std::string, webctx::Handler> out;
  auto bind = [&](const char* name, util::Status (AccountRoutes::*m)(webctx::Context&)) {
    // Each entry holds the raw this pointer, so the AccountRoutes object must stay alive and in
    // place for as long as the handlers can be called.
    out[name] = [this, m](webctx::Context& c) { return (this->*m)(c); };
  };
  bind("switchMySessionTenant", &AccountRoutes::switchMySessionTenant);
  bind("getMySession", &AccountRoutes::getMySession);
  bind("putPasswordReset", &AccountRoutes::putPasswordReset);
  bind("getSelfSetting", &AccountRoutes::getSelfSetting);
  bind("putSelfSetting", &AccountRoutes::putSelfSetting);
  bind("getSettings", &AccountRoutes::getSettings);
  bind("getSettingsKey", &AccountRoutes::getSettingsKey);
  bind("patchSettings", &AccountRoutes::patchSettings);
  bind("enrollEndpoint", &AccountRoutes::enrollEndpoint);
  bind("post2faReset", &AccountRoutes::post2faReset);
  bind("postRecoveryCodes", &AccountRoutes::postRecoveryCodes);
  bind("getAuthProviders", &AccountRoutes::getAuthProviders);
  bind("putAuthProvidersID", &AccountRoutes::putAuthProvidersID);
  return out;
}

}  // namespace tavrin::security::datastore::usermgmt
