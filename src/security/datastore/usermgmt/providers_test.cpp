/*
 * Drives the provider list and the change of one provider over HTTP, once for each store backend.
 * A test prepares users and records, calls Start, then takes a token for its requests. What the
 * list shows has two sources: the switches, and the SAML name when one is set, follow the live
 * settings, while descriptions and role mappings come from the store. So the tests alter settings
 * between two listings, or send a PUT, and list again to see the effect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/datastore/usermgmt/testsupport/accountserver.h"
#include "testing/testing.h"

namespace tavrin::security::datastore::usermgmt {
namespace {

using userdb::Backend;
using vxjson::JSONObject;
using vxjson::JSONValue;

class ProvidersTest : public testsupport::AccountServer {
 protected:
  // The listed providers by id.
  std::map<std::string, JSONObject> Listed(const std::string& token) {
    // gtest's ASSERT macros need a function returning void, so a wrong status is only recorded
    // here and the map is still built.
    auto r = Call("GET", "/auth/providers", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, JSONObject> out;
    // Elements that are not objects are skipped, and of two with the same id the later one wins.
    for (const auto& v : r.json.AsArray("providers"))
      if (const auto* o = v.object_if()) out[o->AsString("id")] = *o;
    return out;
  }
};

TEST_P(ProvidersTest, ListedWithTheirSwitches) {
  Admin("root");
  Create(LocalUser("viewer"));
  userdb::AuthProvider local;
  local.ID = local.Type = "local";
  local.Name = "Local users";
  local.Settings = JSONObject::New();
  ASSERT_TRUE(Store().CreateOrUpdateAuthProvider(local));
  Start();
  const std::string token = TokenOf("root");
  // A valid token alone is not enough: this user is signed in and still refused.
  EXPECT_EQ(Call("GET", "/auth/providers", TokenOf("viewer")).status, 403);

  auto before = Listed(token);
  // Indexing the map with a missing id would insert an empty object, so presence is asserted
  // before any switch is expected to be false.
  ASSERT_TRUE(before.contains("SAML")) << "the login service records the providers";
  EXPECT_FALSE(before["SAML"].AsBoolean("enable"));
  EXPECT_FALSE(before["ldap"].AsBoolean("enable"));
  EXPECT_TRUE(before["local"].AsBoolean("enable")) << "whatever the settings say";
  const std::string saml_name = before["SAML"].AsString("name");

  Settings([](auto& s) { s.SamlIdp1Name.SetValue("Corporate IdP"); });
  EXPECT_FALSE(Listed(token)["SAML"].AsBoolean("enable")) << "a name without an address";
  // The SAML switch follows the address, not the name. tacacs-plus is left alone, to show that
  // turning on its neighbours does not turn it on.
  Settings([](auto& s) {
    s.SamlIdp1SsoURL.SetValue("https://idp.example/sso");
    s.LdapEnable.SetValue(true);
    s.RadiusEnable.SetValue(true);
  });
  auto after = Listed(token);
  EXPECT_TRUE(after["SAML"].AsBoolean("enable"));
  EXPECT_EQ(after["SAML"].AsString("name"), "Corporate IdP");
  EXPECT_TRUE(after["ldap"].AsBoolean("enable"));
  EXPECT_TRUE(after["radius"].AsBoolean("enable"));
  EXPECT_FALSE(after["tacacs-plus"].AsBoolean("enable"));
  EXPECT_NE(saml_name, "Corporate IdP") << "the stored name is not the one shown";
}

TEST_P(ProvidersTest, ChangesOfOneRecord) {
  Admin("root");
  Start();
  const std::string token = TokenOf("root");
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // The handler decodes first, then looks for an empty id, then compares it with the path. An
  // absent id decodes as empty, while the number 7 fails decoding and reaches neither id check.
  const std::vector<Case> refused = {
      {"ldap", R"({"id": "", "name": "x"})", 400, "auth id is empty"},
      {"ldap", R"({"name": "x"})", 400, "auth id is empty"},
      {"ldap", R"({"id": "radius", "name": "x"})", 400, "auth id \"radius\" does not match the path"},
      {"ldap", R"({"id": 7})", 400, "Unable to deserialize request data"},
  };
  for (const auto& k : refused) {
    auto r = WithToken("PUT", "/tavrin/v1/auth/providers/" + k.path, token, k.body);
    EXPECT_EQ(r.status, k.status) << k.body << ": " << r.body;
    EXPECT_EQ(r.json.AsString("message"), k.message) << k.body;
  }
  // Path and body agree here, so the request gets as far as the store, whose error supplies both
  // the 404 and the text.
  auto unknown = WithToken("PUT", "/tavrin/v1/auth/providers/nope", token, R"({"id": "nope", "name": "x"})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.json.AsInt64("status"), 404);
  EXPECT_THAT(unknown.json.AsString("message"), ::testing::HasSubstr("Provider 'nope' not found"));

  // The handler blanks "enable" and "settings" before the update, so sending them is accepted but
  // has no effect.
  auto put = WithToken("PUT", "/tavrin/v1/auth/providers/ldap", token,
                       R"({"id": "ldap", "name": "Directory", "description": "HQ", "enable": true,
                           "settings": {"ldap.url": "ldaps://x"},
                           "role_mappings": [{"tavrin_role": "GlobalViewer", "provider_role": "cn=viewers"},
                                             {"tavrin_role": "GlobalAdmin", "provider_role": "cn=admins"}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"message\":\"success\"}\n");
  auto ldap = Listed(token)["ldap"];
  EXPECT_EQ(ldap.AsString("name"), "Directory");
  EXPECT_EQ(ldap.AsString("description"), "HQ");
  EXPECT_EQ(ldap.AsArray("role_mappings").size(), 2u);
  EXPECT_FALSE(ldap.AsBoolean("enable")) << "the switch is a server setting";
  EXPECT_FALSE(settings_->Get()->LdapEnable.Value());
  EXPECT_FALSE(ldap.AsObject("settings").Contains("ldap.url"));

  // An empty description clears it, an empty list removes every mapping,
  // and the name stays when none is given.
  ASSERT_EQ(WithToken("PUT", "/tavrin/v1/auth/providers/ldap", token, R"({"id": "ldap", "role_mappings": []})").status,
            200);
  // The second body had no description at all, yet "HQ" is gone: an absent one counts as empty.
  ldap = Listed(token)["ldap"];
  EXPECT_EQ(ldap.AsString("name"), "Directory");
  EXPECT_EQ(ldap.AsString("description"), "");
  EXPECT_EQ(ldap.AsArray("role_mappings").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProvidersTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         userdb::BackendName);

}  // namespace
}  // namespace tavrin::security::datastore::usermgmt
