/*
 * Sends requests through the audit middleware and judges it by the lines that end up in the audit
 * file. The first five tests wrap a lambda handler around an in-memory context; the last two start
 * a real server over TCP, one of them with a raw client that stops sending halfway. The fixture
 * gives each test its own logger and directory. It also counts the records already looked at, so a
 * test that goes through a table can demand that each request adds one line, neither none nor two.
 */
#include "security/audit/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/httputil/recover.h"
#include "lib/vxexception/vxexception.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "testing/logcapture.h"
#include "testing/rawclient.h"
#include "testing/testing.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::audit {
namespace {

namespace fs = std::filesystem;
using webctx::testsupport::MemoryContext;

// A logger over a temporary audit directory and the records it wrote.
class AuditedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.DirectoryPath = (tmp_ / "audit").string();
    logger_ = Logger::NewLogger(c).value();
  }
  void TearDown() override { logger_->Stop(false); }

  // Reads the whole file again on each call, one JSON object to a line. A line that does not
  // decode fails the test but is still added to the result, so the count of records stays the
  // count of lines.
  std::vector<vxjson::JSONObject> Records() {
    std::vector<vxjson::JSONObject> out;
    std::ifstream in(tmp_ / "audit" / "audit_log.json");
    for (std::string line; std::getline(in, line);) {
      vxjson::JSONObject o;
      EXPECT_TRUE(vxjson::Decode(line, o).has_value()) << line;
      out.push_back(o);
    }
    return out;
  }
  // The one record written since the last call, and its "audit_event".
  vxjson::JSONObject OnlyRecord() {
    auto records = Records();
    // This check does not stop the test, so the next line has to guard against a missing record:
    // with nothing new it returns an absent object instead of handing out an old record or calling
    // back() on an empty vector.
    EXPECT_EQ(records.size(), seen_ + 1);
    if (records.size() <= seen_) return vxjson::JSONObject();
    // Moves to the full size rather than up by one, so a surplus record is reported once and does
    // not upset the cases that follow.
    seen_ = records.size();
    return records.back();
  }
  // Uses up the record just as OnlyRecord does. A test that needs both the outer members, such as
  // "key", and the event must call OnlyRecord once and take the event from its result.
  vxjson::JSONObject OnlyEvent() { return OnlyRecord().AsObject("audit_event"); }

  util::Status Run(MemoryContext& c, webctx::Handler h, std::shared_ptr<const webctx::Identity> id = nullptr) {
    // The identity must be in the context before the middleware runs, as the session middleware
    // would have put it there; the record's user is taken from it once the handler is done.
    if (id) webctx::SetIdentity(c, id);
    return Middleware(logger_)(std::move(h))(c);
  }

  // Declared before the logger because members are destroyed in reverse order: the logger is let
  // go while the directory object still exists.
  testing::TempDir tmp_;
  std::shared_ptr<Logger> logger_;
  size_t seen_ = 0;
};

// The table holds the edges of the rule. Methods are compared case by case, so "get" is not "GET"
// and is audited; the two special paths must match exactly, so a query does not matter but a
// trailing slash does.
TEST_F(AuditedTest, WhichRequestsAreAudited) {
  struct Case {
    std::string method, target;
    bool audited;
  };
  const Case cases[] = {
      {"GET", "/tavrin/v1/sensors", false},
      {"HEAD", "/tavrin/v1/sensors", false},
      {"OPTIONS", "/tavrin/v1/sensors", false},
      {"get", "/tavrin/v1/sensors", true},
      {"POST", "/tavrin/v1/sensors", true},
      {"DELETE", "/x", true},
      {"GET", "/tavrin/v1/audit/logs", true},
      {"GET", "/tavrin/v1/audit/logs?x=1", true},
      {"HEAD", "/tavrin/v1/nginx-auth-provider", true},
      {"GET", "/tavrin/v1/audit/logs/", false},
  };
  size_t audited = 0;
  for (const auto& tc : cases) {
    MemoryContext c(tc.method, tc.target);
    bool saw_builder = false;
    ASSERT_TRUE(Run(c, [&](webctx::Context& ctx) {
                  // The builder is put into the context only for an audited request, so its
                  // presence inside the handler shows the decision before any record is written.
                  saw_builder = RecordBuilderOf(ctx) != nullptr;
                  return ctx.NoContent(204);
                }).has_value());
    EXPECT_EQ(saw_builder, tc.audited) << tc.method << " " << tc.target;
    audited += tc.audited;
  }
  // Six of the ten cases are audited, so six lines are expected in total. Counting at the end also
  // catches a record left by a request that should have none.
  EXPECT_EQ(Records().size(), audited);
}

// Each case checks two things at once: what the record keeps of the body, and that the handler
// still reads every byte although the middleware read the body first. The cut size is 13
// characters before the password, 70000 of it and 2 after, 70015 in all.
TEST_F(AuditedTest, JSONBodiesAreRecordedRedactedAndStillReachTheHandler) {
  struct Case {
    std::string content_type, body, recorded;  // recorded: compact JSON of "body", "" for none
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", R"({"name":"n","password":"p","nested":{"password":"q"}})",
       R"({"name":"n","nested":{"password":"**REDACTED**"},"password":"**REDACTED**"})"},
      {"application/json", R"([{"password":"p"},3,"password"])", R"([{"password":"**REDACTED**"},3,"password"])"},
      {"text/plain", R"({"password":"p"})", ""},
      {"Application/JSON", R"({"password":"p"})", ""},  // the prefix is case-sensitive
      {"application/json", "not json", ""},
      {"application/json", "", ""},
      // Past 64 KiB only the size is kept, nothing of the text.
      {"application/json", R"({"password":")" + std::string(70000, 'p') + R"("})", R"x("...(cut, 70015 bytes)")x"},
      {"application/json", R"({"a":")" + std::string(64 * 1024 - 8, 'a') + R"("})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type + " " + tc.body);
    MemoryContext c({.method = "POST",
                     .target = "/tavrin/v1/users",
                     .headers = {{"Content-Type", tc.content_type}},
                     .body = tc.body});
    std::string seen;
    ASSERT_TRUE(Run(c, [&](webctx::Context& ctx) {
                  // Fails if the middleware neither rewinds the body nor puts the bytes back,
                  // since the handler would then start reading at the end.
                  seen = ctx.ReadAllBody().value();
                  return ctx.NoContent(200);
                }).has_value());
    EXPECT_EQ(seen, tc.body);
    auto ev = OnlyEvent();
    // The largest body kept whole: 6 characters before the value, 65528 of value and 2 after make
    // 65536, and only a longer body is cut. Its empty "recorded" does not mean "no body" here, so
    // it must be tested before the branch below.
    if (tc.body.size() == 64 * 1024) {
      EXPECT_EQ(ev.AsObject("body").AsString("a").size(), 64 * 1024 - 8u) << "a body of exactly 64 KiB is kept";
    } else if (tc.recorded.empty()) {
      EXPECT_FALSE(ev.Contains("body"));
    } else {
      // The encoder ends its text with a newline and writes members in sorted order, which is why
      // "name", "password", "nested" is expected back as "name", "nested", "password".
      EXPECT_EQ(vxjson::MustEncode(ev.Get("body")), tc.recorded + "\n");
    }
  }
}

TEST_F(AuditedTest, RefusedRequestsKeepNoBody) {
  const std::string body = R"({"name":"n","note":"written by whoever asks"})";
  // 400 is an error too, but it keeps its body like 200: the request got as far as being handled.
  // The other five are statuses for which the middleware drops the body after the handler has
  // returned.
  for (int status : {200, 400, 401, 403, 404, 405, 413}) {
    SCOPED_TRACE(status);
    MemoryContext c({.method = "POST",
                     .target = "/tavrin/v1/users",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = body});
    (void)Run(c, [status](webctx::Context& ctx) { return ctx.NoContent(status); });
    auto ev = OnlyEvent();
    EXPECT_EQ(ev.AsInt64("status"), status);
    EXPECT_EQ(ev.Contains("body"), status == 200 || status == 400);
  }
}

// Covers the ways a handler can end: a normal reply, a returned error, an error after the reply
// was sent, and a throw. In each the recorded status must be the one the client would see, and the
// outcome must follow from it.
TEST_F(AuditedTest, OutcomeFollowsTheFinalStatus) {
  struct Case {
    std::string name;
    webctx::Handler handler;
    int status;
    bool throws;
  };
  const Case cases[] = {
      {"created", [](webctx::Context& c) { return c.NoContent(201); }, 201, false},
      {"returned 404 after claiming success",
       [](webctx::Context& c) {
         // The claim is made on purpose to be overruled: the 404 returned next decides the
         // outcome, not what the handler said before.
         RecordBuilderOf(c)->Success(true);
         return util::Status(util::Fail(webctx::HTTPError(404, "no such tag").ToError()));
       },
       404, false},
      {"returned plain error", [](webctx::Context&) { return util::Status(util::Fail(util::Error("db gone"))); }, 500,
       false},
      {"returned 2xx error keeps the reply's status",
       [](webctx::Context&) { return util::Status(util::Fail(webctx::HTTPError(202).ToError())); }, 200, false},
      {"sent 409 then failed",
       [](webctx::Context& c) {
         (void)c.String(409, "busy");
         // The 409 is already on its way, so the error can no longer change the status to 500 and
         // the record has to say 409.
         return util::Status(util::Fail(util::Error("late")));
       },
       409, false},
      {"thrown exception",
       [](webctx::Context&) -> util::Status {
         // A thrown exception of this kind carries its own HTTP status, here 403, while the
         // std::runtime_error below carries none and counts as 500.
         vxexception::Raise(vxexception::MissingPermission.New(std::nullopt, "not yours"));
       },
       403, true},
      {"thrown HTTP error", [](webctx::Context&) -> util::Status { throw webctx::HTTPError(409, "locked"); }, 409,
       true},
      {"thrown anything", [](webctx::Context&) -> util::Status { throw std::runtime_error("boom"); }, 500, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryContext c("PUT", "/tavrin/v1/tags/1");
    bool threw = false;
    // The middleware writes its record and then rethrows, so the throw has to be caught here
    // before the record can be read.
    try {
      (void)Run(c, tc.handler);
    } catch (...) {
      threw = true;
    }
    EXPECT_EQ(threw, tc.throws) << "the error goes on unchanged";
    auto ev = OnlyEvent();
    EXPECT_EQ(ev.AsInt64("status"), tc.status);
    EXPECT_EQ(ev.AsString("outcome"), tc.status >= 200 && tc.status <= 299 ? "success" : "failure");
  }
}

TEST_F(AuditedTest, ActorRouteRefinementsAndQuery) {
  {
    // A repeated parameter is joined in the order given: a=1 and a=2 become "1,2", with b=x
    // between them making no difference.
    MemoryContext c("POST", "/tavrin/v1/tags?a=1&b=x&a=2");
    ASSERT_TRUE(Run(c, [](webctx::Context& ctx) { return ctx.NoContent(200); }).has_value());
    auto r = OnlyRecord();
    auto ev = r.AsObject("audit_event");
    EXPECT_EQ(ev.AsString("user"), "NOT_AVAILABLE");
    EXPECT_EQ(vxjson::MustEncode(ev.Get("params")), "{\"a\":\"1,2\",\"b\":\"x\"}\n");
    EXPECT_EQ(ev.AsString("remote_host"), "127.0.0.1");
    EXPECT_EQ(r.AsString("key"), "AuthenticateSucceeded") << "the preset action type";
  }
  {
    MemoryContext c("POST", "/tavrin/v1/login");
    ASSERT_TRUE(Run(c, [](webctx::Context& ctx) {
                  // Without an identity the user name is empty at the end of the request, and an
                  // empty name does not replace the actor a handler has set. A login needs this,
                  // as no session exists yet when it starts.
                  RecordBuilderOf(ctx)->Actor("typed-name").ActionType(ActionType::UserLogin);
                  return ctx.NoContent(200);
                }).has_value());
    auto r = OnlyRecord();
    EXPECT_EQ(r.AsObject("audit_event").AsString("user"), "typed-name") << "kept when no session names a user";
    EXPECT_EQ(r.AsString("key"), "UserLoginSucceeded");
  }
  {
    MemoryContext c(
        {.method = "DELETE", .target = "/tavrin/v1/tags/3", .headers = {{"X-Forwarded-For", "203.0.113.8"}}});
    auto alice = std::make_shared<webctx::testsupport::FixedIdentity>("alice", "ldap");
    ASSERT_TRUE(Run(
                    c,
                    [](webctx::Context& ctx) {
                      // The session's user is written after the handler returns, so "alice"
                      // replaces this actor. The description has no such rival and becomes the
                      // record's message.
                      RecordBuilderOf(ctx)->Actor("ignored").ActionDescriptionf("Tag %d deleted", 3);
                      return ctx.NoContent(200);
                    },
                    alice)
                    .has_value());
    auto r = OnlyRecord();
    auto ev = r.AsObject("audit_event");
    EXPECT_EQ(ev.AsString("user"), "alice");
    EXPECT_EQ(ev.AsString("remote_host"), "203.0.113.8");
    EXPECT_EQ(r.AsString("msg"), "Tag 3 deleted");
  }
}

// The same middleware on the real web server, behind the recovery
// middleware and an identity-setting stand-in for the session middleware.
TEST_F(AuditedTest, OnTheWebServer) {
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  // The order matters. Recovery is outermost, so it turns the throw into a reply after the audit
  // middleware has recorded it; the identity is set before the audit middleware needs it.
  app.Use(httputil::DefaultRecoverConfig.Middleware());
  app.Use(webctx::testsupport::WithIdentity(std::make_shared<webctx::testsupport::FixedIdentity>("bob", "local")));
  app.Use(Middleware(logger_));
  app.POST("/tavrin/v1/policies", [](webctx::Context& c) {
    RecordBuilderOf(c)->ActionType(ActionType::PolicyCreate);
    return c.String(200, c.ReadAllBody().value());
  });
  app.PUT("/tavrin/v1/policies/:id", [](webctx::Context&) -> util::Status {
    vxexception::Raise(vxexception::BadRequest.New(std::nullopt, "bad policy"));
  });
  app.GET("/tavrin/v1/policies", [](webctx::Context& c) { return c.String(200, "[]"); });
  {
    web::Server server(io, app.AsHandler());
    // Port 0 lets the system choose a free port, so the address has to be asked for afterwards.
    auto l = server.ListenTCP("127.0.0.1:0").value();
    std::string base = "http://" + l.Address();
    const std::string body = R"({"name":"p1","config":{"password":"s3cret"}})";
    auto created = web::Fetch(io, "POST", base + "/tavrin/v1/policies", {}, body,
                              webctx::Headers{{"Content-Type", "application/json"}, {"User-Agent", "test-client"}});
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->status, 200);
    EXPECT_EQ(created->body, body) << "the handler read the original bytes";
    // The handler throws, so the 400 the client sees is made by the recovery middleware, while the
    // one in the record is worked out beforehand by the audit middleware. The test holds the two
    // together.
    auto refused = web::Fetch(io, "PUT", base + "/tavrin/v1/policies/4", {}, "{}",
                              webctx::Headers{{"Content-Type", "application/json"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    auto listed = web::Fetch(io, "GET", base + "/tavrin/v1/policies");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->status, 200);
    server.Close();
  }
  io.Stop();
  io.Join();

  // Read only after the server is closed and the pool joined, so that no request is still writing
  // its record.
  auto records = Records();
  ASSERT_EQ(records.size(), 2u) << "the GET leaves no record";
  auto ev = records[0].AsObject("audit_event");
  EXPECT_EQ(records[0].AsString("key"), "PolicyCreateSucceeded");
  EXPECT_EQ(ev.AsString("user"), "bob");
  EXPECT_EQ(ev.AsString("user_agent"), "test-client");
  EXPECT_EQ(ev.AsString("remote_host"), "127.0.0.1");
  EXPECT_EQ(vxjson::MustEncode(ev.Get("body")), "{\"config\":{\"password\":\"**REDACTED**\"},\"name\":\"p1\"}\n");
  auto failed = records[1].AsObject("audit_event");
  EXPECT_EQ(failed.AsInt64("status"), 400);
  EXPECT_EQ(failed.AsString("outcome"), "failure");
  // The path of the request itself, not the route pattern with ":id".
  EXPECT_EQ(failed.AsString("path"), "/tavrin/v1/policies/4");
}

// A streamed upload that stalls is answered 408 by the server in place of
// what the handler made of its failed read (here a 500): the record keeps
// the 408 the client got.
TEST_F(AuditedTest, AStalledUploadIsRecordedWithThe408Sent) {
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  app.Use(Middleware(logger_));
  app.PUT("/tavrin/v1/images", [](webctx::Context& c) {
    auto body = c.ReadAllBody();
    return body ? c.String(200, "stored") : c.String(500, "the image was not stored");
  });
  {
    web::ServerOptions o;
    // Has the body streamed to the handler instead of buffered beforehand, so it is the handler's
    // own read that meets the stall.
    o.stream_body = [](const webctx::Context&) { return true; };
    o.inactivity_timeout = std::chrono::milliseconds(300);
    web::Server server(io, app.AsHandler(), o);
    auto l = server.ListenTCP("127.0.0.1:0").value();
    testing::RawClient conn(l.Port());
    ASSERT_TRUE(conn.ok());
    // Promises 100000 bytes, sends 10 and then stays silent with the connection open, so that the
    // 300 ms of inactivity run out.
    conn.Send("PUT /tavrin/v1/images HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npart of it");
    EXPECT_THAT(conn.ReadHead(), ::testing::StartsWith("HTTP/1.1 408"));
    server.Close();
  }
  io.Stop();
  io.Join();
  auto ev = OnlyEvent();
  EXPECT_EQ(ev.AsInt64("status"), 408);
  EXPECT_EQ(ev.AsString("outcome"), "failure");
}

}  // namespace
}  // namespace tavrin::security::audit
