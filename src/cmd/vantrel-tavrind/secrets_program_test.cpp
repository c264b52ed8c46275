// Secrets on the running program: a sensor's link credential, a stored
// secret's value and a connector's token are handed out once, where they
// are made, and never shown again: not by any list or detail route, not in
// the audit records the audit download packs.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/linkedsite.h"
#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "testing/sensorsim/fakeapi.h"
#include "testing/sensorsim/softsensor.h"
#include "testing/testing.h"
#include "web/client.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Plants four known strings in a running server, then searches what the server gives back for
// those exact strings. Setup comes first because later steps build on it: the link credential and
// uid come from registration, and the group's id from its creation answer goes into both a request
// body and a path. The strings are then gathered in one table, which the GET answers and the audit
// files are both searched against, while the GraphQL listing is searched for the connector token
// alone. Checks that text is absent are paired with checks that the answer or file has real
// content, since an empty text would pass them.
vxjson::JSONObject SecretsReply(const std::string& text) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(text, o)) << text;
  // A body that fails to decode marks the test failed but does not end it, so the caller still
  // gets an object and carries on.
  return o;
}

// The text of every audit record file the program wrote (what the audit
// download packs).
std::string AuditFileText(const Site& s) {
  std::string all;
  // Iterating a missing directory would throw; returning empty text instead leaves it to the
  // caller to notice that nothing was written.
  if (!std::filesystem::exists(s.data + "/audit")) return all;
  // Files come in no set order and are joined without a separator, which is enough for substring
  // searches.
  for (const auto& e : std::filesystem::directory_iterator(s.data + "/audit"))
    if (e.is_regular_file()) all += testing::ReadFile(e.path());
  return all;
}

TEST(ServerAPI, SecretsAreHandedOutOnceAndNeverListed) {
  LinkedSite site;
  // A fatal assertion inside Start returns from Start alone; this wrapper ends the test too,
  // before the pointers below are dereferenced.
  ASSERT_NO_FATAL_FAILURE(site.Start());
  const Site& s = site.s;
  auto& c = *site.c;
  auto& srv = *site.srv;
  auto& io = site.io;
  const std::string& token = site.token;

  // A software sensor: its creation answers the link credential, which it
  // links with; it is put in a group.
  const auto [uid, link_token] = site.Register("paired");
  ASSERT_EQ(link_token.size(), 32u);
  auto api = std::make_shared<testing::sensorsim::FakeSensorAPI>();
  api->UseModel(testing::sensorsim::SensorModel::Typical(20, 5));
  auto peer = site.Link(link_token, "i1", api);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(site.Polled(uid)) << srv.p.Describe();
  auto group = c.Do("POST", "/sensor/group", token, R"({"name": "paired group"})");
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t group_id = SecretsReply(group.body).AsInt64("id");
  // The id goes in as a bare number: a group id of 12 sends {"group.id": 12}.
  auto moved = c.Do("PUT", "/sensor/catalog/" + uid, token, util::Sprintf(R"({"group.id": %d})", group_id));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_THAT(moved.body, Not(HasSubstr(link_token))) << "the change's answer";
  // The bulk form takes an array, and %q adds the quotes: uid abc sends [{"uid": "abc", "name":
  // "paired-too"}].
  auto bulk = c.Do("PUT", "/sensor/catalog", token, util::Sprintf(R"([{"uid": %q, "name": "paired-too"}])", uid));
  EXPECT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_THAT(bulk.body, Not(HasSubstr(link_token))) << "the bulk change's answer";

  // A stored secret, made and changed.
  const std::string first_value = "first-Secret-value-77", second_value = "second-Secret-value-88";
  auto secret = c.Do("POST", "/secret", token, util::Sprintf(R"({"key": "api.token", "value": %q})", first_value));
  ASSERT_EQ(secret.status, 200) << secret.body;
  EXPECT_THAT(secret.body, Not(HasSubstr(first_value)));
  // The replaced value stays in the search table beside the new one, so a read that returns the
  // old value fails as well.
  auto changed = c.Do("PUT", "/secret/api.token", token, util::Sprintf(R"({"value": %q})", second_value));
  ASSERT_EQ(changed.status, 200) << changed.body;

  // A connector instance with a token, over GraphQL.
  const std::string connector_token = "connector-Token-value-99";
  // The token is pasted in unescaped, so it must hold no quote or backslash. The four closing
  // braces end auth, in, variables and the whole body.
  std::string graph_body = R"({"query":"mutation($in: NewConnector!) { addConnector(input: $in) { id } }",)"
                           R"("variables":{"in":{"appConnectorID":"GenericHTTP-v1","name":"feed",)"
                           R"("auth":{"type":"TOKEN","authTokenHeader":"X-Api-Key","authToken":")" +
                           connector_token + R"("}}}})";
  auto added = web::Fetch(io, "POST", util::Sprintf("https://127.0.0.1:%d/graph/query", s.port), c.opts, graph_body,
                          webctx::Headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  // GraphQL can report a failed mutation in the body of a 200 answer, so the status alone does not
  // show that the connector was added.
  EXPECT_THAT(added->body, Not(HasSubstr("errors"))) << added->body;

  struct Secret {
    const char* what;
    std::string value;
  };
  const std::vector<Secret> secrets = {{"link credential", link_token},
                                       {"first secret value", first_value},
                                       {"second secret value", second_value},
                                       {"connector token", connector_token}};
  const std::vector<std::string> reads = {"/sensor/catalog",
                                          "/sensor/catalog/" + uid,
                                          "/sensor/catalog/" + uid + "/services",
                                          "/class/sensor/list",
                                          "/sensor/group/list",
                                          util::Sprintf("/sensor/group/%d", group_id),
                                          "/super-group",
                                          "/secret",
                                          "/sensor-update/status",
                                          "/sensor-update/status/" + uid,
                                          "/sensor/desired-config-states",
                                          "/settings",
                                          "/users",
                                          "/userinfo",
                                          "/oauth2/clients",
                                          "/auth/providers",
                                          "/info"};
  for (const auto& path : reads) {
    auto r = c.Do("GET", path, token);
    // An error body would hold none of the secrets and pass the searches below, so the status is
    // checked as well. With 17 paths and 4 secrets this makes 68 searches, and one failure does
    // not stop the rest.
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    for (const auto& secret : secrets) EXPECT_THAT(r.body, Not(HasSubstr(secret.value))) << path << ": " << secret.what;
  }
  std::string graph_read = R"({"query":"{ getConnectors(query: {}) { connectors { auth } } }"})";
  auto listed = web::Fetch(io, "POST", util::Sprintf("https://127.0.0.1:%d/graph/query", s.port), c.opts, graph_read,
                           webctx::Headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(listed);
  // The mask shows that a connector's auth did come back, so the token's absence below is not due
  // to an empty list.
  EXPECT_THAT(listed->body, HasSubstr("**REDACTED**")) << listed->body;
  EXPECT_THAT(listed->body, Not(HasSubstr(connector_token)));

  // The audit records of all these requests hold none of them either.
  const std::string audit = AuditFileText(s);
  // AuditFileText gives empty text when there is no audit directory, and that would satisfy the
  // searches below; finding a known record name rules this out.
  EXPECT_THAT(audit, HasSubstr("SensorCatalogCreateSucceeded")) << "the records were written";
  for (const auto& secret : secrets) EXPECT_THAT(audit, Not(HasSubstr(secret.value))) << secret.what;

  peer->Close();
  EXPECT_EQ(srv.Stop(), 0) << srv.p.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
