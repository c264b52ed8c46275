/*
 * Runs both guards over in-memory requests and checks the status, headers and body that come out.
 * The group guard is called directly because it answers refusals itself. The route guard is
 * wrapped in the recover handler, because it refuses by raising. Sessions are attached to the
 * context beforehand, and a trivial handler at the end shows whether the request got through.
 */
#include "security/permission/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctx/ctx.h"
#include "lib/globals/devmode.h"
#include "lib/httputil/recover.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/session/session.h"

namespace tavrin::security::permission {
namespace {

using webctx::testsupport::MemoryContext;

// Actions are one comma-separated string, as the session holds them. Passing false for passed_2fa
// is what closes the gates in these tests.
std::shared_ptr<session::Session> NewSession(std::string actions, bool passed_2fa = true) {
  auto s = std::make_shared<session::Session>();
  s->ID = "u1";
  s->PermissionActions = std::move(actions);
  s->HasPassed2FA = passed_2fa;
  return s;
}

// The guards answer with 302, 401 or 403, so a 204 proves that the handler was reached.
util::Status Ok(webctx::Context& c) { return c.NoContent(204); }

TEST(RequireAndValidateRequest, WithoutASession) {
  struct Case {
    std::string method, uri;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/tavrin/v1/sensors", 401, ""},
      {"POST", "/tavrin/v1/logout", 204, ""},
      {"POST", "/tavrin/v1/auth/expire", 204, ""},
      {"POST", "/tavrin/v1/logout?x=1", 401, ""},
      {"GET", "/tavrin/v1/oauth2/authorize?a=b", 302, "/login?nextPage=%2Ftavrin%2Fv1%2Foauth2%2Fauthorize%3Fa%3Db"},
      {"GET", "/tavrin/v1/oauth2/authorize?q=a b&c=d", 302,
       "/login?nextPage=%2Ftavrin%2Fv1%2Foauth2%2Fauthorize%3Fq%3Da+b%26c%3Dd"},
  };
  for (const auto& k : cases) {
    MemoryContext c(k.method, k.uri);
    // True even for the 401 and 302 rows: without a session the refusal is a written response, not
    // a failed status.
    EXPECT_TRUE(RequireAndValidateRequest()(Ok)(c));
    EXPECT_EQ(c.ResponseStatus(), k.status) << k.uri;
    EXPECT_EQ(c.SentHeaders().Value("Location"), k.location) << k.uri;
    if (k.status == 401) {
      EXPECT_EQ(c.Body(), "");
    }
  }
}

TEST(RequireAndValidateRequest, GatedSessionsAndDevelopmentOptions) {
  MemoryContext gated("GET", "/tavrin/v1/sensors");
  session::AttachSession(gated, NewSession("", false));
  // Unlike the missing session, a closed gate returns its error as well as writing the 401.
  EXPECT_FALSE(RequireAndValidateRequest()(Ok)(gated));
  EXPECT_EQ(gated.ResponseStatus(), 401);
  EXPECT_THAT(gated.Body(), ::testing::HasSubstr("\"message\":\"2FA has not passed\""));

  MemoryContext open("GET", "/tavrin/v1/sensors");
  // An empty action list is enough, since the group guard checks only the session and its gates.
  session::AttachSession(open, NewSession(""));
  EXPECT_TRUE(RequireAndValidateRequest()(Ok)(open));
  EXPECT_EQ(open.ResponseStatus(), 204);

  // No session is attached, so only the development shortcut can let this request through. The
  // mode is global state and is switched off again for the tests that follow.
  globals::SetDevMode(true);
  MemoryContext options("OPTIONS", "/tavrin/v1/sensors");
  EXPECT_TRUE(RequireAndValidateRequest()(Ok)(options));
  EXPECT_EQ(options.ResponseStatus(), 204);
  globals::SetDevMode(false);
}

TEST(RequirePermissionAction, MatchesTheStrongestActionAndRecordsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> route;
    std::string session_actions;
    bool passed_2fa;
    int status;
    std::string matched;
  };
  // Route order decides the match, not session order: the first row holds both actions and gets
  // the route's first. In "blank after comma" the entry keeps its leading blank and so does not
  // equal "edit_sensors".
  const std::vector<Case> cases = {
      {"shared first",
       {"edit_sensors_shared", "edit_sensors"},
       "edit_sensors,edit_sensors_shared",
       true,
       204,
       "edit_sensors_shared"},
      {"plain", {"edit_sensors_shared", "edit_sensors"}, "edit_sensors", true, 204, "edit_sensors"},
      {"myself", {"edit_all_users", "get_user_myself"}, "list_sensors", true, 204, "get_user_myself"},
      {"missing", {"edit_sensors"}, "list_sensors", true, 403, ""},
      {"blank after comma", {"edit_sensors"}, "list_sensors, edit_sensors", true, 403, ""},
      {"gates closed", {"edit_sensors"}, "edit_sensors", false, 401, ""},
  };
  for (const auto& k : cases) {
    MemoryContext c("POST", "/tavrin/v1/x");
    session::AttachSession(c, NewSession(k.session_actions, k.passed_2fa));
    auto h = httputil::DefaultRecoverConfig.Handler(RequirePermissionAction(k.route)(Ok));
    (void)h(c);
    EXPECT_EQ(c.ResponseStatus(), k.status) << k.name;
    // Refused requests never reach the line that records the action, so the pointer is null there
    // and compares as "".
    const auto* m = c.Get<std::string>(ctx::kHighestPermActionKey);
    EXPECT_EQ(m ? *m : "", k.matched) << k.name;
  }
  MemoryContext none("POST", "/tavrin/v1/x");
  (void)httputil::DefaultRecoverConfig.Handler(RequirePermissionAction({"edit_sensors"})(Ok))(none);
  EXPECT_EQ(none.ResponseStatus(), 401);
  EXPECT_THAT(none.Body(), ::testing::HasSubstr("You must be logged in to perform this action"));
}

}  // namespace
}  // namespace tavrin::security::permission
