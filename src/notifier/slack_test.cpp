/*
 * Drives SlackClient against an HTTP server run by the test and compares the recorded request, or
 * the returned error, with exact text. The server handler fixes the reply, the client is pointed
 * at the server's URL, and the requests are read back after the send has returned. Two failures
 * need no server: a reserved port and a malformed URL. The last test calls sanitizeSlackResponse
 * directly to pin down its length and title rules.
 */
#include "notifier/slack.h"

#include <gtest/gtest.h>

#include "notifier/testsupport/notifications.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::notifier {
namespace {

using testsupport::MakeNotification;
using testsupport::Ptr;
using testsupport::Soon;

// The body has to be exactly "ok": ReplyRules below shows that "OK" or "ok" with a line break
// makes the same status 200 a failure.
testing::HttpResponse Ok() { return {200, {}, "ok"}; }

TEST(SlackClientTest, SingleNotificationIsOneAttachmentWithoutText) {
  testing::HttpServer server([](const testing::HttpRequest&) { return Ok(); });
  SlackClient client(server.url() + "/services/T/B/X");
  ASSERT_TRUE(client.Send(Soon(), MakeNotification("u-1", "failed", "disk_space", "disk <full> & more")).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/services/T/B/X");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"attachments":[{"color":"danger","title":"disk_space","text":"disk \u003cfull\u003e \u0026 more",)"
            R"("ts":1797290411,"fields":[{"title":"Severity","value":"failed","short":true},)"
            R"({"title":"UUID","value":"u-1","short":true}]}]})");
  EXPECT_EQ(client.Type(), "slack");
}

TEST(SlackClientTest, BatchHasItsCountTextAndAttachmentsInOrder) {
  testing::HttpServer server([](const testing::HttpRequest&) { return Ok(); });
  SlackClient client(server.url());
  // Three severities cover three colours: "info" gives "good", "warning" keeps its name and
  // "notice" gets the grey #808080. The UUIDs a, b and c mark each attachment's place in the body.
  Batch batch{Ptr(MakeNotification("a", "info")), Ptr(MakeNotification("b", "warning")),
              Ptr(MakeNotification("c", "notice"))};
  ASSERT_TRUE(client.SendBatch(Soon(), batch).has_value());
  ASSERT_TRUE(client.SendBatch(Soon(), {}).has_value());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the empty batch sent nothing
  const auto& body = reqs[0].body;
  EXPECT_TRUE(body.starts_with(R"({"text":"📋 3 Tavrin notifications","attachments":[{"color":"good")")) << body;
  auto a = body.find(R"("value":"a")"), b = body.find(R"("value":"b")"), c = body.find(R"("value":"c")");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(body.find(R"("color":"warning")"), std::string::npos);
  EXPECT_NE(body.find(R"("color":"#808080")"), std::string::npos);
}

TEST(SlackClientTest, ValidateSendsTheTestTextAlone) {
  testing::HttpServer server([](const testing::HttpRequest&) { return Ok(); });
  SlackClient client(server.url());
  ASSERT_TRUE(client.Validate(Soon()).has_value());
  // Comparing the full body also proves that no empty "attachments" key is sent along with the
  // text.
  EXPECT_EQ(server.requests().at(0).body, R"({"text":"Tavrin notification test - configuration successful"})");
}

TEST(SlackClientTest, ReplyRules) {
  // The title sits in a page of nearly 2000 bytes, so the expected error shows that only the title
  // is kept, not the page.
  std::string html_title =
      "<!doctype html><html><head><title>Not here</title></head><body>" + std::string(1900, 'x') + "</body></html>";
  std::string html_plain = "<html><body>" + std::string(1990, 'y') + "</body></html>";
  // These 428 bytes (21 + 400 + 7) begin with a doctype in capitals and have no html tag. They are
  // expected to be treated as plain text and cut after 300 bytes, not reported as an HTML page.
  std::string capital_doctype = "<!DOCTYPE HTML><body>" + std::string(400, 'z') + "</body>";
  // 16 + 584 makes 600 bytes. With status 400 the first 500 are expected, followed by "..."
  // without the word "truncated", unlike the cut of an unexpected 200.
  std::string invalid = "invalid_payload " + std::string(584, 'q');
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {200, "ok", ""},
      {200, "OK", "invalid Slack webhook response: OK"},
      {200, "ok\n", "invalid Slack webhook response: ok\n"},
      {404, "no_service", "slack API returned status 404: no_service"},
      {200, html_title, "invalid Slack webhook response: HTML response (invalid webhook URL?): Not here"},
      {200, html_plain,
       "invalid Slack webhook response: HTML response received (webhook URL is likely invalid - expected 'ok' but "
       "got HTML redirect page)"},
      {200, capital_doctype, "invalid Slack webhook response: " + capital_doctype.substr(0, 300) + "... (truncated)"},
      {400, invalid, "slack API returned status 400: " + invalid.substr(0, 500) + "..."},
  };
  for (const auto& c : cases) {
    // The handler holds c by reference, which works because the server is destroyed at the end of
    // each round, before c moves on.
    testing::HttpServer server([&](const testing::HttpRequest&) {
      return testing::HttpResponse{c.status, {}, c.body};
    });
    SlackClient client(server.url() + "/secret-path");
    // A new capture for each case, started before the send, keeps the log count below from
    // including lines of earlier cases.
    testing::LogCapture logs;
    auto st = client.Send(Soon(), MakeNotification("u"));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(st.error().Message(), c.error);
    // Only the unexpected 200 is logged here.
    EXPECT_EQ(logs.Matching("Slack API returned unexpected response (invalid webhook URL?): ").size(),
              c.status == 200 ? 1u : 0u);
  }
}

TEST(SlackClientTest, TransportFailuresDoNotRepeatTheUrl) {
  testing::ReservedPort port;
  SlackClient refused("http://" + port.address() + "/services/SECRET");
  // This URL is well formed, so the request is built and the failure comes from the connection.
  // The malformed one below has no scheme and must already fail when the request is created.
  auto st = refused.Send(Soon(), MakeNotification("u"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to send request: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos) << st.error().Message();

  SlackClient malformed("hooks.slack.example/services/SECRET");
  st = malformed.Send(Soon(), MakeNotification("u"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to create request: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("SECRET"), std::string::npos);
}

TEST(SanitizeSlackResponseTest, ShortPlainBodiesStayAndLongOnesAreCut) {
  EXPECT_EQ(sanitizeSlackResponse("no_team"), "no_team");
  std::string plain(250, 'p');
  EXPECT_EQ(sanitizeSlackResponse(plain), plain);  // under 300: unchanged
  // 7 + 300 makes 307 bytes, past the 300 limit for ordinary text, so this body stays whole only
  // because of the word "error".
  std::string error_body = "error: " + std::string(300, 'e');
  EXPECT_EQ(sanitizeSlackResponse(error_body), error_body);  // under 500 with "error"
  // An empty title still counts as a title and leaves nothing after the colon. In the next check
  // the closing tag comes before the opening one, so no title is found and the general HTML text
  // is used.
  EXPECT_EQ(sanitizeSlackResponse("<html><title></title>"), "HTML response (invalid webhook URL?): ");
  EXPECT_EQ(sanitizeSlackResponse("<html></title><title>"),
            "HTML response received (webhook URL is likely invalid - expected 'ok' but got HTML redirect page)");
}

}  // namespace
}  // namespace tavrin::notifier
