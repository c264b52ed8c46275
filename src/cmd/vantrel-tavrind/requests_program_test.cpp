// Request bodies on the running program: every JSON body goes through the
// server's one binder (its type, one value, its refusals), request records
// are checked against their rules, and a client's mistake is answered with
// a 4xx that names it, never a 500 or a closed connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The "name" of every entry of a list answer (under `key` when the answer
// is an object).
std::vector<std::string> ListNames(const std::string& body, const std::string& key = "") {
  vxjson::JSONValue v;
  EXPECT_TRUE(vxjson::Decode(body, v)) << body;
  const vxjson::JSONArray* list = v.array_if();
  vxjson::JSONArray held;
  if (!key.empty() && v.object_if()) {
    held = v.object_if()->AsArray(key);
    list = &held;
  }
  std::vector<std::string> out;
  if (list)
    for (const auto& e : *list)
      if (const auto* o = e.object_if()) out.push_back(o->AsString("name"));
  return out;
}

// The "id" of a creation's answer.
int64_t CreatedIDOf(const std::string& body) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(body, o)) << body;
  return o.AsInt64("id");
}

// A server with its administrator signed in, and requests of any type.
class RequestBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot(s_, "Root-pass-1"));
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    c_ = std::make_unique<APIClient>(s_);
    token_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(srv_->Stop(), 0) << srv_->p.Describe();
    }
  }
  web::ClientResponse Send(std::string_view method, std::string_view path, const std::string& type,
                           std::string body) {
    return c_->Send(method, path, token_, type, std::move(body));
  }
  web::ClientResponse JSON(std::string_view method, std::string_view path, std::string body) {
    return Send(method, path, "application/json", std::move(body));
  }
  std::vector<std::string> Names(std::string_view path, const std::string& key = "") {
    return ListNames(Send("GET", path, "", "").body, key);
  }

  Site s_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<APIClient> c_;
  std::string token_;
};

TEST_F(RequestBodies, EveryJSONBodyGoesThroughTheBinder) {

  // One route of each family that takes a JSON body, with the body that it
  // takes and its own answer to one that does not bind ("" for a route
  // that answers with the binder's text).
  struct Route {
    const char* method;
    const char* path;
    std::string good;
    std::string refusal;
  } routes[] = {
      {"POST", "/sensor/tag", R"({"name":"bound-tag","color-code":"#abc"})", Error("Unable to deserialize request data")},
      {"POST", "/roles", R"({"name":"bound-role","permission_actions":"list_tenants_meta"})",
       Error("Unable to deserialize request data")},
      {"POST", "/oauth2/clients", R"({"name":"bound-client","domain":"example.com"})",
       Error("Unable to deserialize request data")},
      {"POST", "/users", R"({"username":"bound-user","password":"Bound-pass-1"})", ""},
  };
  // What a client may send instead of one JSON value of type
  // "application/json", and the binder's text for it.
  struct Body {
    const char* what;
    std::string type;
    bool keep_body;  // the route's good body, else `text`
    std::string text;
    std::string binder;
  } bodies[] = {
      {"JSON as plain text", "text/plain", true, "",
       R"(Unsupported Media Type: the body must be application/json, not "text/plain")"},
      {"JSON as a form (curl -d)", "application/x-www-form-urlencoded", true, "",
       R"(Unsupported Media Type: the body must be application/json, not "application/x-www-form-urlencoded")"},
      {"XML", "application/xml", false, "<tag><name>x</name></tag>",
       R"(Unsupported Media Type: the body must be application/json, not "application/xml")"},
      {"JSON without a type", "", true, "", "Unsupported Media Type: the body must be application/json"},
      {"an empty JSON body", "application/json", false, "", "Unable to deserialize. Empty request body."},
      {"a second value after the first", "application/json", false, R"({"name":"a"} {"name":"b"})",
       "Syntax error: offset=13, error="},
      {"garbage after the value", "application/json", false, R"({"name":"a"}<script>)",
       "Syntax error: offset=12, error="},
  };
  for (const auto& r : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(util::Sprintf("%s %s with %s", r.method, r.path, b.what));
      auto got = Send(r.method, r.path, b.type, b.keep_body ? r.good : b.text);
      EXPECT_EQ(got.status, 400) << got.body;
      if (!r.refusal.empty()) {
        EXPECT_EQ(got.body, r.refusal);
      } else {
        vxjson::JSONObject o;
        ASSERT_TRUE(vxjson::Decode(got.body, o)) << got.body;
        EXPECT_THAT(o.AsString("error"), ::testing::StartsWith(b.binder));
      }
    }
  }
  // The login answers a body that does not bind with 400 and nothing else.
  for (const auto& b : bodies) {
    const std::string good = R"({"username":"root","password":"Root-pass-1"})";
    auto got = c_->Send("POST", "/login", "", b.type, b.keep_body ? good : b.text);
    EXPECT_EQ(got.status, 400) << b.what << ": " << got.body;
    EXPECT_EQ(got.body, "") << b.what;
  }

  // Nothing of a refused body was stored; the same bodies as JSON are.
  EXPECT_THAT(Names("/sensor/tag/list"), ::testing::Not(::testing::Contains("bound-tag")));
  EXPECT_THAT(Names("/roles", "roles"),
              ::testing::Not(::testing::Contains("bound-role")));
  for (const auto& r : routes) {
    auto got = Send(r.method, r.path, "application/json; charset=utf-8", r.good + "\n");
    EXPECT_THAT(got.status, ::testing::AnyOf(200, 201)) << r.path << ": " << got.body;
  }
  EXPECT_THAT(Names("/sensor/tag/list"), ::testing::Contains("bound-tag"));
}

// The answer to a record that breaks its rules, naming each field.
std::string Invalid(const std::string& field, const std::string& rule,
                    const std::string& message = "Invalid request data") {
  const std::string why = util::Sprintf("failed on the %q rule", rule);
  return util::Sprintf(R"({"message":%q,"errors":{%q:%q},"title":%q,"diagnostics":%q})", message, field, why, message,
                       field + ": " + why + "\n") +
         "\n";
}

TEST_F(RequestBodies, RecordsAreCheckedAgainstTheirRules) {
  auto tag = JSON("POST", "/sensor/tag", R"({"name":"kept","color-code":"#abc"})");
  ASSERT_EQ(tag.status, 200) << tag.body;
  const std::string tag_id = std::to_string(CreatedIDOf(tag.body));
  auto group = JSON("POST", "/sensor/group", R"({"name":"kept"})");
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string group_id = std::to_string(CreatedIDOf(group.body));
  auto sensor = JSON("POST", "/sensor/catalog", R"({"name":"kept","provider":"TETHERED"})");
  ASSERT_EQ(sensor.status, 200) << sensor.body;

  struct Case {
    const char* method;
    std::string path, body, reply;
  } cases[] = {
      {"POST", "/sensor/tag", R"({"color-code":"#abc"})", Invalid("name", "required")},
      {"POST", "/sensor/tag", R"({"name":"t"})", Invalid("color-code", "required")},
      {"POST", "/sensor/tag", R"({"name":"t","color-code":"red"})", Invalid("color-code", "hexcolor")},
      {"PUT", "/sensor/tag/" + tag_id, R"({"name":"renamed"})", Invalid("color-code", "required")},
      {"POST", "/sensor/group", R"({"description":"no name"})", Invalid("name", "min=1")},
      {"PUT", "/sensor/group/" + group_id, R"({"name":""})", Invalid("name", "min=1")},
      {"PUT", "/sensor/group/list", util::Sprintf(R"([{"id":%s,"name":""}])", group_id), Invalid("name", "min=1")},
      {"PUT", "/sensor/catalog", R"([{"name":"no uid"}])", Invalid("uid", "required")},
      {"POST", "/sensor/policy", R"({"name":""})", Invalid("name", "min=1")},
      {"POST", "/sensor/policy", R"({"name":"\t "})", Invalid("name", "notblank")},
      {"PUT", "/super-group", R"({"name":"","policy.id":0})", Invalid("name", "min=1")},
      // Names and free texts are listed to every caller: each is bounded.
      {"POST", "/roles", util::Sprintf(R"({"name":"%s"})", std::string(2 << 20, 'r')), Invalid("name", "max=255")},
      {"POST", "/roles", R"({"name":"   "})", Invalid("name", "notblank")},
      {"POST", "/roles", util::Sprintf(R"({"name":"r","description":"%s"})", std::string(4097, 'd')),
       Invalid("description", "max=4096")},
      {"POST", "/sensor/tag", util::Sprintf(R"({"name":"%s","color-code":"#abc"})", std::string(2 << 20, 't')),
       Invalid("name", "max=255")},
      {"POST", "/sensor/group", util::Sprintf(R"({"name":"%s"})", std::string(256, 'g')), Invalid("name", "max=255")},
      {"POST", "/suricata", util::Sprintf(R"({"name":"%s"})", std::string(256, 's')), Invalid("name", "max=255")},
      {"PUT", "/sensor-update/update-config",
       R"({"poll_interval":61,"download_timeout":60,"max_concurrent":2,"failure_threshold":3})",
       Invalid("poll_interval", "max=60", "poll_interval must be between 1 and 60")},
  };
  for (const auto& k : cases) {
    auto got = JSON(k.method, k.path, k.body);
    EXPECT_EQ(got.status, 400) << k.method << " " << k.path << " " << k.body << ": " << got.body;
    EXPECT_EQ(got.body, k.reply) << k.method << " " << k.path << " " << k.body;
  }
  // Nothing was changed by the refused records.
  EXPECT_THAT(Names("/sensor/tag/list"),
              ::testing::ElementsAre("kept"));
  for (const auto& name : Names("/roles", "roles")) EXPECT_LE(name.size(), 255u) << "a refused role was stored";
  EXPECT_THAT(Names("/roles", "roles"), ::testing::Not(::testing::Contains("   ")));
  EXPECT_THAT(Names("/sensor/policy/list"), ::testing::Not(::testing::Contains("\t ")));
  auto stored = Send("GET", "/sensor/group/" + group_id, "", "");
  EXPECT_THAT(stored.body, HasSubstr(R"("name":"kept")"));
}

// A multipart form of the parts (name, filename, content) and its type.
std::pair<std::string, std::string> Form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  const std::string boundary = "fxb0undary";
  std::string body;
  for (const auto& [name, filename, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {body, "multipart/form-data; boundary=" + boundary};
}

// Mistakes of the client on every kind of route are answered 4xx with a
// text that names them (a taken name 409), never 500 or a closed
// connection, and change nothing.
TEST_F(RequestBodies, ClientMistakesAreAnsweredAsSuch) {
  auto made = [&](std::string_view path, std::string body) {
    auto r = JSON("POST", path, std::move(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return std::to_string(CreatedIDOf(r.body));
  };
  const std::string sp1 = made("/suricata", R"({"name":"sp1"})");
  made("/suricata", R"({"name":"sp2"})");
  const std::string p1 = made("/sensor/policy", R"({"name":"p1"})");
  made("/sensor/policy", R"({"name":"p2"})");
  made("/sensor/tag", R"({"name":"dup","color-code":"#abc"})");
  const std::string other_tag = made("/sensor/tag", R"({"name":"other","color-code":"#abc"})");

  const auto not_image = Form({{"file", "x.iso", "plain text, no image"}});
  const auto long_head = Form({{"file", std::string(2 << 20, 'a') + ".iso", "data"}});
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  for (int i = 0; i < 100000; ++i) many.emplace_back("p" + std::to_string(i), "", "x");
  const auto many_parts = Form(many);
  struct Case {
    const char* what;
    const char* method;
    std::string path, type, body;
    int status;
    std::string message;  // the reply's "message"
  } cases[] = {
      {"a copy onto a taken Suricata policy name", "POST", "/suricata/copy/" + sp1, "application/json",
       R"({"name":"sp2"})", 409, "A Suricata policy with name sp2 already exists"},
      {"a Suricata policy renamed onto another's name", "PUT", "/suricata/" + sp1, "application/json",
       R"({"name":"SP2"})", 409, "A Suricata policy with name SP2 already exists"},
      {"an empty modifier list", "POST", "/suricata/" + sp1 + "/modifiers", "application/json",
       R"({"modifications":[]})", 400, "No modifiers to add: the list is empty"},
      {"a policy renamed onto another's name", "PUT", "/sensor/policy/" + p1, "application/json", R"({"name":"P2"})",
       409, "policy \"P2\" already exists"},
      {"a taken tag name", "POST", "/sensor/tag", "application/json", R"({"name":"dup","color-code":"#def"})", 409,
       "tag \"dup\" already exists"},
      {"a tag renamed onto a taken name", "PUT", "/sensor/tag/" + other_tag, "application/json",
       R"({"name":"dup","color-code":"#def"})", 409, "tag \"dup\" already exists"},
      {"an image name without a file", "GET", "/sensor-update/images/unknown.iso", "", "", 404,
       "no offline update image currently loaded"},
      {"an image name too long for a file", "GET", "/sensor-update/images/" + std::string(3000, 'x') + ".iso", "", "",
       404, "no offline update image currently loaded"},
      {"an upload that is no image", "PUT", "/sensor-update/images", not_image.second, not_image.first, 400,
       "x.iso is not an offline update image: an ISO 9660 image holding offline_update_metadata.json is expected"},
      {"a 2 MiB file name", "PUT", "/sensor-update/images", long_head.second, long_head.first, 413,
       "multipart: part headers over 16384 bytes"},
      {"a form of 100,000 parts", "PUT", "/sensor-update/images", many_parts.second, many_parts.first, 413,
       "multipart: more than 1000 parts"},
      {"a role without a name", "POST", "/roles", "application/json", "{}", 400, "Invalid request data"},
      {"a role with an empty name", "POST", "/roles", "application/json", R"({"name":""})", 400,
       "Invalid request data"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = Send(k.method, k.path, k.type, k.body);
    EXPECT_EQ(got.status, k.status) << got.body;
    vxjson::JSONObject o;
    ASSERT_TRUE(vxjson::Decode(got.body, o)) << got.body;
    EXPECT_EQ(o.AsString("message"), k.message);
  }
  // Nothing of the refusals was stored.
  for (const auto& name : Names("/roles", "roles"))
    EXPECT_FALSE(name.empty()) << "a role without a name was stored";
  auto policies = Names("/suricata/policies");
  std::sort(policies.begin(), policies.end());
  EXPECT_EQ(policies, (std::vector<std::string>{"sp1", "sp2"}));
  EXPECT_TRUE(fs::is_empty(fs::path(s_.data) / "offline-updates")) << "an image was kept";
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
