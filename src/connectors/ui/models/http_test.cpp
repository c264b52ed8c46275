#include "connectors/ui/models/http.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/httpserver.h"
#include "testing/proxyserver.h"
#include "testing/rawserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::connectors::ui::models {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;

// Records the waits instead of sleeping.
struct FakeSleeper {
  std::vector<Clock::duration> waits;
  RetryRoundTripper::Sleeper Fn() {
    return [this](const Context&, Clock::duration d) {
      waits.push_back(d);
      return true;
    };
  }
};

std::shared_ptr<RetryRoundTripper> Retrying(RoundTripperPtr rt, int retries, FakeSleeper* sleeper, double r = 0) {
  auto retry = std::make_shared<RetryRoundTripper>(std::move(rt), retries, 500ms);
  if (sleeper) retry->Sleep = sleeper->Fn();
  retry->Random = [r] { return r; };
  return retry;
}

Request Post(std::string url, std::string body) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

TEST(RetryRoundTripper, BackoffDoublesUpToCapsWithJitter) {
  RetryRoundTripper rt(nullptr, 3, 500ms);
  rt.Random = [] { return 0.0; };
  const std::chrono::milliseconds want[] = {500ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(rt.backoffDuration(i), want[i]) << i;
  // The jitter adds up to 10 % and may go above the cap.
  rt.Random = [] { return 0.999999; };
  EXPECT_LT(rt.backoffDuration(0), 550ms);
  EXPECT_GT(rt.backoffDuration(0), 549ms);
  EXPECT_LT(rt.backoffDuration(2), 2200ms);
  EXPECT_GT(rt.backoffDuration(8), 131s);  // capped at 120 s, then jitter
  EXPECT_THROW(rt.backoffDuration(-1), std::invalid_argument);
  // The process-wide source stays within bounds.
  rt.Random = nullptr;
  for (int n = 0; n < 50; ++n) {
    auto d = rt.backoffDuration(1);
    EXPECT_GE(d, 1s);
    EXPECT_LT(d, 1100ms);
  }
}

TEST(RetryRoundTripper, TriesAsManyTimesAsAskedAndReturnsTheLastReply) {
  struct Case {
    int max_retries;
    size_t tries;
  };
  for (const Case& c : {Case{-1, 1}, Case{0, 1}, Case{3, 4}, Case{25, 11}}) {
    std::atomic<int> n{0};
    HttpServer server([&](const HttpRequest&) { return HttpResponse{503, {}, "busy " + std::to_string(++n)}; });
    FakeSleeper sleeper;
    // A negative count is the caller's "default", which NewHTTPClient turns
    // into 3; the wrapper itself clamps into 0..10.
    auto rt = Retrying(NewTransport({}), c.max_retries, &sleeper);
    auto r = rt->RoundTrip(Post(server.url() + "/x", "payload"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, 503);
    EXPECT_EQ(server.requests().size(), c.tries) << c.max_retries;
    // The failed last reply is still readable.
    EXPECT_EQ(r->body, "busy " + std::to_string(c.tries));
    EXPECT_EQ(sleeper.waits.size(), c.tries - 1);
    for (const auto& req : server.requests()) EXPECT_EQ(req.body, "payload");
  }
}

TEST(RetryRoundTripper, RequestsSentOnceAreNotRepeated) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{503, {}, "busy"}; });
  FakeSleeper sleeper;
  auto rt = Retrying(NewTransport({}), 3, &sleeper);
  Request once = Post(server.url() + "/jobs", "{}");
  once.once = true;
  auto r = rt->RoundTrip(once);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status_code, 503);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(RetryRoundTripper, StopsOnFirstReplyBelow500AndRetriesErrors) {
  int calls = 0;
  std::vector<int> statuses = {500, 502, 404, 200};
  HttpServer server([&](const HttpRequest&) { return HttpResponse{statuses[calls++], {}, "b"}; });
  FakeSleeper sleeper;
  auto rt = Retrying(NewTransport({}), 5, &sleeper);
  auto r = rt->RoundTrip(Post(server.url(), ""));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_code, 404);
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(sleeper.waits, ElementsAre(Clock::duration(500ms), Clock::duration(1s)));

  // A refused connection is an error that is tried again; the last error is returned.
  testing::ReservedPort nobody;
  FakeSleeper s2;
  auto refused = Retrying(NewTransport({}), 2, &s2)->RoundTrip(Post("http://" + nobody.address(), ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("127.0.0.1"));
  EXPECT_EQ(s2.waits.size(), 2u);
}

TEST(RetryRoundTripper, RealWaitsStayWithinTheirBounds) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{503, {}, ""}; });
  auto rt = std::make_shared<RetryRoundTripper>(NewTransport({}), 2, 100ms);
  auto start = Clock::now();
  auto r = rt->RoundTrip(Post(server.url(), ""));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(server.requests().size(), 3u);
  // 100 ms and 200 ms, each with up to 10 % more; how much longer it took
  // depends on the machine's load (the jitter bound is checked above).
  EXPECT_GE(took, 300ms);
}

TEST(RetryRoundTripper, ContextEndingDuringTheWaitEndsTheRequest) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{503, {}, ""}; });
  auto rt = std::make_shared<RetryRoundTripper>(NewTransport({}), 5, 10s);
  Request req = Post(server.url(), "");
  req.ctx = Context().WithTimeout(300ms);
  auto r = rt->RoundTrip(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  // The deadline ended the first back-off (at least 5 s): no second try.
  EXPECT_EQ(server.requests().size(), 1u);

  std::stop_source stop;
  req.ctx = Context().WithStopToken(stop.get_token());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  r = rt->RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_LE(server.requests().size(), 2u);
}

TEST(HeadersRoundTripper, AppendsValuesInOrderAndSetsTheUserAgent) {
  HttpServer server;
  auto rt = std::make_shared<HeadersRoundTripper>(
      NewTransport({}),
      std::vector<ConnectorHttpHeaderInput>{{"x-multi", {"one", "two"}, false, {}}, {"X-Other", {"3"}, false, {}}});
  Request req;
  req.url = server.url();
  req.header.Add("X-Multi", "zero");
  ASSERT_TRUE(rt->RoundTrip(req).has_value());
  req.header.Set("User-Agent", "mine/1");
  ASSERT_TRUE(rt->RoundTrip(req).has_value());
  // Without the layer the library's own agent goes out.
  ASSERT_TRUE(NewTransport({})->RoundTrip(Request{.url = server.url()}).has_value());

  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> multi;
  for (const auto& [k, v] : got[0].headers)
    if (util::EqualFold(k, "X-Multi")) multi.push_back(v);
  EXPECT_THAT(multi, ElementsAre("zero", "one", "two"));
  EXPECT_EQ(got[0].Header("User-Agent"), "Vantrel Inc.; Connectors");
  EXPECT_EQ(got[1].Header("User-Agent"), "mine/1");
  EXPECT_THAT(got[2].Header("User-Agent"), HasSubstr("libcurl/"));
  EXPECT_EQ(got[2].Header("X-Other"), "");
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  HttpServer other;
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/same") return HttpResponse{302, {{"Location", "/final"}}, ""};
    if (r.target == "/away") return HttpResponse{307, {{"Location", other.url() + "/elsewhere"}}, ""};
    return HttpResponse{200, {}, "done"};
  });
  auto chain = std::make_shared<HeadersRoundTripper>(
      NewTransport({}), std::vector<ConnectorHttpHeaderInput>{{"X-Api-Key", {"k"}, false, {}}});
  HttpClient client(chain);
  Request req;
  req.url = server.url() + "/same";
  req.header.Set("Authorization", "Bearer t");
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "done");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/final");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer t");
  EXPECT_EQ(got[1].Header("X-Api-Key"), "k");

  req.url = server.url() + "/away";
  req.method = "POST";
  req.body = "kept for 307";
  ASSERT_TRUE(client.Do(req).has_value());
  auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].target, "/elsewhere");
  EXPECT_EQ(away[0].method, "POST");
  EXPECT_EQ(away[0].body, "kept for 307");
  EXPECT_EQ(away[0].Header("Authorization"), "");
  EXPECT_EQ(away[0].Header("X-Api-Key"), "");
}

TEST(HttpClient, EveryRequestHasADeadline) {
  HttpServer slow([](const HttpRequest&) { return HttpResponse{200, {}, "late", std::chrono::milliseconds(10000)}; });
  HttpClient client(NewTransport({}), 300ms);
  // Without the deadline the late answer would arrive and be returned.
  auto r = client.Get(Context(), slow.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  // The caller's own earlier deadline wins.
  HttpClient patient(NewTransport({}), 1h);
  r = patient.Get(Context().WithTimeout(200ms), slow.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
}

TEST(Transport, BodyLimitEndsTheTransfer) {
  HttpServer server([](const HttpRequest& r) {
    return HttpResponse{200, {}, std::string(r.target == "/exact" ? 1000 : 1001, 'x')};
  });
  auto t = NewTransport({});
  Request req;
  req.max_response_body = 1000;
  req.url = server.url() + "/exact";
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->body.size(), 1000u);
  req.url = server.url() + "/more";
  r = t->RoundTrip(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->body_truncated);
  EXPECT_EQ(r->body.size(), 1000u);
}

// Records what reaches it, as a file would hold it.
struct MemorySink : BodySink {
  util::Status Begin() override {
    ++begins;
    data.clear();
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    data.append(piece);
    return util::Ok();
  }
  int begins = 0;
  std::string data;
};

TEST(Transport, OnlyA2xxBodyReachesTheSink) {
  HttpServer other([](const HttpRequest&) { return HttpResponse{200, {}, "payload"}; });
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/moved") return HttpResponse{302, {{"Location", other.url() + "/file"}}, "see other"};
    if (r.target == "/big-error") return HttpResponse{404, {}, std::string(kSinkOtherBodyLimit + 10, 'e')};
    return HttpResponse{503, {}, "busy"};
  });
  FakeSleeper sleeper;
  HttpClient client(Retrying(NewTransport({}), 1, &sleeper));
  struct Case {
    std::string path;
    int status;
    std::string body;  // kept in the reply
    bool truncated;
    std::string sunk;
    int begins;
  };
  for (const Case& c : std::vector<Case>{
           {"/moved", 200, "", false, "payload", 1},
           {"/big-error", 404, std::string(kSinkOtherBodyLimit, 'e'), true, "", 0},
           {"/busy", 503, "busy", false, "", 0},
       }) {
    SCOPED_TRACE(c.path);
    MemorySink sink;
    Request req;
    req.url = server.url() + c.path;
    req.body_sink = &sink;
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status_code, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->body_truncated, c.truncated);
    EXPECT_EQ(r->body_streamed, c.begins > 0);
    EXPECT_EQ(sink.data, c.sunk);
    EXPECT_EQ(sink.begins, c.begins);
  }
}

TEST(Transport, ATryAfterABrokenBodyStartsTheSinkAgain) {
  // The first answer promises ten bytes and breaks off after four.
  testing::RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nbrok"},
                             {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}});
  FakeSleeper sleeper;
  HttpClient client(Retrying(NewTransport({}), 2, &sleeper));
  MemorySink sink;
  Request req;
  req.url = server.url() + "/file";
  req.body_sink = &sink;
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(sink.data, "0123456789");
  EXPECT_EQ(sink.begins, 2);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(Transport, ReusesConnections) {
  HttpServer server;
  auto t = NewTransport({});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->RoundTrip(Request{.url = server.url()}).has_value());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer, got[1].peer);
  EXPECT_EQ(got[1].peer, got[2].peer);
}

class TlsTransport : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::CertKey cert = testing::MakeSelfSignedCert(dir.path());
  HttpServer server{{}, testing::HttpServerTls{cert.cert, cert.key, {}}};
};

TEST_F(TlsTransport, CertificateCheckedUnlessSkipped) {
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  auto r = NewTransport({})->RoundTrip(Request{.url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(util::ToLower(r.error().Message()), HasSubstr("certificate"));
  // Retried like any transport error.
  FakeSleeper sleeper;
  EXPECT_FALSE(Retrying(NewTransport({}), 1, &sleeper)->RoundTrip(Request{.url = url}).has_value());
  EXPECT_EQ(sleeper.waits.size(), 1u);

  auto skip = NewTransport({}, TransportOptions{.insecure_skip_verify = true})->RoundTrip(Request{.url = url});
  ASSERT_TRUE(skip.has_value()) << skip.error().Message();
  EXPECT_EQ(skip->status_code, 200);
  auto trusted = NewTransport({}, TransportOptions{.ca_file = cert.cert.string()})->RoundTrip(Request{.url = url});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
}

TEST_F(TlsTransport, ProxiesFromTheSettingsOnly) {
  testing::ProxyServer proxy;
  const std::string https_url = "https://localhost:" + std::to_string(server.port()) + "/tunnel";
  TransportOptions trust{.ca_file = cert.cert.string()};

  struct Case {
    std::string scheme, protocol;
  };
  for (const Case& c : {Case{"http", "CONNECT"}, Case{"socks5", "SOCKS5"}}) {
    TransportConfigInput settings;
    settings.Proxy = c.scheme + "://" + proxy.address();
    auto r = NewTransport(settings, trust)->RoundTrip(Request{.url = https_url});
    ASSERT_TRUE(r.has_value()) << c.scheme << ": " << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().protocol, c.protocol);
    EXPECT_EQ(seen.back().target, "localhost:" + std::to_string(server.port()));
  }

  // Plain HTTP through the proxy, with credentials from the proxy URL.
  testing::ProxyServer guarded(std::string("me:s3cret"));
  HttpServer plain;
  TransportConfigInput settings;
  settings.Proxy = "http://me:s3cret@" + guarded.address();
  auto r = NewTransport(settings)->RoundTrip(Request{.url = plain.url() + "/via"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  ASSERT_EQ(guarded.requests().size(), 1u);
  EXPECT_EQ(guarded.requests()[0].protocol, "HTTP");
  EXPECT_EQ(guarded.requests()[0].proxy_authorization, "Basic bWU6czNjcmV0");

  // Without a proxy in the settings the environment's is not used.
  ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://" + proxy.address()).c_str(), 1);
  size_t before = proxy.requests().size();
  auto direct = NewTransport({})->RoundTrip(Request{.url = plain.url() + "/direct"});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(proxy.requests().size(), before);

  // A proxy text that does not parse fails the request, without showing its password.
  settings.Proxy = "http://me:s3cret@bad host:1";
  auto bad = NewTransport(settings)->RoundTrip(Request{.url = plain.url()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid proxy URL"));
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("s3cret")));
  settings.Proxy = "ftp://" + proxy.address();
  EXPECT_THAT(NewTransport(settings)->RoundTrip(Request{.url = plain.url()}).error().Message(),
              HasSubstr("unsupported proxy scheme \"ftp\""));
}

}  // namespace
}  // namespace tavrin::connectors::ui::models
