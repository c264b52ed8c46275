// Request bodies on the running program: every JSON body goes through the
// server's one binder (its type, one value, its refusals), request records
// are checked against their rules, and a client's mistake is answered with
// a 4xx that names it, never a 500 or a closed connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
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
  // Declared outside the branch because list points into it until the names are read.
  vxjson::JSONArray held;
  if (!key.empty() && v.object_if()) {
    held = v.object_if()->AsArray(key);
    list = &held;
  }
  std::vector<std::string> out;
  // An object answer without a key, or an answer that is neither array nor object, leaves list
  // null and gives no names. Entries that are not objects are skipped.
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
  // The administrator is made before the server starts, and the login needs the server listening.
  // A fatal failure inside MakeRoot only leaves that helper, so the macro around it is what ends
  // SetUp.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot(s_, "Root-pass-1"));
    srv_ = std::make_unique<Server>(s_);
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
    c_ = std::make_unique<APIClient>(s_);
    token_ = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(token_.empty());
  }
  // This runs even when SetUp failed part way, when srv_ may still be null. A server that does not
  // exit with 0 fails the test that used it.
  void TearDown() override {
    if (srv_) {
      EXPECT_EQ(srv_->Stop(), 0) << srv_->p.Describe();
    }
  }
  // The type is passed on as given, so that a test can send a wrong one or none; JSON() below
  // fixes it to application/json.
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

  // Declared first and so destroyed last: the server and the client are both built from it.
  Site s_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<APIClient> c_;
  std::string token_;
};

// Each of the 4 routes is sent each of the 7 bad bodies, 28 requests, and the login the same 7.
// The good bodies follow only afterwards, so that a name stored by a refused request would show up
// in the lists or as a conflict.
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
      // Routes with a refusal text of their own hide the binder's reason, and the whole body is
      // compared. The others carry the reason in "error".
      if (!r.refusal.empty()) {
        EXPECT_EQ(got.body, r.refusal);
      } else {
        vxjson::JSONObject o;
        ASSERT_TRUE(vxjson::Decode(got.body, o)) << got.body;
        // Offsets count bytes from zero. {"name":"a"} takes 12 bytes, so garbage right behind it
        // is reported at 12, and a second value after one space at 13. Only the start is compared,
        // which leaves the parser's words after "error=" open.
        EXPECT_THAT(o.AsString("error"), ::testing::StartsWith(b.binder));
      }
    }
  }
  // The login answers a body that does not bind with 400 and nothing else.
  for (const auto& b : bodies) {
    // These credentials are right, so where the good body is sent under a wrong type, the type
    // alone is the reason for the 400. No token is passed, as a login has none yet.
    const std::string good = R"({"username":"root","password":"Root-pass-1"})";
    auto got = c_->Send("POST", "/login", "", b.type, b.keep_body ? good : b.text);
    EXPECT_EQ(got.status, 400) << b.what << ": " << got.body;
    EXPECT_EQ(got.body, "") << b.what;
  }

  // Nothing of a refused body was stored; the same bodies as JSON are.
  EXPECT_THAT(Names("/sensor/tag/list"), ::testing::Not(::testing::Contains("bound-tag")));
  // The roles answer is an object with its list under "roles", while the tag list is a bare array
  // and needs no key.
  EXPECT_THAT(Names("/roles", "roles"),
              ::testing::Not(::testing::Contains("bound-role")));
  for (const auto& r : routes) {
    // Neither a charset parameter nor white space after the value may count as a mistake: the type
    // still matches, and the newline is no second value.
    auto got = Send(r.method, r.path, "application/json; charset=utf-8", r.good + "\n");
    // The routes differ in their success status: creating a tag answers 200, creating a user 201.
    EXPECT_THAT(got.status, ::testing::AnyOf(200, 201)) << r.path << ": " << got.body;
  }
  EXPECT_THAT(Names("/sensor/tag/list"), ::testing::Contains("bound-tag"));
}

// The answer to a record that breaks its rules, naming each field.
std::string Invalid(const std::string& field, const std::string& rule,
                    const std::string& message = "Invalid request data") {
  // The rule is quoted twice. For "required", why holds: failed on the "required" rule. The second
  // %q below escapes those inner quotes, as the JSON text needs.
  const std::string why = util::Sprintf("failed on the %q rule", rule);
  // The bodies are compared byte for byte, so the order of the keys and the final newline matter.
  // The diagnostics end with an escaped newline inside the string, and the reply with a real one
  // after the brace. The message fills "title" too: one that differs from the default appears in
  // both places.
  return util::Sprintf(R"({"message":%q,"errors":{%q:%q},"title":%q,"diagnostics":%q})", message, field, why, message,
                       field + ": " + why + "\n") +
         "\n";
}

// Valid records named "kept" are created first. They give the PUT cases real ids, so that a
// refusal comes from the rule and not from an unknown record, and they show at the end whether a
// refused change got through.
TEST_F(RequestBodies, RecordsAreCheckedAgainstTheirRules) {
  auto tag = JSON("POST", "/sensor/tag", R"({"name":"kept","color-code":"#abc"})");
  ASSERT_EQ(tag.status, 200) << tag.body;
  const std::string tag_id = std::to_string(CreatedIDOf(tag.body));
  auto group = JSON("POST", "/sensor/group", R"({"name":"kept"})");
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string group_id = std::to_string(CreatedIDOf(group.body));
  auto sensor = JSON("POST", "/sensor/catalog", R"({"name":"kept","provider":"TETHERED"})");
  ASSERT_EQ(sensor.status, 200) << sensor.body;
  auto user = JSON("POST", "/users", R"({"username":"kept-user","password":"Kept-pass-1","last_name":"Kept"})");
  ASSERT_EQ(user.status, 201) << user.body;
  vxjson::JSONObject created_user;
  ASSERT_TRUE(vxjson::Decode(user.body, created_user)) << user.body;
  // A user's id is a string in the answer, unlike the integer ids of tags and groups, so
  // CreatedIDOf does not serve here.
  const std::string user_id = created_user.AsString("id");

  // The lengths sit just past their bounds: 256 characters against max=255, 4097 against max=4096,
  // and an interval of 61 against 60. The values of 2 << 20, that is 2,097,152 characters, show
  // that a body of that size still reaches the rule check and is refused by field name, not by a
  // limit on the body.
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
      {"POST", "/users",
       util::Sprintf(R"({"username":"long-first","password":"Long-pass-1","first_name":"%s"})",
                     std::string(2 << 20, 'f')),
       Invalid("first_name", "max=255")},
      {"PUT", "/users/" + user_id, util::Sprintf(R"({"last_name":"%s"})", std::string(256, 'l')),
       Invalid("last_name", "max=255")},
      {"POST", "/oauth2/clients", util::Sprintf(R"({"name":"%s","domain":"example.com"})", std::string(256, 'o')),
       Invalid("name", "max=255")},
      {"PATCH", "/settings/notifications/clients/slack",
       util::Sprintf(R"({"types":["health","%s"]})", std::string(2 << 20, 't')), Invalid("types", "max=255")},
      {"PATCH", "/settings/notifications/clients/slack",
       util::Sprintf(R"({"webhook_url":"https://hooks.example.com/%s"})", std::string(4096, 'w')),
       Invalid("webhook_url", "max=4096")},
      {"PUT", "/sensor-update/update-config",
       R"({"poll_interval":61,"download_timeout":60,"max_concurrent":2,"failure_threshold":3})",
       Invalid("poll_interval", "max=60", "poll_interval must be between 1 and 60")},
  };
  // Status and whole reply are both compared, so a case fails as well when another field or
  // another rule is named than the one expected.
  for (const auto& k : cases) {
    auto got = JSON(k.method, k.path, k.body);
    EXPECT_EQ(got.status, 400) << k.method << " " << k.path << " " << k.body << ": " << got.body;
    EXPECT_EQ(got.body, k.reply) << k.method << " " << k.path << " " << k.body;
  }
  // Nothing was changed by the refused records.
  EXPECT_THAT(Names("/sensor/tag/list"),
              ::testing::ElementsAre("kept"));
  // The list holds more than this test's roles, so it is not compared whole: no name may be over
  // the bound, and the blank one must be absent.
  for (const auto& name : Names("/roles", "roles")) EXPECT_LE(name.size(), 255u) << "a refused role was stored";
  EXPECT_THAT(Names("/roles", "roles"), ::testing::Not(::testing::Contains("   ")));
  // This literal is a real tab and a space, which is what the JSON escape in the refused policy
  // decodes to.
  EXPECT_THAT(Names("/sensor/policy/list"), ::testing::Not(::testing::Contains("\t ")));
  // Two refused requests tried to empty this name, one through the group's own path and one
  // through the list.
  auto stored = Send("GET", "/sensor/group/" + group_id, "", "");
  EXPECT_THAT(stored.body, HasSubstr(R"("name":"kept")"));
  auto users = Send("GET", "/users", "", "");
  EXPECT_THAT(users.body, ::testing::Not(HasSubstr("long-first")));
  EXPECT_THAT(Send("GET", "/users/" + user_id, "", "").body, HasSubstr(R"("last_name":"Kept")"));
  auto slack = Send("GET", "/settings/notifications/clients/slack", "", "");
  // Size alone tells here. The refused webhook address has 26 characters before its 4096 letters,
  // 4122 in all, and the refused type has 2 MiB, so either one stored would push the answer past
  // 4096 bytes.
  EXPECT_LT(slack.body.size(), 4096u) << "a refused Slack setting was stored";
}

// The data of a GraphQL reply's operation, or its first error.
struct GraphReply {
  vxjson::JSONObject data, error;
};
// A result that is null or absent leaves data empty, and of several errors only the first is kept.
// A refusal therefore shows as empty data with a filled error, a success the other way round.
GraphReply ReplyOf(const std::string& body, const std::string& operation) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(body, o)) << body;
  GraphReply r;
  if (const auto* d = o.AsObject("data").Find(operation); d && d->object_if()) r.data = *d->object_if();
  const vxjson::JSONArray errors = o.AsArray("errors");
  if (!errors.empty() && errors[0].object_if()) r.error = *errors[0].object_if();
  return r;
}

// The names and free texts the GraphQL mutations write are bounded as the
// REST records' are, blank names are refused, and the refusal takes the
// API's error path (an "errors" entry in a 200 reply, with its code) naming
// the field and its rule.
TEST_F(RequestBodies, GraphQLMutationsBoundTheirNamesAndTexts) {
  // Sends one mutation and returns its parsed reply. The status is 200 for refusals too, so the
  // caller has to look at data and error. The body is cut to 300 characters in the failure text.
  auto graph = [&](const std::string& operation, const std::string& type, const std::string& input) {
    // The input travels as a variable and is not written into the query text. For addConnector the
    // query reads mutation($in: NewConnector!) { addConnector(input: $in) { id } }. The type fills
    // the first %s although it is the second argument of the lambda.
    auto got = Graph(c_->io, s_, token_,
                     util::Sprintf(R"({"query":"mutation($in: %s!) { %s(input: $in) { id } }","variables":{"in":%s}})",
                                   type, operation, input));
    EXPECT_EQ(got.status, 200) << operation << ": " << got.body.substr(0, 300);
    return ReplyOf(got.body, operation);
  };
  // An error here fails the test without ending it; the ASSERT on the five ids below does that,
  // before the table uses them.
  auto made = [&](const std::string& operation, const std::string& type, const std::string& input) {
    GraphReply r = graph(operation, type, input);
    EXPECT_TRUE(r.error.empty()) << operation << ": " << vxjson::MustEncode(r.error);
    return r.data.AsInt64("id");
  };
  // Serves twice, for the connector made here and as the input of the addConnector row. %q turns a
  // tab in a name into an escape, so the blank name stays valid JSON.
  auto connector_input = [](const std::string& name, const std::string& description) {
    return util::Sprintf(R"({"appConnectorID":"GenericHTTP-v1","name":%q,"description":%q,)"
                         R"("auth":{"type":"TOKEN","authTokenHeader":"X-Api-Key","authToken":"t"}})",
                         name, description);
  };
  // The connector comes first because the file source needs its id. The five records are what the
  // update and copy rows of the table work on.
  const int64_t connector = made("addConnector", "NewConnector", connector_input("kept", ""));
  const int64_t collection = made("createFileCollection", "NewFileCollection", R"({"name":"kept","type":"INTEL"})");
  const int64_t source = made("createFileSource", "NewFileSource",
                              util::Sprintf(R"({"alias":"kept","name":"kept.intel","type":"INTEL","connectorID":%d})",
                                            connector));
  const int64_t ruleset = made("createYaraRuleset", "NewYaraRuleset", R"({"name":"kept"})");
  const int64_t yara_source = made("createYaraSource", "NewYaraSource", R"({"name":"kept"})");
  ASSERT_TRUE(connector > 0 && collection > 0 && source > 0 && ruleset > 0 && yara_source > 0);

  const std::string huge = std::string(2 << 20, 'n');
  const std::string longest = std::string(255, 'l');
  // One character over the bound of 4096; the passing case further down uses exactly 4096.
  const std::string text = std::string(4097, 'd');
  struct Mutation {
    // The code is the one expected in the error's extensions: the two connector mutations answer
    // VALIDATION_FAILED, the others BAD_REQUEST.
    std::string operation, type, code;
    // The input around its name (the first %s) and its other texts.
    std::function<std::string(const std::string& name, const std::string& other)> input;
    // Null for copyYaraRuleset, which takes no free text; its input function ignores the second
    // argument.
    const char* other;  // the field that `other` fills
  };
  const std::string bad = "BAD_REQUEST";
  const Mutation mutations[] = {
      {"createFileCollection", "NewFileCollection", bad,
       [](auto& n, auto& d) { return util::Sprintf(R"({"name":%q,"description":%q,"type":"INTEL"})", n, d); },
       "description"},
      {"updateFileCollection", "UpdateFileCollection", bad,
       [&](auto& n, auto& d) { return util::Sprintf(R"({"id":%d,"name":%q,"description":%q})", collection, n, d); },
       "description"},
      {"createFileSource", "NewFileSource", bad,
       [&](auto& n, auto& d) {
         // The value under test goes into the alias here, while the name stays fixed and valid.
         return util::Sprintf(R"({"alias":%q,"name":"n.intel","description":%q,"type":"INTEL","connectorID":%d})", n,
                              d, connector);
       },
       "description"},
      {"updateFileSource", "UpdateFileSource", bad,
       [&](auto& n, auto& d) { return util::Sprintf(R"({"id":%d,"alias":%q,"description":%q})", source, n, d); },
       "description"},
      {"addConnector", "NewConnector", "VALIDATION_FAILED", connector_input, "description"},
      {"updateConnector", "UpdateConnector", "VALIDATION_FAILED",
       [&](auto& n, auto& d) {
         // No auth is given: an update is accepted without it, as the passing case below shows.
         return util::Sprintf(R"({"id":%d,"appConnectorID":"GenericHTTP-v1","name":%q,"description":%q})", connector,
                              n, d);
       },
       "description"},
      {"createYaraRuleset", "NewYaraRuleset", bad,
       [](auto& n, auto& d) { return util::Sprintf(R"({"name":%q,"description":%q})", n, d); }, "description"},
      {"updateYaraRuleset", "UpdateYaraRuleset", bad,
       [&](auto& n, auto& d) { return util::Sprintf(R"({"id":%d,"name":%q,"description":%q})", ruleset, n, d); },
       "description"},
      {"copyYaraRuleset", "Int64CopyParams", bad,
       [&](auto& n, auto&) { return util::Sprintf(R"({"primaryKey":%d,"name":%q})", ruleset, n); }, nullptr},
      {"createYaraSource", "NewYaraSource", bad,
       [](auto& n, auto& d) { return util::Sprintf(R"({"name":%q,"description":%q})", n, d); }, "description"},
      {"updateYaraSource", "UpdateYaraSource", bad,
       [&](auto& n, auto& d) { return util::Sprintf(R"({"id":%d,"name":%q,"description":%q})", yara_source, n, d); },
       "description"},
  };
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.operation);
    // The file source mutations report "alias" as the refused field, and the others "name". The
    // ending keeps the two apart from createYaraSource and updateYaraSource, whose field is
    // "name".
    const std::string name_key = m.operation.ends_with("FileSource") ? "alias" : "name";
    // One value is wrong at a time: the bad names go with an empty text, and the long text with
    // the good name "t", so the field reported can only be the one under test.
    const struct {
      const char* what;
      std::string name, other, field, rule;
    } cases[] = {
        {"a name of 2 MiB", huge, "", name_key, "max=255"},
        {"a name of blanks", " \t ", "", name_key, "notblank"},
        {"a free text of 4097 characters", "t", text, m.other ? m.other : "", "max=4096"},
    };
    for (const auto& k : cases) {
      // Without a free text there is no field to expect, so that case is left out.
      if (k.field.empty()) continue;
      SCOPED_TRACE(k.what);
      GraphReply r = graph(m.operation, m.type, m.input(k.name, k.other));
      EXPECT_TRUE(r.data.empty()) << vxjson::MustEncode(r.data);
      // For the long name of createFileSource this is "validation failed: alias (max=255)". The
      // same field and rule are expected once more in the extensions, as a map from field to
      // reason.
      EXPECT_EQ(r.error.AsString("message"), util::Sprintf("validation failed: %s (%s)", k.field, k.rule));
      const vxjson::JSONObject ext = r.error.AsObject("extensions");
      EXPECT_EQ(ext.AsString("code"), m.code);
      EXPECT_EQ(ext.AsObject("errors").AsString(k.field), util::Sprintf("failed on the %q rule", k.rule))
          << vxjson::MustEncode(ext);
    }
    // The longest name and text pass (a new name each time: names are
    // unique).
    const std::string name = longest.substr(0, 255 - m.operation.size()) + m.operation;
    // The operation replaces the end of the name, which stays at 255: createFileSource has 16
    // letters, so 239 times 'l' come before it. With a text of 4096 characters both values sit
    // exactly on their bounds. The update rows really rename the "kept" records here.
    GraphReply r = graph(m.operation, m.type, m.input(name, std::string(4096, 'd')));
    EXPECT_TRUE(r.error.empty()) << vxjson::MustEncode(r.error);
    EXPECT_GT(r.data.AsInt64("id"), 0);
  }

  // None of the refused names was stored.
  auto names = [&](const std::string& query, const std::string& list, const std::string& key) {
    // The query is placed inside a JSON string unescaped, so it must not hold quotes. The list is
    // found by two keys: for file collections it is data.fileCollections.collections.
    auto got = Graph(c_->io, s_, token_, util::Sprintf(R"({"query":"{ %s }"})", query));
    vxjson::JSONObject o;
    EXPECT_TRUE(vxjson::Decode(got.body, o)) << got.body;
    std::vector<std::string> out;
    for (const auto& e : o.AsObject("data").AsObject(list).AsArray(key))
      if (const auto* item = e.object_if()) out.push_back(item->AsString(key == "sources" ? "alias" : "name"));
    return out;
  };
  const std::vector<std::vector<std::string>> stored = {
      names("fileCollections { collections { name } }", "fileCollections", "collections"),
      names("fileSources { sources { alias } }", "fileSources", "sources"),
      names("yaraRulesets { rulesets { name } }", "yaraRulesets", "rulesets"),
      names("getConnectors(query: {}) { connectors { name } }", "getConnectors", "connectors"),
  };
  for (const auto& list : stored) {
    // An empty list would pass the loop below without a check. Each of the four holds at least the
    // record made at the start.
    EXPECT_FALSE(list.empty());
    for (const auto& n : list) {
      // The updates have renamed records by now, so exact names are not compared, only what no
      // stored name may be: longer than 255 or blank.
      EXPECT_LE(n.size(), 255u) << "a refused name was stored";
      EXPECT_NE(util::TrimSpace(n), "") << "a blank name was stored";
    }
  }
}

// A multipart form of the parts (name, filename, content) and its type.
std::pair<std::string, std::string> Form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // The same boundary has to stand in the body and in the returned type, and must not occur in a
  // part's content. The closing line is told from the others by two more dashes at its end.
  const std::string boundary = "fxb0undary";
  std::string body;
  for (const auto& [name, filename, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // A part without a file name is a plain form field, one with it an uploaded file.
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  // The body comes first and the type second; the cases below pass them to Send in the opposite
  // order.
  return {body, "multipart/form-data; boundary=" + boundary};
}

// Mistakes of the client on every kind of route are answered 4xx with a
// text that names them (a taken name 409), never 500 or a closed
// connection, and change nothing.
TEST_F(RequestBodies, ClientMistakesAreAnsweredAsSuch) {
  // Creates a record and gives its id as text for use in a path. It fits routes that answer 200
  // with an integer id, so not the users route.
  auto made = [&](std::string_view path, std::string body) {
    auto r = JSON("POST", path, std::move(body));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return std::to_string(CreatedIDOf(r.body));
  };
  // Suricata policies, sensor policies and tags get two records each, so that a copy or a rename
  // has a taken name to run into. Only the ids used in the paths below are kept.
  const std::string sp1 = made("/suricata", R"({"name":"sp1"})");
  made("/suricata", R"({"name":"sp2"})");
  const std::string p1 = made("/sensor/policy", R"({"name":"p1"})");
  made("/sensor/policy", R"({"name":"p2"})");
  made("/sensor/tag", R"({"name":"dup","color-code":"#abc"})");
  const std::string other_tag = made("/sensor/tag", R"({"name":"other","color-code":"#abc"})");

  const auto not_image = Form({{"file", "x.iso", "plain text, no image"}});
  // The file name stands in the part's header, so 2 MiB of it break the limit of 16384 bytes on
  // part headers and give 413 before any rule on names applies.
  const auto long_head = Form({{"file", std::string(2 << 20, 'a') + ".iso", "data"}});
  // 252 letters and ".iso" make 256 characters, one more than a name may have. That is small
  // enough for the part headers, so the field check answers 400 instead.
  const auto long_name = Form({{"file", std::string(252, 'a') + ".iso", "data"}});
  // The file and its name are good, so only the description can be refused.
  const auto long_desc = Form({{"content", "a.txt", "data"}, {"name", "", "a.txt"}, {"desc", "", std::string(4097, 'd')}});
  std::vector<std::tuple<std::string, std::string, std::string>> many;
  // A hundred times the limit of 1000 parts, each holding a single byte.
  for (int i = 0; i < 100000; ++i) many.emplace_back("p" + std::to_string(i), "", "x");
  const auto many_parts = Form(many);
  struct Case {
    const char* what;
    const char* method;
    // Names of Suricata and sensor policies clash regardless of case: SP2 runs into the stored
    // sp2, and P2 into p2. The message repeats the name as the request spelled it.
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
      {"an image file name of 256 characters", "PUT", "/sensor-update/images", long_name.second, long_name.first, 400,
       "Invalid request data"},
      {"a file description of 4097 characters", "POST", "/filemgr/stores/input", long_desc.second, long_desc.first,
       400, "Invalid request data"},
      {"a role without a name", "POST", "/roles", "application/json", "{}", 400, "Invalid request data"},
      {"a role with an empty name", "POST", "/roles", "application/json", R"({"name":""})", 400,
       "Invalid request data"},
  };
  // Only the message is compared, not the whole reply, but the reply must decode as a JSON object
  // for each case, the 404 of a missing image and the 413 of an upload included.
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
  // Sorted so that the check does not hang on the order of the list. Exactly these two names mean
  // that the copy was not made and the rename did not take effect.
  std::sort(policies.begin(), policies.end());
  EXPECT_EQ(policies, (std::vector<std::string>{"sp1", "sp2"}));
  // No trace of the refused images may stay in the directory, under whatever name. The directory
  // itself has to exist, as is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(fs::path(s_.data) / "offline-updates")) << "an image was kept";
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
