// The content client: request addresses under every server URL shape,
// the refusal texts, downloads from the loopback service (streamed body,
// refusals, a transport failure that keeps its deadline), and the six
// operations with their parsed answers and request editors.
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

// Keeps a streamed body in memory so that a test can compare exactly what reached the sink,
// including that nothing did.
class StringSink final : public ui::models::BodySink {
 public:
  // Begin drops whatever an earlier transfer wrote, so the body holds only the bytes that came
  // since the last Begin and never two transfers joined together.
  util::Status Begin() override {
    body.clear();
    ++begins;
    return util::Ok();
  }
  // The piece is only a view of the sender's buffer, so its bytes are copied here; pieces add up
  // in the order they arrive.
  util::Status Write(std::string_view piece) override {
    body.append(piece);
    return util::Ok();
  }
  std::string body;
  int begins = 0;
};

// Each row gives a server URL, an operation and its parameters, and is checked against the whole
// address, so a doubled or missing "/" shows up as a difference.
TEST(QVSContentURL, BuildsEveryOperationUnderTheServerURL) {
  struct Case {
    std::string server;
    Operation op;
    std::vector<std::string> params;
    std::string want;  // "" : refused
  };
  // The first two rows must give the same address with and without the trailing "/", and "/api"
  // must stay in front of "/v1/content". "a/b" becomes "a%2Fb" and so stays one segment, and the
  // space in "c d" becomes "%20". DownloadContent with "latest" meets the address of
  // DownloadLatestContent. The last four rows are refused: a missing version parameter, no scheme,
  // a scheme other than http(s), and a server URL that carries a query.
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
    // This has to be an ASSERT: a failed result holds no address for the next line to read.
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
  // Members left out of a row stay absent, which selects the shorter text. The number printed is
  // the HTTP status, not the service's code: 403 with code 7, "denied" and cause "boom" gives
  // "HTTP 403: denied: boom", and the 7 appears nowhere.
  const std::vector<Case> cases = {
      {{.StatusCode = 403, .Info = ErrorInfo{.Code = 7, .Error = "denied"}, .Err = cause}, "HTTP 403: denied: boom"},
      {{.StatusCode = 403, .Info = ErrorInfo{.Code = 7, .Error = "denied"}}, "HTTP 403: denied"},
      {{.StatusCode = 500, .Err = cause}, "HTTP 500: boom"},
      {{.StatusCode = 502}, "HTTP 502"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(c.err.ToError().Message(), c.want);
    // ToError makes a new error on each call, and that temporary ends at the semicolon, so the
    // pointer from As is used within the same statement and not stored.
    ASSERT_NE(c.err.ToError().As<APIError>(), nullptr);
    EXPECT_EQ(c.err.ToError().As<APIError>()->StatusCode, c.err.StatusCode);
  }
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces. The check itself shows that wrapping a cause in an APIError does not hide it from Is.
  EXPECT_TRUE((APIError{.StatusCode = -1, .Err = cause}.ToError().Is(cause)));
}

TEST(QVSContentErrors, ParsesTheServiceErrorBody) {
  struct Case {
    int status;
    std::string body;
    int64_t code;
    std::string message;
  };
  // An "error" object makes the body a refusal even when its members are missing: the code is then
  // 0 and the message empty, and the status does not stand in for them. Only a body without that
  // object (HTML, other JSON, or nothing) falls back to the status as code, so 503 with
  // {"detail":"x"} gives code 503 and "unexpected status code: 503".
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

// The members are built in the order they are declared and each needs the one before: the service
// its directory, the client the service's CA, the content client both the address and the client.
// Reordering them would use a member before it exists.
class QVSContentDownload : public ::testing::Test {
 protected:
  testing::TempDir dir;
  QVSSim sim{dir.path()};
  ui::models::HttpClient client = TokenClient(sim.ca());
  // The added "/" makes these downloads run with a server URL that ends in one; the target checked
  // in the first test shows it is not doubled.
  ContentClient content{sim.url() + "/", client};
};

TEST_F(QVSContentDownload, StreamsTheVersionIntoTheSink) {
  sim.Publish("e", "f", 3, "content-bytes", R"(attachment; filename="intel.dat")");
  StringSink sink;
  // The limit of 1 << 20 is 1048576 bytes, far above the 13 bytes published, so OverLimit must
  // stay false.
  auto got = content.DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1 << 20);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(sink.body, "content-bytes");
  EXPECT_FALSE(got->OverLimit);
  EXPECT_EQ(got->Header.Get("Content-Disposition").value_or(""), R"(attachment; filename="intel.dat")");
  auto reqs = sim.requests();
  // One download is one request; the ASSERT also guards the index below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/content/entitlements/e/feeds/f/versions/3");
  // The content client sets no credentials, so this token can only have come from the doer it was
  // given.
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
  // The first answer carries the service's error body, so its message becomes the text. The second
  // is plain text, so the fallback text is used and "teapot" itself does not appear in the error.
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
    // A refusal's body must not reach the sink, or an error page would be taken for content.
    EXPECT_TRUE(sink.body.empty());
  }
  // A wrong token: the service's 403 message.
  auto other = TokenClient(sim.ca(), "other-token");
  StringSink sink;
  // Version 3 is published and has no override, so the token alone causes this refusal.
  auto got = ContentClient(sim.url(), other).DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "HTTP 403: token not entitled");
}

TEST_F(QVSContentDownload, TransportFailureKeepsTheDeadline) {
  // The answer is held back for 60 seconds while the context below ends after 300 milliseconds, so
  // the deadline ends the call long before a body could arrive.
  sim.Override("/v1/content/entitlements/e/feeds/f/versions/3",
               {.body = "late", .delay = std::chrono::milliseconds(60000)});
  StringSink sink;
  auto ctx = ui::models::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto got = content.DownloadContent(ctx, "e", "f", "3", sink, 1 << 20);
  ASSERT_FALSE(got);
  // The pointer refers into the error held by got, which lives to the end of the test.
  const auto* api = got.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, -1);
  ASSERT_TRUE(api->Info);
  // No answer came, so there is no service code either, and -1 stands in both places.
  EXPECT_EQ(api->Info->Code, -1);
  // Only the start is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(got.error().Message().starts_with("HTTP -1: failed to download content: ")) << got.error().Message();
  EXPECT_TRUE(got.error().Is(ui::models::ErrDeadlineExceeded)) << got.error().Message();
}

TEST_F(QVSContentDownload, BodyPastTheLimitIsCut) {
  sim.Publish("e", "f", 3, std::string(5000, 'x'), "");
  StringSink sink;
  // Passing the limit is not a failure: the call succeeds with 5000 bytes offered and 1000
  // allowed, and only OverLimit tells the caller that the body is incomplete.
  auto got = content.DownloadContent(ui::models::Context::Background(), "e", "f", "3", sink, 1000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OverLimit);
  // At most 1000 bytes may have been written; the test does not demand that the sink was filled
  // exactly to the limit.
  EXPECT_LE(sink.body.size(), 1000u);
}

// The six operations against the loopback service through the parsing
// client: each answer's status, raw body and the one member its status and
// Content-Type decode into.
class QVSOperations : public ::testing::Test {
 protected:
  // The constructor body runs after the members declared below are built, so the service is
  // already up when the content is published. The tests count on this set: "intel" with two feeds
  // and "assets" with one.
  QVSOperations() {
    sim.Publish("intel", "standard", 4, "v4-bytes", R"(attachment; filename="intel.dat")");
    sim.Publish("intel", "extended", 2, "v2-bytes", "");
    sim.Publish("assets", "standard", 9, "catalog", "");
  }
  // Builds a parsing client on the shared service with the given doer, so a test can repeat a call
  // under another token or none. The options array is a local that outlives the call to New, which
  // takes only a span of it.
  ClientWithResponses Over(ui::models::HttpClient doer) {
    const std::array<Client::Option, 1> options = {WithHTTPClient(std::move(doer))};
    auto c = ClientWithResponses::New(sim.url(), options);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  testing::TempDir dir;
  QVSSim sim{dir.path()};
  // Over reads sim, so this member has to be declared after it.
  ClientWithResponses api = Over(TokenClient(sim.ca()));
};

// Which members an answer filled, as "200", "401", ... joined by commas.
template <class A>
std::string Decoded(const A& a) {
  std::string out;
  auto add = [&](bool set, const char* code) {
    if (set) out += (out.empty() ? "" : ",") + std::string(code);
  };
  add(a.JSON200.has_value(), "200");
  add(a.JSON401.has_value(), "401");
  add(a.JSON403.has_value(), "403");
  add(a.JSON404.has_value(), "404");
  add(a.JSON500.has_value(), "500");
  return out;
}

TEST_F(QVSOperations, EachOperationDecodesItsDocumentedAnswers) {
  const auto ctx = ui::models::Context::Background();
  auto list = api.ListEntitlementsWithResponse(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->StatusCode(), 200);
  EXPECT_EQ(Decoded(*list), "200");
  // The expected order is by slug and not by publishing: "assets" comes first although it was
  // published last, and "standard" follows "extended" within "intel".
  ASSERT_EQ(list->JSON200->Data.size(), 2u);
  EXPECT_EQ(list->JSON200->Data[0].Slug, "assets");
  ASSERT_EQ(list->JSON200->Data[1].Feeds.size(), 2u);
  EXPECT_EQ(list->JSON200->Data[1].Feeds[1].Slug, "standard");
  EXPECT_EQ(list->JSON200->Data[1].Feeds[1].LatestVersion, 4);

  auto one = api.GetEntitlementWithResponse(ctx, "intel");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->JSON200->Data.Description, "entitled content");
  auto feeds = api.ListFeedsWithResponse(ctx, "intel");
  ASSERT_TRUE(feeds) << feeds.error().Message();
  ASSERT_EQ(feeds->JSON200->Data.size(), 2u);
  EXPECT_EQ(feeds->JSON200->Data[0].Slug, "extended");
  auto feed = api.GetFeedWithResponse(ctx, "intel", "standard");
  ASSERT_TRUE(feed) << feed.error().Message();
  EXPECT_EQ(feed->JSON200->Data.LatestVersion, 4);
  EXPECT_EQ(feed->JSON200->Data.LatestVersionPublishedAt, 1766000000);

  // A download's body is the content: nothing decoded, the bytes kept.
  auto latest = api.DownloadLatestContentWithResponse(ctx, "intel", "standard");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->StatusCode(), 200);
  EXPECT_EQ(latest->Status(), "200 OK");
  EXPECT_EQ(latest->Body, "v4-bytes");
  EXPECT_EQ(Decoded(*latest), "");
  auto v2 = api.DownloadContentWithResponse(ctx, "intel", "extended", "2");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->Body, "v2-bytes");

  // The recorded targets, in call order, show that each of the six calls sent exactly one request
  // to its own path.
  std::vector<std::string> paths;
  for (const auto& r : sim.requests()) paths.push_back(r.target);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/v1/content/entitlements", "/v1/content/entitlements/intel",
                       "/v1/content/entitlements/intel/feeds", "/v1/content/entitlements/intel/feeds/standard",
                       "/v1/content/entitlements/intel/feeds/standard/versions/latest",
                       "/v1/content/entitlements/intel/feeds/extended/versions/2"}));
}

TEST_F(QVSOperations, RefusalsLandInTheMemberOfTheirStatus) {
  const auto ctx = ui::models::Context::Background();
  // The Content-Type set here is what makes the parsers decode a body; the "plain" answer below
  // leaves it out on purpose.
  auto json = [](int status, std::string body) {
    return testing::HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
  };
  sim.Override("/v1/content/entitlements/broken/feeds/f", json(500, R"({"error":{"code":500,"message":"down"}})"));
  sim.Override("/v1/content/entitlements/intel/feeds/f/versions/latest", json(404, R"({"detail":"no such version"})"));
  sim.Override("/v1/content/entitlements/plain", {.status = 404, .body = R"({"error":{"message":"not json typed"}})"});
  // "feeds" is a string where the record needs a list, so decoding the 200 body has to fail.
  sim.Override("/v1/content/entitlements/odd", json(200, R"({"data":{"feeds":"not a list"}})"));

  // "nobody" is neither published nor overridden, so this 404 is the service's own. The call still
  // succeeds: at this layer a refusal is a parsed answer, not an error.
  auto missing = api.GetEntitlementWithResponse(ctx, "nobody");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->StatusCode(), 404);
  EXPECT_EQ(Decoded(*missing), "404");
  EXPECT_EQ(missing->JSON404->Error->Message.value_or(""), "entitlement not found");

  auto down = api.GetFeedWithResponse(ctx, "broken", "f");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(Decoded(*down), "500");
  EXPECT_EQ(down->JSON500->Error->Code.value_or(0), 500);

  // A download's 404 keeps its JSON as it came.
  auto gone = api.DownloadLatestContentWithResponse(ctx, "intel", "f");
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_EQ(Decoded(*gone), "404");
  // The 404 of a download is kept as a plain JSON value, so a key such as "detail", which
  // ErrorResponse does not have, can still be read.
  EXPECT_EQ(gone->JSON404->object_if()->AsString("detail"), "no such version");

  // No JSON Content-Type: the body is kept and nothing decoded.
  auto plain = api.GetEntitlementWithResponse(ctx, "plain");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Decoded(*plain), "");
  EXPECT_EQ(plain->Body, R"({"error":{"message":"not json typed"}})");

  // A documented JSON answer that does not decode is the parser's error.
  auto odd = api.GetEntitlementWithResponse(ctx, "odd");
  EXPECT_FALSE(odd);

  // Without a token, and with another one: the service's 401 and 403.
  auth::models::AuthConfig none;
  // This doer sends no token but is still given the service's CA, so that the call ends in the
  // service's 401 and not in a failed connection.
  none.Type = auth::models::authtypes::NoAuth;
  auth::models::ClientOptions trust;
  trust.ca_file = sim.ca().string();
  auto anonymous = Over(auth::models::NewHTTPClient(none, "", {}, {}, trust)).ListEntitlementsWithResponse(ctx);
  ASSERT_TRUE(anonymous) << anonymous.error().Message();
  EXPECT_EQ(Decoded(*anonymous), "401");
  EXPECT_EQ(anonymous->JSON401->Error->Message.value_or(""), "missing token");
  auto other = Over(TokenClient(sim.ca(), "other-token")).ListFeedsWithResponse(ctx, "intel");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(Decoded(*other), "403");
  // The list of entitlements documents no 404: such an answer stays raw.
  sim.Override("/v1/content/entitlements", json(404, R"({"error":{"message":"moved"}})"));
  auto moved = api.ListEntitlementsWithResponse(ctx);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->StatusCode(), 404);
  EXPECT_EQ(Decoded(*moved), "");
}

// The client's editors run before the call's, in order, on every request;
// the first failing one stops the call before anything is sent, as a request
// that cannot be built does.
TEST_F(QVSOperations, RequestEditorsRunInOrderAndStopTheCall) {
  std::vector<std::string> ran;
  // The returned editor outlives this call, so it copies the name, while ran is shared by
  // reference and must outlive every client that holds such an editor. Add, unlike a replacing
  // set, keeps the values of earlier editors, so their order can be read from the request as well.
  auto tag = [&ran](std::string name) {
    return [&ran, name](const ui::models::Context&, ui::models::Request& req) -> util::Status {
      ran.push_back(name);
      req.header.Add("X-Editor", name);
      return util::Ok();
    };
  };
  // Options are applied in order, which fixes the order of the two client editors; the doer may
  // come after them.
  const std::array<Client::Option, 3> options = {WithRequestEditorFn(tag("client-1")), WithRequestEditorFn(tag("client-2")),
                                                 WithHTTPClient(TokenClient(sim.ca()))};
  auto client = Client::New(sim.url() + "/", options);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(client->Server(), sim.url() + "/");
  const std::array<RequestEditorFn, 1> call = {tag("call")};
  auto sent = client->GetFeed(ui::models::Context::Background(), "intel", "standard", call);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->status_code, 200);
  EXPECT_EQ(ran, (std::vector<std::string>{"client-1", "client-2", "call"}));
  std::vector<std::string> seen;
  // The log is held in a local so that the headers looped over stay alive through the loop.
  const auto requests = sim.requests();
  for (const auto& [k, v] : requests.back().headers)
    if (k == "X-Editor") seen.push_back(v);
  EXPECT_EQ(seen, (std::vector<std::string>{"client-1", "client-2", "call"}));

  // The count taken here is compared after the two failing calls, which proves that neither
  // reached the service.
  const size_t before = sim.requests().size();
  const std::array<RequestEditorFn, 1> refusing = {
      [](const ui::models::Context&, ui::models::Request&) -> util::Status { return util::Fail("no signing key"); }};
  auto refused = client->ListEntitlements(ui::models::Context::Background(), refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no signing key");
  const std::array<Client::Option, 1> ftp_doer = {WithHTTPClient(TokenClient(sim.ca()))};
  auto ftp = Client::New("ftp://qvs.example.com", ftp_doer);
  // New accepts the ftp address: the scheme is checked only when a request is built, so the error
  // appears at the first call.
  ASSERT_TRUE(ftp);
  EXPECT_FALSE(ftp->ListEntitlements(ui::models::Context::Background()));
  EXPECT_EQ(sim.requests().size(), before);

  // A failing option is New's error.
  const std::array<Client::Option, 1> bad = {[](Client&) -> util::Status { return util::Fail("bad option"); }};
  auto none = Client::New(sim.url(), bad);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "bad option");

  // The content client's one editor reaches its downloads.
  ran.clear();
  sim.Publish("e", "f", 1, "x", "");
  ContentClient content(sim.url(), TokenClient(sim.ca()), tag("content"));
  StringSink sink;
  ASSERT_TRUE(content.DownloadContent(ui::models::Context::Background(), "e", "f", "1", sink, 100));
  EXPECT_EQ(ran, (std::vector<std::string>{"content"}));
  EXPECT_EQ(sim.requests().back().Header("X-Editor"), "content");
}

}  // namespace
}  // namespace tavrin::connectors::integrations::vantrel
