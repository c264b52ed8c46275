#include "security/datastore/usermgmt/account.h"

#include "security/audit/middleware.h"
#include "security/permission/permission.h"
#include "serversettings/serversettings.h"
#include "web/router.h"

namespace tavrin::security::datastore::usermgmt {

AccountRoutes::AccountRoutes(AccountServices services) : sv_(std::move(services)) {}

serversettings::ServerSettings& AccountRoutes::Settings() const {
  return sv_.settings ? *sv_.settings : serversettings::Global();
}

util::TimePoint AccountRoutes::Now() const {
  if (sv_.now) return sv_.now();
  return std::chrono::time_point_cast<util::TimePoint::duration>(std::chrono::system_clock::now());
}

std::vector<AccountRoute> AccountRoutes::Routes() {
  auto h = [this](util::Status (AccountRoutes::*m)(webctx::Context&)) {
    return [this, m](webctx::Context& c) { return (this->*m)(c); };
  };
  using audit::ActionType;
  const std::vector<std::string> myself = {"get_user_myself"};
  const std::vector<std::string> edit_or_myself = {"edit_all_users", "get_user_myself"};
  return {
      {"PATCH", "/userinfo", h(&AccountRoutes::switchMySessionTenant), myself, std::nullopt},
      {"GET", "/userinfo", h(&AccountRoutes::getMySession), myself, std::nullopt},
      {"PUT", "/current/password-reset", h(&AccountRoutes::putPasswordReset), edit_or_myself, std::nullopt, true},
      {"GET", "/current/settings/:key", h(&AccountRoutes::getSelfSetting), {"list_all_users", "get_user_myself"},
       std::nullopt},
      {"PUT", "/current/settings/:key", h(&AccountRoutes::putSelfSetting), edit_or_myself, std::nullopt},
  };
}

void AccountRoutes::Register(web::Group& api, webctx::Middleware password_reset_hook) {
  for (auto& r : Routes()) {
    std::vector<webctx::Middleware> mw;
    if (r.action_type) mw.push_back(audit::SetActionType(*r.action_type));
    if (!r.guard.empty()) mw.push_back(permission::RequirePermissionAction(r.guard));
    if (r.password_reset_hook && password_reset_hook) mw.push_back(password_reset_hook);
    api.Add(r.method, r.path, std::move(r.handler), std::move(mw));
  }
}

}  // namespace tavrin::security::datastore::usermgmt
