// The authentication providers' records: listed with whether each is
// switched on (the switches are server settings), and one provider's name,
// description, type and role mappings changed.
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/describe.h"
#include "security/datastore/userdb/userdb.h"
#include "security/datastore/usermgmt/account.h"
#include "security/datastore/usermgmt/internal.h"
#include "serversettings/serversettings.h"

namespace tavrin::security::datastore::usermgmt {

using vxjson::JSONObject;

namespace {

// The reply of GET "/auth/providers".
struct GetAuthProvidersResp {
  std::vector<userdb::AuthProvider> Providers;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("providers", &GetAuthProvidersResp::Providers));
  }
};

}  // namespace

util::Status AccountRoutes::getAuthProviders(webctx::Context& c) {
  // The store reports no failure of this read: a failed read lists fewer
  // providers, and says why in the log.
  auto providers = sv_.db->Repository().GetAuthProviders();
  if (!providers) logctl::Errorf("getAuthProviders: %v", providers.error());
  std::vector<userdb::AuthProvider> list = providers ? std::move(*providers) : std::vector<userdb::AuthProvider>{};
  // One read of the live settings for every provider's switch.
  const auto set = Settings().Get();
  for (auto& p : list) {
    if (p.ID == "local") {
      p.Enable = true;
    } else if (p.ID == "SAML") {
      p.Enable = !set->SamlIdp1SsoURL.Value().empty();
      if (!set->SamlIdp1Name.Value().empty()) p.Name = set->SamlIdp1Name.Value();
    } else if (p.ID == "tacacs-plus") {
      p.Enable = set->TacacsPlusEnable.Value();
    } else if (p.ID == "ldap") {
      p.Enable = set->LdapEnable.Value();
    } else if (p.ID == "radius") {
      p.Enable = set->RadiusEnable.Value();
    } else {
      p.Enable = false;
    }
    logctl::AdminDB.Warnf("Auth provider id: %v; enable: %v", p.ID, p.Enable);
  }
  return ReplyRecord(c, 200, GetAuthProvidersResp{std::move(list)});
}

util::Status AccountRoutes::putAuthProvidersID(webctx::Context& c) {
  userdb::AuthProvider p;
  util::Status reply;
  if (!decodeOrRefuse(c, p, reply)) return reply;
  if (p.ID.empty()) return httputil::BadRequest(c, "auth id is empty");
  // The path names the provider too; a body that names another is refused
  // rather than changing a provider the caller did not address.
  if (p.ID != c.Param("id")) return httputil::BadRequest(c, util::Sprintf("auth id %q does not match the path", p.ID));
  // Neither the settings nor the switch are this route's to change.
  p.Settings = JSONObject();
  p.ServerSettings.clear();
  p.Enable = false;
  if (auto st = sv_.db->Repository().UpdateAuthProvider(std::move(p)); !st) {
    auto ex = vxexception::Exception::FromError(st.error());
    const int status = ex ? ex->HTTPStatusCode() : 500;
    logctl::Warnf("putAuthProvidersID: %v", st.error());
    return replyWithStatus(c, status, st.error().Message());
  }
  return httputil::OK(c, "success");
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kProviderBodies = Bodies().Add({
     {"getAuthProviders", nullptr, {{200, SchemaOf<GetAuthProvidersResp>}}},
     {"putAuthProvidersID", SchemaOf<userdb::AuthProvider>,
      {{200, SchemaOf<HTTPMessageResp>}, {404, SchemaOf<HTTPErrorRespWithStatus>}, {500, SchemaOf<HTTPErrorRespWithStatus>}}},
});

}  // namespace

}  // namespace tavrin::security::datastore::usermgmt
