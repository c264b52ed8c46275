/*
 * Runs the audit client against a scripted HTTP server and checks both sides of each delivery:
 * what the server received and what the caller got back. JsonRecord and BrokenRecord stand for a
 * record that can be serialised and one that cannot. LogCapture takes over the process-wide log
 * sink, so a test can tell outcomes that are logged from those that are only returned.
 */
#include "lib/audit/audit.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::audit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

class JsonRecord : public Recorder {
 public:
  explicit JsonRecord(std::string json) : json_(std::move(json)) {}
  util::Result<std::string> ToJSON() const override { return json_; }

 private:
  std::string json_;
};

class BrokenRecord : public Recorder {
 public:
  util::Result<std::string> ToJSON() const override { return util::Fail(err); }
  util::Error err = util::Error("json: unsupported value");
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The lambda captures nothing; the object reaches it through the self pointer, so this object
    // must stay at its address until the sink is reset.
    logctl::SetSink(
        [](std::string_view line, void* self) {
          auto* me = static_cast<LogCapture*>(self);
          std::lock_guard lock(me->mu_);
          me->text_.append(line);
        },
        this);
  }
  // Runs before mu_ and text_ are destroyed, so no later log line is appended to a dead string.
  ~LogCapture() { logctl::ResetSink(); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(AuditClient, DeliversTheRecordBytes) {
  HttpServer server;
  Client client(server.address());
  client.Init();
  // Larger than the size at which HTTP clients like to ask for "100 Continue".
  const std::string json = R"({"action":"login","details":")" + std::string(4000, 'x') + "\"}\n";
  auto resp = client.PostAuditLog(JsonRecord(json));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  // A second delivery on the same client, needed for the check below that both requests came from
  // one peer address, hence over one connection.
  ASSERT_TRUE(client.PostAuditLog(JsonRecord("{}")));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const HttpRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/audit");
  EXPECT_EQ(r.body, json);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "tavrin-api/audit_client");
  EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.Header("Expect"), "");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].peer, reqs[0].peer) << "the connection was not reused";
}

TEST(AuditClient, AnyStatusButOKIsRefusal) {
  HttpServer server;
  Client client(server.address());
  for (int status : {201, 204, 400, 500}) {
    server.SetHandler([status](const HttpRequest&) {
      return HttpResponse{.status = status, .body = status == 204 ? "" : "no room"};
    });
    // A fresh capture for each status, so a line logged for 201 cannot satisfy the check for 204.
    LogCapture logs;
    auto resp = client.PostAuditLog(JsonRecord("{}"));
    ASSERT_FALSE(resp) << status;
    EXPECT_EQ(resp.error().Message(), "POSTing audit record failed with status " + std::to_string(status));
    const POSTError* pe = resp.error().As<POSTError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->StatusCode, status);
    std::string want = "Audit log POST failed, status=" + std::to_string(status) + " body=" + pe->Body;
    EXPECT_THAT(logs.text(), HasSubstr(want));
    EXPECT_THAT(logs.text(), HasSubstr("WARN"));
  }
}

TEST(AuditClient, BrokenRecordSendsNothing) {
  HttpServer server;
  Client client(server.address());
  BrokenRecord record;
  auto resp = client.PostAuditLog(record);
  ASSERT_FALSE(resp);
  // The record's own error must come back, not a new one with the same text.
  EXPECT_TRUE(resp.error().SameAs(record.err));
  EXPECT_TRUE(server.requests().empty());
}

TEST(AuditClient, NoServiceListening) {
  testing::ReservedPort nobody;
  Client client(nobody.address());
  LogCapture logs;
  auto resp = client.PostAuditLog(JsonRecord("{}"));
  ASSERT_FALSE(resp);
  // The port differs from run to run, so the text is compared only up to the colon before it.
  EXPECT_THAT(resp.error().Message(), HasSubstr("Post \"http://127.0.0.1:"));
  EXPECT_FALSE(resp.error().Is(ErrTimeout));
  // Only a refusal by status is logged by the client; a transport error is just returned.
  EXPECT_EQ(logs.text(), "");
}

TEST(AuditClient, ServiceThatNeverAnswers) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{.delay = std::chrono::hours(1)}; });
  Client client(server.address(), 200ms);
  auto resp = client.PostAuditLog(JsonRecord("{}"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrTimeout)) << resp.error().Message();
  // Exactly one request shows that a time-out is not followed by a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AuditClient, ConcurrentDeliveries) {
  HttpServer server;
  // Init is deliberately left out here: the 16 threads compete to make the first call, and each
  // must still find a finished client.
  Client client(server.address());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      if (client.PostAuditLog(JsonRecord("{\"n\":" + std::to_string(i) + "}"))) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  // Together with the 16 successes this shows that no record was lost or sent twice.
  EXPECT_EQ(server.requests().size(), 16u);
}

}  // namespace
}  // namespace tavrin::audit
