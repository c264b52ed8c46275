// The content client: request addresses under every server URL shape,
// the refusal texts, and downloads from the loopback service (streamed
// body, refusals, a transport failure that keeps its deadline).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "connectors/integrations/vantrel/content.h"
#include "connectors/integrations/vantrel/testsupport/qvssim.h"
#include "testing/testing.h"

namespace tavrin::connectors::integrations::vantrel {
namespace {

using testsupport::QVSSim;
using testsupport::TokenClient;

class StringSink final : public ui::models::BodySink {
 public:
  util::Status Begin() override {
    body.clear();
    ++begins;
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    body.append(piece);
    return util::Ok();
  }
  std::string body;
  int begins = 0;
};

TEST(QVSContentURL, BuildsEveryOperationUnderTheServerURL) {
  struct Case {
    std::string server;
    Operation op;
    std::vector<std::string> params;
    std::string want;  // "" : refused
  };
  const std::vector<Case> cases = {
      {"https://qvs.example.com", Operation::ListEntitlements, {}, "https://qvs.example.com/v1/content/entitlements"},
      {"https://qvs.example.com/", Operation::ListEntitlements, {}, "https://qvs.example.com/v1/content/entitlements"},
      {"https://qvs.example.com/api/", Operation::GetEntitlement, {"e"},
       "https://qvs.example.com/api/v1/content/entitlements/e"},
      {"https://qvs.example.com/api", Operation::ListFeeds, {"e"},
       "https://qvs.example.com/api/v1/content/entitlements/e/feeds"},
      {"https://qvs.example.com", Operation::GetFeed, {"a/b", "c d"},
       "https://qvs.example.com/v1/content/entitlements/a%2Fb/feeds/c%20d"},
      {"https://qvs.example.com", Operation::DownloadLatestContent, {"e", "f"},
       "https://qvs.example.com/v1/content/entitlements/e/feeds/f/versions/latest"},
      {"https://qvs.example.com", Operation::DownloadContent, {"e", "f", "latest"},
       "https://qvs.example.com/v1/content/entitlements/e/feeds/f/versions/latest"},
      {"https://qvs.example.com", Operation::DownloadContent, {"e", "f", "12"},
       "https://qvs.example.com/v1/content/entitlements/e/feeds/f/versions/12"},
      {"https://qvs.example.com", Operation::DownloadContent, {"e", "f"}, ""},
      {"qvs.example.com", Operation::ListEntitlements, {}, ""},
      {"ftp://qvs.example.com", Operation::ListEntitlements, {}, ""},
      {"https://qvs.example.com/?x=1", Operation::ListEntitlements, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = OperationURL(c.server, c.op, c.params);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.server << " " << static_cast<int>(c.op);
      continue;
    }
    ASSERT_TRUE(got) << c.server << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(QVSContentErrors, TextsByPresentParts) {
  const util::Error cause("boom");
  struct Case {
    APIError err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.StatusCode = 403, .Info = ErrorInfo{.Code = 7, .Error = "denied"}, .Err = cause}, "HTTP 403: denied: boom"},
      {{.StatusCode = 403, .Info = ErrorInfo{.Code = 7, .Error = "denied"}}, "HTTP 403: denied"},
      {{.StatusCode = 500, .Err = cause}, "HTTP 500: boom"},
      {{.StatusCode = 502}, "HTTP 502"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(c.err.ToError().Message(), c.want);
    ASSERT_NE(c.err.ToError().As<APIError>(), nullptr);
    EXPECT_EQ(c.err.ToError().As<APIError>()->StatusCode, c.err.StatusCode);
  }
  EXPECT_TRUE((APIError{.StatusCode = -1, .Err = cause}.ToError().Is(cause)));
}

TEST(QVSContentErrors, ParsesTheServiceErrorBody) {
  struct Case {
    int status;
    std::string body;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {403, R"({"error":{"code":4031,"message":"not entitled"}})", 4031, "not entitled"},
      {404, R"({"error":{"message":"gone"}})", 0, "gone"},
      {401, R"({"error":{}})", 0, ""},
      {500, "<html>oops</html>", 500, "unexpected status code: 500"},
      {503, R"({"detail":"x"})", 503, "unexpected status code: 503"},
      {502, "", 502, "unexpected status code: 502"},
  };
  for (const auto& c : cases) {
    auto e = ParseErrorResponse(c.status, c.body);
    EXPECT_EQ(e.StatusCode, c.status) << c.body;
    ASSERT_TRUE(e.Info) << c.body;
    EXPECT_EQ(e.Info->Code, c.code) << c.body;
    EXPECT_EQ(e.Info->Error, c.message) << c.body;
    EXPECT_FALSE(e.Err);
  }
}

class QVSContentDownload : public ::testing::Test {
 protected:
  testing::TempDir dir;
  QVSSim sim{dir.path()};
  ui::models::HttpClient client = TokenClient(sim.ca());
  ContentClient content{sim.url() + "/", client};
};

TEST_F(QVSContentDownload, StreamsTheVersionIntoTheSink) {
  sim.Publish("e", "f", 3, "content-bytes", R"(attachment; filename="intel.dat")");
  StringSink sink;
  auto got = content.DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1 << 20);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sink.body, "content-bytes");
  EXPECT_FALSE(got->OverLimit);
  EXPECT_EQ(got->Header.Get("Content-Disposition").value_or(""), R"(attachment; filename="intel.dat")");
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/content/entitlements/e/feeds/f/versions/3");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(testsupport::kToken));
}

TEST_F(QVSContentDownload, RefusalsBecomeAPIErrors) {
  sim.Publish("e", "f", 3, "x", "");
  struct Case {
    std::string version;
    testing::HttpResponse answer;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"4", {.status = 404, .headers = {{"Content-Type", "application/json"}}, .body = R"({"error":{"code":44,"message":"no version"}})"},
       404, "HTTP 404: no version"},
      {"5", {.status = 418, .body = "teapot"}, 418, "HTTP 418: unexpected status code: 418"},
  };
  for (const auto& c : cases) {
    sim.Override("/v1/content/entitlements/e/feeds/f/versions/" + c.version, c.answer);
    StringSink sink;
    auto got = content.DownloadContent(ui::models::Context::Background(), "e", "f", c.version, sink, 1 << 20);
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(), c.text);
    ASSERT_NE(got.error().As<APIError>(), nullptr);
    EXPECT_EQ(got.error().As<APIError>()->StatusCode, c.status);
    EXPECT_TRUE(sink.body.empty());
  }
  // A wrong token: the service's 403 message.
  auto other = TokenClient(sim.ca(), "other-token");
  StringSink sink;
  auto got = ContentClient(sim.url(), other).DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "HTTP 403: token not entitled");
}

TEST_F(QVSContentDownload, TransportFailureKeepsTheDeadline) {
  sim.Override("/v1/content/entitlements/e/feeds/f/versions/3",
               {.body = "late", .delay = std::chrono::milliseconds(60000)});
  StringSink sink;
  auto ctx = ui::models::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto got = content.DownloadContent(ctx, "e", "f", "3", sink, 1 << 20);
  ASSERT_FALSE(got);
  const auto* api = got.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, -1);
  ASSERT_TRUE(api->Info);
  EXPECT_EQ(api->Info->Code, -1);
  EXPECT_TRUE(got.error().Message().starts_with("HTTP -1: failed to download content: ")) << got.error().Message();
  EXPECT_TRUE(got.error().Is(ui::models::ErrDeadlineExceeded)) << got.error().Message();
}

TEST_F(QVSContentDownload, BodyPastTheLimitIsCut) {
  sim.Publish("e", "f", 3, std::string(5000, 'x'), "");
  StringSink sink;
  auto got = content.DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OverLimit);
  EXPECT_LE(sink.body.size(), 1000u);
}

}  // namespace
}  // namespace tavrin::connectors::integrations::vantrel
