#include "cmd/vantrel-tavrind/apidoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "docs/docs.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "rest/rest.h"
#include "security/authentication/authentication.h"
#include "security/datastore/oauth2/server.h"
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
      EXPECT_TRUE(b.request || !b.replies.empty() || !b.form.empty() || b.bodiless)
          << table << ": " << b.handler << " documents nothing";
    }
  };
  check("sensor API", sensorapi::app::RouteTable(), sensorapi::app::BodyTable());
  check("files and notifications", rest::RouteTable(), rest::BodyTable());
  check("user management", security::datastore::usermgmt::RouteTable(), security::datastore::usermgmt::BodyTable());
  // The login service's and the token route's rows name operations the
  // document lists outside the tables.
  std::set<std::string> ids;
  for (const auto& op : DocumentedOperations()) ids.insert(op.OperationID);
  for (const auto* table : {&security::authentication::BodyTable(), &security::datastore::oauth2::TokenBodyTable()})
    for (const auto& b : *table) EXPECT_TRUE(ids.contains(std::string(b.handler))) << b.handler;
}

// The document built from every table: its records' descriptions name
// their members and their examples are values of the members' types.
TEST(DocumentedOperations, RecordsDocumentTheirOwnMembers) {
  std::vector<std::string> problems;
  const std::string text = DocumentTemplate(&problems);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_EQ(all, "");
  EXPECT_NE(text.find("\"usermgmt.HTTPErrorRespWithUserID\""), std::string::npos);
  // The domain records' tables, kept apart from them, reach their
  // definitions.
  vxjson::JSONObject doc;
  ASSERT_TRUE(vxjson::Decode(docs::Provider(text).ReadDoc(), doc));
  const auto defs = doc.AsObject("definitions");
  for (const std::string name : {"domain.Tag", "domain.Policy", "domain.SensorGroup", "domain.SuricataPolicy"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(defs.AsObject(name).AsObject("properties").AsObject("name").AsString("description").empty());
  }
}

// The routes whose bodies are records of their own: the body parameter and
// the reply with a body refer to their definitions, not to any object. A
// sensor's change takes the record without its required "uid" (the path
// gives it); a list of sensors' changes names each sensor, so there it is
// required.
TEST(DocumentedOperations, BodiesReferToTheRecordsTheHandlersBind) {
  vxjson::JSONObject doc;
  ASSERT_TRUE(vxjson::Decode(docs::Provider(DocumentTemplate()).ReadDoc(), doc));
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
      {"/tavrin/v1/sensor/catalog/{uid}", "put", "domain.SensorCatalogItem-without-uid", "200", "app.updateSensorReply"},
      {"/tavrin/v1/sensor/catalog", "put", "[]domain.SensorCatalogItem", "200", "[]domain.SensorCatalogItem"},
      // Checked before the store gives it its id.
      {"/tavrin/v1/sensor/policy", "post", "domain.Policy-without-id", "200", "httputil.CreatedResp"},
      // Triggers take no body.
      {"/tavrin/v1/sensor/catalog/{uid}/apply-changes", "post", "", "200", "app.applyChangesReply"},
      {"/tavrin/v1/server/backup", "post", "", "", ""},
      {"/tavrin/v1/roles/all_actions", "get", "", "200", "[]permissionaction.CategorizedActionDetail"},
      {"/tavrin/v1/login", "post", "authentication.loginRequest", "401", "authentication.LoginRefusal"},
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
  EXPECT_EQ(required("domain.SensorCatalogItem-without-uid"), std::set<std::string>{});
  EXPECT_EQ(defs.AsObject("domain.SensorCatalogItem-without-uid").AsObject("properties").size(),
            defs.AsObject("domain.SensorCatalogItem").AsObject("properties").size());
  // The creation's body keeps the other rules.
  EXPECT_EQ(required("domain.Policy"), std::set<std::string>{"id"});
  EXPECT_EQ(required("domain.Policy-without-id"), std::set<std::string>{});
  EXPECT_EQ(defs.AsObject("domain.Policy-without-id").AsObject("properties").AsObject("name").AsInt64("minLength"), 1);
  // Uploads name their form's members, in a form's media type.
  const struct {
    std::string path, method, consumes, fields;  // fields: "name:type" each, in order
  } uploads[] = {
      {"/tavrin/v1/server/backup/restore", "post", "multipart/form-data", "file:file"},
      {"/tavrin/v1/sensor/bundle", "put", "multipart/form-data", "file:file name:string description:string tenantID:string"},
      {"/tavrin/v1/oauth2/token", "post", "application/x-www-form-urlencoded", ""},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.method + " " + u.path);
    const auto op = paths.AsObject(u.path).AsObject(u.method);
    EXPECT_EQ(op.AsArray("consumes")[0].string_if() ? *op.AsArray("consumes")[0].string_if() : "", u.consumes);
    std::string fields;
    for (const auto& p : op.AsArray("parameters")) {
      const auto& param = *p.object_if();
      EXPECT_NE(param.AsString("in"), "body");
      if (param.AsString("in") != "formData" || u.fields.empty()) continue;
      fields += (fields.empty() ? "" : " ") + param.AsString("name") + ":" + param.AsString("type");
    }
    EXPECT_EQ(fields, u.fields);
  }
  // The change of a Suricata policy answers no body.
  EXPECT_FALSE(paths.AsObject("/tavrin/v1/suricata/{id}").AsObject("put").AsObject("responses").AsObject("204").Contains("schema"));
}

// Whether a schema says the form of what it describes: a record's
// definition, a list or map of such, or a value of one JSON type; not the
// any-object a body nobody described gets.
bool SaysItsForm(const vxjson::JSONObject& schema) {
  if (schema.Contains("$ref")) return true;
  if (schema.Contains("allOf")) return true;
  const std::string type = schema.AsString("type");
  if (type == "array") return SaysItsForm(schema.AsObject("items"));
  if (type == "object") return schema.Contains("additionalProperties") && SaysItsForm(schema.AsObject("additionalProperties"));
  return !type.empty() || schema.empty();
}

// Every operation of the document says what it takes and answers: a JSON
// body parameter refers to the record its handler binds (an upload names
// its form's members, a trigger takes none), and each success of a JSON
// operation has a schema unless its table says that status answers no
// body. A handler added without its body's row fails here.
TEST(DocumentedOperations, EveryBodyAndEverySuccessHasItsForm) {
  vxjson::JSONObject doc;
  const auto ops = DocumentedOperations();
  ASSERT_TRUE(vxjson::Decode(docs::Provider(DocumentTemplate()).ReadDoc(), doc));
  // The documented operations by Swagger method and path, for their tables'
  // empty replies.
  std::map<std::pair<std::string, std::string>, const docs::Operation*> by;
  for (const auto& op : ops) by.try_emplace({util::ToLower(op.Method), docs::SwaggerPathOf(op.Path)}, &op);
  std::string faults;
  for (const auto& [path, methods] : doc.AsObject("paths")) {
    for (const auto& [method, value] : *methods.object_if()) {
      const auto& op = *value.object_if();
      const std::string where = util::ToUpper(method) + " " + path + " (" + op.AsString("operationId") + ")";
      for (const auto& p : op.AsArray("parameters")) {
        const auto& param = *p.object_if();
        if (param.AsString("in") == "body" && !SaysItsForm(param.AsObject("schema")))
          faults += where + ": body without its record\n";
      }
      bool json = false;
      for (const auto& type : op.AsArray("produces")) json = json || *type.string_if() == "application/json";
      // A file's reply (its first type is not JSON) has no JSON form.
      if (!json || *op.AsArray("produces")[0].string_if() != "application/json") continue;
      const docs::Operation* own = by.at({method, path});
      for (const auto& [status, reply] : op.AsObject("responses")) {
        const int code = std::stoi(status);
        if (code < 200 || code >= 300 || reply.object_if()->Contains("schema")) continue;
        const bool empty = std::any_of(own->Replies.begin(), own->Replies.end(),
                                       [&](const auto& r) { return r.status == code && !r.body; });
        if (!empty) faults += where + ": " + status + " without a schema or a row saying it has no body\n";
      }
    }
  }
  EXPECT_EQ(faults, "");
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
