/*
 * Runs the change lock through its two entries, Serialized and Take, and checks who is admitted
 * and what CurrentState reports, with the mode off and on. A Change keeps one request waiting
 * inside its handler on a thread of its own; meanwhile Request sends whole requests of the same or
 * another user from the test's thread. The last case repeats the refusal over HTTP. The lock and
 * the setting outlast a single test, so each test sets the mode first and has to leave no hold
 * behind.
 */
#include "security/commoncriteria/commoncriteria.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/vxsync/pool.h"
#include "lib/webctx/testsupport/identity.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "serversettings/serversettings.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::commoncriteria {
namespace {

using webctx::testsupport::FixedIdentity;
using webctx::testsupport::MemoryContext;

// Merges a change that sets this one property. The tests that turn the mode on turn it off again
// at their end, as the setting stays.
void SetMode(bool on) {
  serversettings::PropertySet change = serversettings::NewPropertySet();
  change.CommonCriteriaEnable.SetValue(on);
  serversettings::Merge(nullptr, change, false);
}

// One change request in flight: its handler waits until released.
class Change {
 public:
  // The thread starts in the constructor's body, after every member is built, so it may use those
  // declared below thread_ too. It keeps `this`, so the object has to live until the join.
  Change(std::string user, std::string authenticator) : id_(std::make_shared<FixedIdentity>(user, authenticator)) {
    thread_ = std::thread([this] {
      MemoryContext c("PUT", "/tavrin/v1/sensors/1");
      webctx::SetIdentity(c, id_);
      result_ = Serialized([this](webctx::Context& ctx) {
        started_.set_value();
        release_.get_future().wait();
        return ctx.NoContent(200);
      })(c);
      status_ = c.ResponseStatus();
      // Atomic because WaitStarted polls it while this thread runs; status_ needs no such care,
      // since Finish reads it after the join.
      finished_ = true;
    });
  }
  // Waits until the handler runs (false when the request was refused).
  bool WaitStarted() {
    // A refused request never runs the handler, so started_ would stay unset for good; looking at
    // finished_ every 10 ms ends the wait then. A promise hands out its future once, so call this
    // once per Change.
    auto f = started_.get_future();
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      if (finished_.load()) return false;
    return true;
  }
  int Finish() {
    release_.set_value();
    thread_.join();
    return status_;
  }
  ~Change() {
    // A failed ASSERT leaves the test before its Finish call; destroying a thread that is still
    // joinable would end the whole program through std::terminate.
    if (thread_.joinable()) Finish();
  }

 private:
  std::shared_ptr<FixedIdentity> id_;
  std::promise<void> started_, release_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
  util::Status result_;
  int status_ = 0;
};

// A whole request of a user; the reply's status.
int Request(std::string user, std::string authenticator, std::string* body = nullptr) {
  MemoryContext c("POST", "/tavrin/v1/groups");
  webctx::SetIdentity(c, std::make_shared<FixedIdentity>(user, authenticator));
  auto st = Serialized([](webctx::Context& ctx) { return ctx.NoContent(200); })(c);
  if (body) *body = c.Body();
  if (!st) {
    EXPECT_TRUE(st.error().Is(ErrCommonCritera()));
    EXPECT_TRUE(c.Committed()) << "the refusal was answered";
  }
  return c.ResponseStatus();
}

TEST(ChangeLock, OffAdmitsEveryoneAndCountsNothing) {
  SetMode(false);
  Change a("alice", "local");
  ASSERT_TRUE(a.WaitStarted());
  EXPECT_EQ(Request("bob", "local"), 200);
  EXPECT_EQ(CurrentState().held_count, 0);
  auto h = Take();
  EXPECT_EQ(CurrentState().held_count, 0);
  h->Clear();
  EXPECT_EQ(a.Finish(), 200);
}

TEST(ChangeLock, OneUserAtATime) {
  SetMode(true);
  {
    Change a("alice", "local");
    ASSERT_TRUE(a.WaitStarted());
    std::string body;
    EXPECT_EQ(Request("bob", "local", &body), 409);
    EXPECT_NE(body.find(std::string(kConcurrentChangeMessage)), std::string::npos) << body;
    EXPECT_EQ(Request("alice", "ldap"), 409) << "the same name through another authenticator is another user";
    EXPECT_EQ(Request("alice", "local"), 200) << "the holder may enter again";
    auto st = CurrentState();
    // One hold, that of alice's waiting request: her second request has given back its own, and
    // the refused ones left none.
    EXPECT_EQ(st.held_count, 1);
    ASSERT_TRUE(st.current.has_value());
    EXPECT_EQ(st.current->UsernameField, "alice");
    EXPECT_EQ(st.current->RemoteAddressField, "192.0.2.1:5000");
    EXPECT_EQ(a.Finish(), 200);
  }
  auto idle = CurrentState();
  EXPECT_EQ(idle.held_count, 0);
  EXPECT_FALSE(idle.current.has_value());
  EXPECT_EQ(Request("bob", "local"), 200);
  SetMode(false);
}

TEST(ChangeLock, AnApplyScheduledByAChangeKeepsOthersOutUntilCleared) {
  SetMode(true);
  std::unique_ptr<LockHolder> apply;
  {
    MemoryContext c("PUT", "/tavrin/v1/policies/1");
    webctx::SetIdentity(c, std::make_shared<FixedIdentity>("alice", "local"));
    ASSERT_TRUE(Serialized([&](webctx::Context& ctx) {
                  apply = Take();  // the configuration manager schedules its work
                  return ctx.NoContent(200);
                })(c)
                    .has_value());
  }
  // The request has returned its hold and the one taken inside it remains: 2 while the handler
  // ran, 1 now. As the count is not 0, alice stays the current user.
  EXPECT_EQ(CurrentState().held_count, 1);
  EXPECT_EQ(Request("bob", "local"), 409);
  EXPECT_EQ(Request("alice", "local"), 200);
  apply->Clear();
  apply->Clear();  // harmless
  // A second Clear that counted would show as -1 here.
  EXPECT_EQ(CurrentState().held_count, 0);
  EXPECT_EQ(Request("bob", "local"), 200);

  // Holders taken while idle: the next user to arrive becomes the current one.
  auto early = Take();
  EXPECT_FALSE(CurrentState().current.has_value());
  {
    Change b("bob", "local");
    ASSERT_TRUE(b.WaitStarted());
    EXPECT_EQ(Request("alice", "local"), 409);
    // The count goes from 2 to 1 here, not to 0, so bob stays the current user although no request
    // of his is running.
    EXPECT_EQ(b.Finish(), 200);
  }
  EXPECT_EQ(Request("alice", "local"), 409) << "bob's change lasts while the early holder is held";
  early->Clear();
  EXPECT_EQ(Request("alice", "local"), 200);
  SetMode(false);
}

TEST(ChangeLock, AFailingOrThrowingHandlerReleasesItsHold) {
  SetMode(true);
  MemoryContext c("PUT", "/tavrin/v1/tags/1");
  webctx::SetIdentity(c, std::make_shared<FixedIdentity>("alice", "local"));
  EXPECT_THROW((void)Serialized([](webctx::Context&) -> util::Status { throw std::runtime_error("boom"); })(c),
               std::runtime_error);
  EXPECT_EQ(CurrentState().held_count, 0);
  MemoryContext d("PUT", "/tavrin/v1/tags/1");
  EXPECT_FALSE(Serialized([](webctx::Context&) { return util::Status(util::Fail(util::Error("no"))); })(d));
  EXPECT_EQ(CurrentState().held_count, 0);
  EXPECT_FALSE(CurrentState().current.has_value());
  SetMode(false);
}

TEST(ChangeLock, RefusalOnTheWebServer) {
  SetMode(true);
  vxsync::IoPool io(2);
  io.Start();
  web::App app;
  std::promise<void> started, release;
  app.Use([](webctx::Handler next) {
    return [next = std::move(next)](webctx::Context& c) {
      webctx::SetIdentity(c, std::make_shared<FixedIdentity>(c.RequestHeader("X-Test-User"), "local"));
      return next(c);
    };
  });
  app.PUT("/tavrin/v1/sensors/:id", SerializedMiddleware()([&](webctx::Context& c) {
            if (c.Param("id") == "slow") {
              started.set_value();
              release.get_future().wait();
            }
            return c.NoContent(200);
          }));
  {
    web::Server server(io, app.AsHandler());
    auto l = server.ListenTCP("127.0.0.1:0").value();
    std::string base = "http://" + l.Address() + "/tavrin/v1/sensors/";
    // Fetch returns only with the reply, and this reply waits for `release`, so the call needs a
    // thread of its own.
    auto slow = std::async(std::launch::async, [&] {
      return web::Fetch(io, "PUT", base + "slow", {}, "", webctx::Headers{{"X-Test-User", "alice"}});
    });
    // Past this line alice's handler is running and her hold is counted, so bob's request is sure
    // to meet it.
    started.get_future().wait();
    auto refused = web::Fetch(io, "PUT", base + "1", {}, "", webctx::Headers{{"X-Test-User", "bob"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 409);
    EXPECT_NE(refused->body.find(std::string(kConcurrentChangeMessage)), std::string::npos) << refused->body;
    release.set_value();
    ASSERT_TRUE(slow.get().has_value());
    auto after = web::Fetch(io, "PUT", base + "1", {}, "", webctx::Headers{{"X-Test-User", "bob"}});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 200);
    server.Close();
  }
  io.Stop();
  io.Join();
  SetMode(false);
}

}  // namespace
}  // namespace tavrin::security::commoncriteria
