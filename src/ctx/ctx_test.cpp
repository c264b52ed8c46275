/*
 * Checks the request context and its middleware against in-memory requests, with no server behind
 * them. Each case builds a MemoryContext, acts through CustomContext or Middleware, and reads back
 * the answer, the headers or the captured log lines. The session is attached to the framework
 * context, not to CustomContext, so the tests also fix where the session is looked up. The
 * content-type case changes process-wide values and has to put them back.
 */
#include "ctx/ctx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "lib/vxjson/value.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"
#include "testing/logcapture.h"

namespace tavrin::ctx {
namespace {

using webctx::testsupport::MemoryContext;

// The permission actions are one comma-separated string, and the tenant is t1; the tenant and
// action checks rest on these values.
std::shared_ptr<security::session::Session> Alice() {
  auto s = std::make_shared<security::session::Session>();
  s->ID = "u1";
  s->Username = "alice";
  s->TenantID = "t1";
  s->PermissionActions = "edit_sensors,list_sensors";
  return s;
}

TEST(CustomContext, TenantsAndActions) {
  MemoryContext c("GET", "/x");
  CustomContext cc(c, "", nullptr);
  // The context exists before the session is attached, so the answers must come from a lookup at
  // each call, not from a value kept at construction.
  EXPECT_FALSE(cc.IsAuthorizedTenant("shared")) << "no session";
  EXPECT_EQ(cc.Username(), "");
  security::session::AttachSession(c, Alice());
  // Besides the session's own t1, the names "shared" and "ALL" are accepted once there is a
  // session. An empty tenant is refused like a foreign one.
  for (auto [tenant, ok] : std::vector<std::pair<std::string, bool>>{
           {"shared", true}, {"ALL", true}, {"t1", true}, {"t2", false}, {"", false}})
    EXPECT_EQ(cc.IsAuthorizedTenant(tenant), ok) << tenant;
  // The first action is not held, though a held one is its prefix, so actions must match whole and
  // the search must go on to the second.
  const std::string_view route[] = {"edit_sensors_shared", "edit_sensors"};
  EXPECT_EQ(cc.GetTopMatchedPermissionAction(route), std::make_pair(std::string("edit_sensors"), true));
  EXPECT_EQ(cc.ToString(), "remoteAddr=127.0.0.1:40000");
}

TEST(CustomContext, JSONAnswers) {
  MemoryContext c("GET", "/x");
  CustomContext cc(c, "r1", nullptr);
  cc.SetPrettyPrintJSON(true);
  cc.SetContentType("application/json; schema=object; version=1; cache=none");
  ASSERT_TRUE(cc.JSON(200, vxjson::JSONObject{{"a", vxjson::JSONValue(int64_t{1})}}));
  EXPECT_EQ(c.Body(), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(c.SentHeaders().Value("Content-Type"), "application/json; schema=object; version=1; cache=none");

  // NaN has no JSON form, so the 200 asked for becomes a 500. The call still succeeds because an
  // answer was sent, and the handler's content type stays on it.
  MemoryContext bad("GET", "/x");
  CustomContext bc(bad, "r1", nullptr);
  bc.SetContentType("application/x-custom");
  ASSERT_TRUE(bc.JSON(200, vxjson::JSONValue(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(bad.ResponseStatus(), 500);
  EXPECT_THAT(bad.Body(), ::testing::HasSubstr("An error occurred. Check the application logs for details."));
  EXPECT_EQ(bad.SentHeaders().Value("Content-Type"), "application/x-custom");
}

// A change of the JSON content types reaches a thread that read the earlier
// ones, and every thread after it.
TEST(JSONContentTypes, AChangeReachesThreadsThatReadBefore) {
  const std::string object = DefaultJSONContentType(), array = JSONContentTypeArray();
  // The two promises fix the order: the reader reads once, the main thread changes the types, and
  // only then does the reader read again.
  std::promise<void> read_once, changed;
  std::promise<std::pair<std::string, std::string>> seen;
  std::thread reader([&] {
    (void)DefaultJSONContentType();
    (void)JSONContentTypeArray();
    read_once.set_value();
    changed.get_future().wait();
    seen.set_value({DefaultJSONContentType(), JSONContentTypeArray()});
  });
  read_once.get_future().wait();
  SetJSONContentTypes("application/json; schema=object; version=2", "application/json; schema=array; version=2");
  changed.set_value();
  auto [o, a] = seen.get_future().get();
  reader.join();
  EXPECT_EQ(o, "application/json; schema=object; version=2");
  EXPECT_EQ(a, "application/json; schema=array; version=2");
  EXPECT_EQ(DefaultJSONContentType(), "application/json; schema=object; version=2");
  // The types are shared by the whole process, so the earlier ones are restored for the tests that
  // run after this.
  SetJSONContentTypes(object, array);
  EXPECT_EQ(DefaultJSONContentType(), object);
  EXPECT_EQ(JSONContentTypeArray(), array);
}

TEST(Middleware, OutcomeLineLevelAndUser) {
  testing::LogCapture log;
  auto run = [](std::string uri, int status, bool attempt) {
    MemoryContext c("POST", uri);
    // The outcome line takes its request id from this response header.
    c.ResponseHeaders().Set("X-Request-Id", "rid-1");
    (void)Middleware(nullptr)([&](webctx::Context& r) {
      EXPECT_NE(From(r), nullptr);
      // With no session, the user in the outcome line comes from this stored login attempt.
      if (attempt) r.Set(std::string(kUsernameAttemptKey), std::string("mallory"));
      return r.NoContent(status);
    })(c);
  };
  run("/a", 404, true);
  run("/b", 204, false);
  // A 404 is logged at INFO and a 204 at DEBUG, one line for each request.
  EXPECT_THAT(log.Matching("POST /a: 404 (Not Found) requestId:rid-1 user:mallory"),
              ::testing::ElementsAre(::testing::StartsWith("INFO")));
  EXPECT_THAT(log.Matching("POST /b: 204 (No Content) requestId:rid-1 user:"),
              ::testing::ElementsAre(::testing::StartsWith("DEBUG")));
}

}  // namespace
}  // namespace tavrin::ctx
