#include "cmd/vantrel-tavrind/apidoc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "docs/docs.h"
#include "lib/vxjson/codec.h"
#include "rest/rest.h"
#include "security/datastore/usermgmt/usermgmt.h"
#include "sensorapi/app/app.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

// Each body table names handlers of its own route table, once: a renamed
// handler would otherwise lose its documented bodies without a word.
TEST(DocumentedOperations, BodyTablesNameTheirTablesHandlers) {
  auto check = [](std::string_view table, const auto& routes, const std::vector<vxjson::BodyDoc>& bodies) {
    std::set<std::string_view> handlers, seen;
    for (const auto& row : routes) handlers.insert(row.Handler);
    EXPECT_FALSE(bodies.empty()) << table;
    for (const auto& b : bodies) {
      EXPECT_TRUE(handlers.contains(b.handler)) << table << ": " << b.handler;
      EXPECT_TRUE(seen.insert(b.handler).second) << table << ": " << b.handler << " twice";
      EXPECT_TRUE(b.request || !b.replies.empty()) << table << ": " << b.handler << " documents nothing";
    }
  };
  check("sensor API", sensorapi::app::RouteTable(), sensorapi::app::BodyTable());
  check("files and notifications", rest::RouteTable(), rest::BodyTable());
  check("user management", security::datastore::usermgmt::RouteTable(), security::datastore::usermgmt::BodyTable());
}

// The document built from every table: its records' descriptions name
// their members and their examples are values of the members' types.
TEST(DocumentedOperations, RecordsDocumentTheirOwnMembers) {
  std::vector<std::string> problems;
  const std::string text = docs::BuildTemplate(DocumentedOperations(), &problems);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_EQ(all, "");
  EXPECT_NE(text.find("\"usermgmt.HTTPErrorRespWithUserID\""), std::string::npos);
}

// The routes whose bodies are records of their own: the body parameter and
// the reply with a body refer to their definitions, not to any object. A
// sensor's change takes the record without its required "uid" (the path
// gives it); a list of sensors' changes names each sensor, so there it is
// required.
TEST(DocumentedOperations, BodiesReferToTheRecordsTheHandlersBind) {
  vxjson::JSONObject doc;
  ASSERT_TRUE(vxjson::Decode(docs::Provider(docs::BuildTemplate(DocumentedOperations())).ReadDoc(), doc));
  const auto paths = doc.AsObject("paths");
  const struct {
    std::string path, method, request;  // request: "" for no body
    std::string status, reply;          // reply: a definition, or "[]" + one for a list of them
  } cases[] = {
      {"/tavrin/v1/roles", "post", "userdb.Role", "200", "usermgmt.HTTPMessageResp"},
      {"/tavrin/v1/roles", "put", "[]userdb.Role", "404", "usermgmt.HTTPErrorRespWithStatus"},
      {"/tavrin/v1/roles/{id}", "put", "userdb.Role", "200", "usermgmt.HTTPMessageResp"},
      {"/tavrin/v1/roles", "delete", "[]userdb.Role", "", ""},
      {"/tavrin/v1/roles", "get", "", "404", "usermgmt.HTTPErrorRespWithStatus"},
      {"/tavrin/v1/auth/providers", "get", "", "200", "usermgmt.GetAuthProvidersResp"},
      {"/tavrin/v1/auth/providers/{id}", "put", "userdb.AuthProvider", "404", "usermgmt.HTTPErrorRespWithStatus"},
      {"/tavrin/v1/oauth2/clients", "post", "oauth2.oauth2ClientRequest", "201", "userdb.Oauth2Client"},
      {"/tavrin/v1/oauth2/clients", "get", "", "200", "oauth2.GetOauth2ClientsResp"},
      {"/tavrin/v1/sensor/catalog/{uid}", "put", "app.sensorChange", "200", "app.updateSensorReply"},
      {"/tavrin/v1/sensor/catalog", "put", "[]domain.SensorCatalogItem", "200", "[]domain.SensorCatalogItem"},
  };
  // The definition a schema refers to, "[]" before it for a list; the
  // schema's text for any other.
  auto named = [](const vxjson::JSONObject& schema) {
    constexpr std::string_view kPrefix = "#/definitions/";
    auto ref = [&](const vxjson::JSONObject& s) {
      const std::string r = s.AsString("$ref");
      return r.starts_with(kPrefix) ? r.substr(kPrefix.size()) : vxjson::MustEncode(vxjson::JSONValue(s));
    };
    return schema.Contains("items") ? "[]" + ref(schema.AsObject("items")) : ref(schema);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ASSERT_TRUE(paths.Contains(c.path));
    const auto op = paths.AsObject(c.path).AsObject(c.method);
    std::string request;
    for (const auto& p : op.AsArray("parameters")) {
      if (p.object_if()->AsString("in") == "body") request = named(p.object_if()->AsObject("schema"));
    }
    EXPECT_EQ(request, c.request);
    if (!c.status.empty()) {
      EXPECT_EQ(named(op.AsObject("responses").AsObject(c.status).AsObject("schema")), c.reply);
    }
  }
  const auto defs = doc.AsObject("definitions");
  auto required = [&](const std::string& name) {
    std::set<std::string> out;
    if (defs.AsObject(name).Contains("required")) {
      for (const auto& k : defs.AsObject(name).AsArray("required")) out.insert(*k.string_if());
    }
    return out;
  };
  EXPECT_EQ(required("domain.SensorCatalogItem"), std::set<std::string>{"uid"});
  EXPECT_EQ(required("app.sensorChange"), std::set<std::string>{});
  EXPECT_EQ(defs.AsObject("app.sensorChange").AsObject("properties").size(),
            defs.AsObject("domain.SensorCatalogItem").AsObject("properties").size());
  // The change of a Suricata policy answers no body.
  EXPECT_FALSE(paths.AsObject("/tavrin/v1/suricata/{id}").AsObject("put").AsObject("responses").AsObject("204").Contains("schema"));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
