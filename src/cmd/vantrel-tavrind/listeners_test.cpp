/*
 * Checks the ping handler, the upload exemption and the profiling routes in memory, without
 * opening a socket, and two start-up helpers, the release stack and the host splitter. The ping
 * tests depend on process-wide state, the single-sensor mode and the server settings. They set
 * that state themselves and put it back to off, so a new test that changes either must do the
 * same.
 */
#include "cmd/vantrel-tavrind/listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/server.h"
#include "lib/globals/process.h"
#include "lib/messaging/message.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "serversettings/serversettings.h"
#include "testing/logcapture.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using webctx::testsupport::MemoryContext;

// Sets the mode for one scope, so it is also reset when an ASSERT leaves the test early. The
// destructor sets false and not the former value, so these must not be nested.
struct SingleSensor {
  explicit SingleSensor(bool on) { globals::SetSingleSensorMode(on); }
  ~SingleSensor() { globals::SetSingleSensorMode(false); }
};

// A reply with no error set, whatever the status: a 502 made here is an answer from the sensor,
// not a failure to reach it.
httpforwarder::ForwardResult Reply(int status) {
  httpforwarder::ForwardResult r;
  r.response = httpforwarder::HTTPResponse{status, {}, "body"};
  return r;
}
// An error may come with a response or without one, and getPing picks its status by that: with 504
// it replies 504, without a status 500.
httpforwarder::ForwardResult Failure(util::Error e, std::optional<int> status = std::nullopt) {
  httpforwarder::ForwardResult r;
  r.error = std::move(e);
  if (status) r.response = httpforwarder::HTTPResponse{*status, {}, ""};
  return r;
}

TEST(Ping, ReflectsTheLocalSensorOnlyInSingleSensorMode) {
  struct Case {
    std::string name;
    bool single;
    bool tavrin_enabled;
    bool has_manager;
    httpforwarder::ForwardResult answer;
    int status;
    std::string body;
    std::string log;  // a line expected in the log; empty: none checked
  };
  // The rows follow the handler's branches from first to last. The first two have no manager and
  // still expect 200, which shows that the settings are checked before the manager is asked for.
  const std::vector<Case> cases = {
      {"many sensors", false, false, false, {}, 200, "OK", ""},
      {"tavrin enabled", true, true, false, {}, 200, "OK", ""},
      {"no configuration manager",
       true,
       false,
       false,
       {},
       500,
       "no configuration manager",
       "getPing: no configuration manager"},
      {"sensor answers", true, false, true, Reply(200), 200, "OK", ""},
      {"not connected", true, false, true, Failure(messaging::ErrNotConnected), 503,
       "not connected to the management service, the service may be down", "getPing: communication error: "},
      {"sensor API fails", true, false, true, Reply(502), 502, "error response form APID",
       "getPing: error response form APID response: status=502"},
      {"nothing at all", true, false, true, {}, 408, "nil response from APID", "getPing: nil response from APID"},
      {"time-out", true, false, true, Failure(messaging::ErrTimeoutExceeded), 408,
       "error communicating with APID: " + messaging::ErrTimeoutExceeded.Message(), "getPing: error communicating"},
      {"failure with a reply", true, false, true, Failure(util::Error("broken"), 504), 504,
       "error communicating with APID: broken", ""},
      {"failure without a reply", true, false, true, Failure(util::Error("broken")), 500,
       "error communicating with APID: broken", ""},
  };
  for (const auto& c : cases) {
    SingleSensor mode(c.single);
    auto rec = serversettings::NewPropertySet();
    rec.ClientHasTavrinEnabled.SetValue(c.tavrin_enabled);
    // Merged into the process-wide settings, because the handler takes no settings argument and
    // reads them from there.
    serversettings::Merge(nullptr, rec, false);
    int asked = 0;
    APIVersionFunc f;
    // Left empty for rows without a manager, which is how the accessor reports that there is none.
    if (c.has_manager)
      f = [&] {
        ++asked;
        return c.answer;
      };
    // A new capture for each row, so a line logged by an earlier row can't satisfy or spoil the
    // count below.
    testing::LogCapture logs;
    MemoryContext ctx("GET", "/ping");
    // The returned status is true even for rows that expect 500 or 503: the handler has written
    // its reply, and that is success for the caller.
    ASSERT_TRUE(getPing([&] { return f; })(ctx)) << c.name;
    EXPECT_EQ(ctx.ResponseStatus(), c.status) << c.name;
    EXPECT_EQ(ctx.Body(), c.body) << c.name;
    // The condition covers the whole && chain: one question when the mode is on, the setting off
    // and a manager present, otherwise none. This catches a handler that asks the sensor
    // needlessly or twice.
    EXPECT_EQ(asked, c.single && !c.tavrin_enabled && c.has_manager ? 1 : 0) << c.name;
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Matching(c.log).size(), 1u) << c.name;
    }
  }
  // The settings outlive this test. The next one sets only the mode and expects a 500, which it
  // gets only while this setting is off.
  auto rec = serversettings::NewPropertySet();
  rec.ClientHasTavrinEnabled.SetValue(false);
  serversettings::Merge(nullptr, rec, false);
}

// The route is registered before any configuration manager exists; it asks
// for the manager at each request, so one that comes later answers.
TEST(Ping, AsksForTheConfigurationManagerAtEachRequest) {
  SingleSensor mode(true);
  APIVersionFunc current;
  // Captures the variable by reference, so the assignment further down changes what this same
  // handler finds at its next request.
  auto ping = getPing([&] { return current; });
  MemoryContext before("GET", "/ping");
  ASSERT_TRUE(ping(before));
  EXPECT_EQ(before.ResponseStatus(), 500);
  current = [] { return Reply(200); };
  MemoryContext after("GET", "/ping");
  ASSERT_TRUE(ping(after));
  EXPECT_EQ(after.ResponseStatus(), 200);
  EXPECT_EQ(after.Body(), "OK");
}

TEST(UploadSkipper, ExactPathAndMethodOnly) {
  struct Case {
    std::string method, target;
    bool skip;
  };
  // The query string is not part of the compared path, so ?name=x is still exempt, while a
  // trailing slash or a shorter path is not.
  const Case cases[] = {
      {"PUT", "/tavrin/v1/sensor-update/image", true},        {"PUT", "/tavrin/v1/sensor-update/images", true},
      {"PUT", "/tavrin/v1/sensor-update/image?name=x", true}, {"POST", "/tavrin/v1/sensor-update/image", false},
      {"PUT", "/tavrin/v1/sensor-update/image/", false},      {"PUT", "/tavrin/v1/sensor-update", false},
  };
  for (const auto& c : cases) {
    MemoryContext ctx(c.method, c.target);
    EXPECT_EQ(uploadSkipper(ctx), c.skip) << c.method << " " << c.target;
  }
}

TEST(Profiling, ServesTheDebugDumps) {
  web::App app;
  AddProfilingRoutes(app);
  struct Case {
    std::string path;
    int status;
    std::string part;
  };
  const Case cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/heap"},
      {"/debug/pprof/goroutine", 200, "thread list: total "},
      {"/debug/pprof/heap", 200, "heap statistics (malloc_info):"},
      {"/debug/pprof/nope", 404, ""},
  };
  for (const auto& c : cases) {
    MemoryContext ctx("GET", c.path);
    // Goes through the app's routing and not straight to a handler, so the registered paths are
    // tested too and an unknown one gives 404.
    app.Serve(ctx);
    EXPECT_EQ(ctx.ResponseStatus(), c.status) << c.path;
    EXPECT_THAT(ctx.Body(), ::testing::HasSubstr(c.part)) << c.path;
  }
}

TEST(Assembly, ReleasesRunInReverseOrderAlsoWhenAStepThrows) {
  // Declared outside the try block because the releases write to it while the stack is being
  // unwound, and it is read after that.
  std::vector<std::string> ran;
  try {
    // Lives inside the try block, so its destructor has run both releases by the time the
    // exception is caught.
    ReleaseStack r;
    r.Push("first", [&] { ran.push_back("first"); });
    r.Push("second", [&] { ran.push_back("second"); });
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
}

// A port is required: a bare host gives no result, and neither does a second colon outside
// brackets, where host and port can't be told apart. Brackets around an IPv6 address are removed.
TEST(Assembly, ServerURLHost) {
  EXPECT_EQ(SplitHost("tavrin.example:9443"), "tavrin.example");
  EXPECT_EQ(SplitHost("[::1]:9443"), "::1");
  EXPECT_EQ(SplitHost(":9443"), "");
  EXPECT_EQ(SplitHost("tavrin.example"), std::nullopt);
  EXPECT_EQ(SplitHost("a:b:c"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
