#include "updater/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "updater/storage/filesystem/cache.h"

namespace tavrin::updater {
namespace {

using tavrin::testing::HttpRequest;
using tavrin::testing::HttpResponse;
using tavrin::testing::HttpServer;
using ::testing::HasSubstr;

struct CachedClient {
  tavrin::testing::TempDir dir;
  std::shared_ptr<storage::filesystem::Cache> cache;
  std::shared_ptr<HttpClient> client;
  explicit CachedClient(context::Clock* clock = nullptr, TransportOptions o = {}) {
    cache = storage::filesystem::NewCache(dir / "cache", true).first;
    client = NewCachingClient(NewCurlClient(o), cache, logger::Nop(), clock);
  }
  util::Result<updater::HttpResponse> Get(const std::string& url, Headers h = {}) {
    updater::HttpRequest r;
    r.url = url;
    r.headers = std::move(h);
    return client->Do(Context(), r);
  }
};

std::string BodyOf(const util::Result<updater::HttpResponse>& r) {
  return r ? r->body->ReadAll().value_or("?") : "error";
}

TEST(CachingClient, ValidatorsTurnASecondRequestIntoAConditionalOne) {
  struct Case {
    std::string validator, value, conditional;
  };
  for (const auto& c : std::vector<Case>{{"ETag", "\"v1\"", "If-None-Match"},
                                         {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT", "If-Modified-Since"}}) {
    HttpServer server([&](const HttpRequest& req) {
      if (req.Header(c.conditional) == c.value) return HttpResponse{304, {{c.validator, c.value}}, ""};
      return HttpResponse{200, {{c.validator, c.value}}, "alert tcp any any -> any any (sid:1;)"};
    });
    CachedClient cc;
    auto first = cc.Get(server.url() + "/et.rules");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->headers.Value("X-From-Cache"), "");
    auto second = cc.Get(server.url() + "/et.rules");
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->status, 200) << c.validator;
    EXPECT_EQ(second->headers.Value("X-From-Cache"), "1") << c.validator;
    EXPECT_EQ(BodyOf(second), "alert tcp any any -> any any (sid:1;)");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header(c.conditional), "");
    EXPECT_EQ(reqs[1].Header(c.conditional), c.value);
  }
}

TEST(CachingClient, FreshnessNoStoreAndChangedContent) {
  int version = 1;
  std::string cache_control;
  HttpServer server([&](const HttpRequest& req) {
    std::string etag = "\"v" + std::to_string(version) + "\"";
    if (req.Header("If-None-Match") == etag) return HttpResponse{304, {{"ETag", etag}}, ""};
    return HttpResponse{200, {{"ETag", etag}, {"Cache-Control", cache_control}}, "body " + etag};
  });
  context::FakeClock clock;
  {
    // Fresh for a minute: no request at all, then a conditional one.
    cache_control = "max-age=60";
    CachedClient cc(&clock);
    ASSERT_TRUE(cc.Get(server.url() + "/a"));
    auto hit = cc.Get(server.url() + "/a");
    EXPECT_EQ(hit->headers.Value("X-From-Cache"), "1");
    EXPECT_EQ(server.requests().size(), 1u);
    clock.Advance(std::chrono::seconds(61));
    auto revalidated = cc.Get(server.url() + "/a");
    EXPECT_EQ(revalidated->headers.Value("X-From-Cache"), "1");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].Header("If-None-Match"), "\"v1\"");
    // The validation refreshed the entry: fresh again.
    ASSERT_TRUE(cc.Get(server.url() + "/a"));
    EXPECT_EQ(server.requests().size(), 2u);
    // A changed source replaces the entry.
    clock.Advance(std::chrono::seconds(61));
    version = 2;
    auto changed = cc.Get(server.url() + "/a");
    EXPECT_EQ(BodyOf(changed), "body \"v2\"");
    EXPECT_EQ(changed->headers.Value("X-From-Cache"), "");
  }
  {
    cache_control = "no-store";
    CachedClient cc(&clock);
    size_t before = server.requests().size();
    ASSERT_TRUE(cc.Get(server.url() + "/b"));
    ASSERT_TRUE(cc.Get(server.url() + "/b"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs.back().Header("If-None-Match"), "");
    EXPECT_FALSE(std::filesystem::exists(cc.cache->EntryPath(detail::CacheKey({"GET", server.url() + "/b", {}, ""}))));
  }
}

TEST(CachingClient, RequestsWithOtherCredentialsDoNotShareAnEntry) {
  HttpServer server([](const HttpRequest& req) {
    if (req.Header("Authorization") != "Bearer good") return HttpResponse{401, {}, "denied"};
    return HttpResponse{200, {{"Cache-Control", "max-age=3600"}}, "licensed rules"};
  });
  CachedClient cc;
  Headers good, bad;
  good.Add("Authorization", "Bearer good");
  bad.Add("Authorization", "Bearer stolen");
  EXPECT_EQ(BodyOf(cc.Get(server.url() + "/pro", good)), "licensed rules");
  auto other = cc.Get(server.url() + "/pro", bad);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST(CurlClient, DecodesGzipBodies) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{200, {{"Content-Encoding", "gzip"}}, testing::Gzip("alert ip any any -> any any (sid:9;)")};
  });
  auto r = NewCurlClient()->Do(Context(), {"GET", server.url() + "/x", {}, ""});
  EXPECT_EQ(BodyOf(r), "alert ip any any -> any any (sid:9;)");
}

TEST(CurlClient, BoundsTimeSizeAndCancellation) {
  HttpServer server([](const HttpRequest& req) {
    if (req.target == "/slow") return HttpResponse{200, {}, "late", std::chrono::milliseconds(30000)};
    return HttpResponse{200, {}, std::string(1000, 'x')};
  });
  TransportOptions o;
  o.Timeout = std::chrono::milliseconds(300);
  o.MaxBodyBytes = 100;
  auto client = NewCurlClient(o);
  auto slow = client->Do(Context(), {"GET", server.url() + "/slow", {}, ""});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrTimeout)) << slow.error().Message();
  auto big = client->Do(Context(), {"GET", server.url() + "/big", {}, ""});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge)) << big.error().Message();

  auto [ctx, cancel] = context::WithCancel(Context());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled = NewCurlClient()->Do(ctx, {"GET", server.url() + "/slow", {}, ""});
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(context::ErrCanceled)) << cancelled.error().Message();
}

TEST(HttpHelpers, CacheControlDatesAndRedaction) {
  Headers h;
  h.Add("Cache-Control", "max-age=60, no-cache=\"a,b\"");
  h.Add("cache-control", "Private");
  auto cc = detail::ParseCacheControl(h);
  ASSERT_EQ(cc.size(), 3u);
  EXPECT_EQ(cc[0], (std::pair<std::string, std::string>{"max-age", "60"}));
  EXPECT_EQ(cc[1], (std::pair<std::string, std::string>{"no-cache", "a,b"}));
  EXPECT_EQ(cc[2].first, "private");
  EXPECT_EQ(detail::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(detail::ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(detail::ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(detail::ParseHTTPDate("0"));
  EXPECT_EQ(detail::RedactURL("https://user:secret@host/x"), "https://user:xxxxx@host/x");
  EXPECT_EQ(detail::RedactURL("https://host/x?a=b@c"), "https://host/x?a=b@c");
}

}  // namespace
}  // namespace tavrin::updater
