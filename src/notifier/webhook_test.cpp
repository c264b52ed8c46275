/*
 * Checks webhook delivery from configuration to received request, using an HTTP server run by the
 * test. Config supplies a basic configuration, a test changes the fields it is about, and Client
 * builds the client from it; the recorded request or the error text is then compared. The table
 * tests start a new server for each case, so the first recorded request is the one of that case.
 * Failures before sending are told apart from failed replies by the error's prefix and, for a
 * refused header, by the server having seen nothing.
 */
#include "notifier/webhook.h"

#include <gtest/gtest.h>

#include "lib/util/base64.h"
#include "notifier/testsupport/notifications.h"
#include "testing/httpserver.h"
#include "testing/testing.h"

namespace tavrin::notifier {
namespace {

using testsupport::MakeNotification;
using testsupport::Ptr;
using testsupport::Soon;

// Validate sees only the fields set here. Tests change others afterwards, and call it again where
// the changed configuration is itself meant to be valid.
WebhookConfig Config(const std::string& url) {
  WebhookConfig c;
  c.Enabled = true;
  c.Name = "ops";
  c.URL = url;
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

// For configurations that must build. ASSERT cannot be used in a function that returns a value,
// and EXPECT carries on after a failure, so the test of a failing URL calls NewWebhookClient
// itself.
std::shared_ptr<WebhookClient> Client(WebhookConfig c) {
  auto client = NewWebhookClient(std::move(c));
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return *client;
}

TEST(WebhookClientTest, SingleNotificationDocument) {
  testing::HttpServer server;
  auto client = Client(Config(server.url() + "/hook?x=1"));
  ASSERT_TRUE(client->Send(Soon(), MakeNotification("u-1", "warning", "certificate", "x509 <soon>")).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook?x=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The summary line and the message field both carry the text, so its angle brackets must be
  // escaped in both places.
  EXPECT_EQ(reqs[0].body, R"({"text":"[warning] certificate: x509 \u003csoon\u003e","notifications":[{"uuid":"u-1",)"
                          R"("type":"certificate","severity":"warning","message":"x509 \u003csoon\u003e",)"
                          R"("timestamp":"2026-12-14T23:20:11Z"}]})");
  EXPECT_EQ(client->Type(), "webhook:ops");
}

TEST(WebhookClientTest, BatchOfFourInOrderAndEmptyBatchSendsNothing) {
  testing::HttpServer server;
  auto client = Client(Config(server.url()));
  Batch batch;
  for (auto id : {"a", "b", "c", "d"}) batch.push_back(Ptr(MakeNotification(id)));
  ASSERT_TRUE(client->SendBatch(Soon(), batch).has_value());
  ASSERT_TRUE(client->SendBatch(Soon(), {}).has_value());
  auto reqs = server.requests();
  // Two calls but one request: the empty batch reported success without contacting the server.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].body;
  EXPECT_TRUE(body.starts_with(R"({"text":"Tavrin: 4 notifications","notifications":[{"uuid":"a")")) << body;
  EXPECT_LT(body.find(R"("uuid":"c")"), body.find(R"("uuid":"d")"));
}

TEST(WebhookClientTest, AuthenticationMethods) {
  // One row per method. For "none" and "url" the expected Authorization value is empty, so the
  // token must not turn up in that header; for "url" it must replace both placeholders in the
  // target.
  struct Case {
    std::string method, token, user, header;
    std::string url_path;  // with "{token}" for the url method
    std::string want_header, want_value, want_target;
  } cases[] = {
      {"none", "", "", "", "/h", "Authorization", "", "/h"},
      {"basic", "p4ss:word", "alice", "", "/h", "Authorization", "Basic " + util::Base64Encode("alice:p4ss:word"),
       "/h"},
      {"bearer", "tok", "", "", "/h", "Authorization", "Bearer tok", "/h"},
      {"header", "k-123", "", "x-api-key", "/h", "X-Api-Key", "k-123", "/h"},
      {"url", "abc", "", "", "/h/{token}?t={token}", "Authorization", "", "/h/abc?t=abc"},
  };
  for (const auto& c : cases) {
    testing::HttpServer server;
    WebhookConfig cfg = Config(server.url() + c.url_path);
    cfg.AuthMethod = c.method;
    cfg.AuthToken = c.token;
    cfg.AuthUsername = c.user;
    cfg.AuthHeader = c.header;
    // Checked again because Config validated the configuration before the authentication fields
    // were filled in.
    ASSERT_TRUE(cfg.Validate().has_value()) << c.method;
    ASSERT_TRUE(Client(cfg)->Send(Soon(), MakeNotification("u")).has_value()) << c.method;
    auto req = server.requests().at(0);
    EXPECT_EQ(req.target, c.want_target) << c.method;
    EXPECT_EQ(req.Header(c.want_header), c.want_value) << c.method;
    if (c.method == "header") {
      // Sent in its canonical form.
      bool canonical = false;
      // Looks for the exact spelling in the raw header list, as the configured name was
      // "x-api-key" in small letters.
      for (auto& [name, value] : req.headers) canonical |= name == "X-Api-Key";
      EXPECT_TRUE(canonical);
    }
  }
}

TEST(WebhookClientTest, CustomHeadersMethodAndAuthenticationLast) {
  testing::HttpServer server;
  WebhookConfig cfg = Config(server.url());
  cfg.HTTPMethod = "PUT";
  cfg.AuthMethod = "bearer";
  cfg.AuthToken = "real";
  // The first two names collide, in small letters, with headers the client sets itself. The custom
  // Content-Type must win over the default, while the custom Authorization must lose to the
  // configured token.
  cfg.CustomHeaders = {
      {"authorization", "Bearer forged"}, {"content-type", "application/vnd.x+json"}, {"x-team", "blue"}};
  ASSERT_TRUE(Client(cfg)->Send(Soon(), MakeNotification("u")).has_value());
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.Header("Authorization"), "Bearer real");
  EXPECT_EQ(req.Header("Content-Type"), "application/vnd.x+json");
  EXPECT_EQ(req.Header("X-Team"), "blue");
  // A lookup by name yields one value and would not reveal a second header, so the entries are
  // counted to prove that the custom one was replaced and not merely joined.
  int authorizations = 0;
  for (auto& [name, value] : req.headers) authorizations += name == "Authorization";
  EXPECT_EQ(authorizations, 1);
}

TEST(WebhookClientTest, HeaderTextThatWouldSplitTheRequestIsRefused) {
  testing::HttpServer server;
  WebhookConfig cfg = Config(server.url());
  // Written out unchanged, this value would end its line after "a" and start a second header. The
  // check finds the carriage return before the transport is called, and the error names the header
  // without its value.
  cfg.CustomHeaders = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto st = Client(cfg)->Send(Soon(), MakeNotification("u"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(failed to create request: invalid custom header "X-Note")");
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebhookClientTest, ReplyStatuses) {
  // 800 bytes exceed the 500-byte limit, so the expected error holds the first 500 and "...".
  std::string long_body(800, 'b');
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {204, "", ""},
      {299, "whatever", ""},
      {404, "not found", "webhook returned status 404: not found"},
      {500, long_body, "webhook returned status 500: " + long_body.substr(0, 500) + "..."},
      {302, "", "webhook returned status 302: "},
  };
  for (const auto& c : cases) {
    testing::HttpServer server([&](const testing::HttpRequest&) {
      return testing::HttpResponse{c.status, {}, c.body};
    });
    auto st = Client(Config(server.url()))->Send(Soon(), MakeNotification("u"));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.status;
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(WebhookClientTest, UrlMethodNeedsThePlaceholderAndErrorsNeverCarryTheToken) {
  // Config validates the plain URL first; switching to the "url" method afterwards lets the
  // missing placeholder reach buildWebhookURL's own check.
  WebhookConfig cfg = Config("https://hooks.example/in");
  cfg.AuthMethod = "url";
  cfg.AuthToken = "TOPSECRET";
  auto made = NewWebhookClient(cfg);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(),
            "failed to build webhook URL: URL must contain {token} placeholder for URL authentication");

  testing::ReservedPort port;
  // Now the placeholder is present and the token becomes part of the URL. The send must fail at
  // the connection, and the error must not show the token that the URL carries.
  cfg.URL = "http://" + port.address() + "/in/{token}";
  auto st = Client(cfg)->Send(Soon(), MakeNotification("u"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("TOPSECRET"), std::string::npos) << st.error().Message();
}

TEST(WebhookClientTest, ValidateSendsTheFixedTestNotification) {
  testing::HttpServer server;
  ASSERT_TRUE(Client(Config(server.url()))->Validate(Soon()).has_value());
  auto body = server.requests().at(0).body;
  // Only the beginning is compared, because Validate stamps the notification with the current time
  // and the end of the body changes from run to run.
  EXPECT_TRUE(body.starts_with(R"({"text":"[info] test: Tavrin webhook configuration test - validation successful",)"
                               R"("notifications":[{"uuid":"test-validation","type":"test","severity":"info",)"))
      << body;
}

}  // namespace
}  // namespace tavrin::notifier
