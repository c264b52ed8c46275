#include "lib/httpclient/httpclient.h"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/util/text.h"
#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/proxyserver.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"

namespace tavrin::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using ::testing::Not;

Request Make(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(Client, SendsTheRequestAsGivenAndReadsTheReply) {
  HttpServer server([](const HttpRequest& r) {
    if (r.method == "HEAD") return HttpResponse{204, {{"X-Seen", "head"}}, ""};
    return HttpResponse{201, {{"x-reply", "yes"}, {"X-Multi", "a"}, {"X-Multi", "b"}}, r.method + ":" + r.body};
  });
  Client client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_body;  // what the server saw, echoed
  };
  for (const Case& c : {Case{"GET", std::nullopt, "GET:"}, Case{"POST", "form=1", "POST:form=1"},
                        Case{"PUT", std::string(5000, 'p'), "PUT:" + std::string(5000, 'p')},
                        Case{"DELETE", std::nullopt, "DELETE:"}, Case{"POST", "", "POST:"}}) {
    auto r = client.Do(Make(c.method, server.url() + "/x?q=1", c.body));
    ASSERT_TRUE(r) << c.method << ": " << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->status_line, "201 Created");
    EXPECT_EQ(r->body, c.want_body) << c.method;
    // Names canonical, values in order.
    EXPECT_EQ(r->headers.Value("X-Reply"), "yes");
    EXPECT_EQ(r->headers.Fields()[0].first.substr(0, 7), "X-Reply");
    EXPECT_THAT(r->headers.Values("x-multi"), ::testing::ElementsAre("a", "b"));
    EXPECT_EQ(r->url, server.url() + "/x?q=1");
    const HttpRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/x?q=1");
    // Nothing waits for "100 Continue", and libcurl adds no defaults.
    EXPECT_EQ(seen.Header("Expect"), "");
    EXPECT_EQ(seen.Header("Accept"), "");
    EXPECT_EQ(seen.Header("User-Agent"), "");
  }
  auto head = client.Do(Make("HEAD", server.url()));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(head->headers.Value("X-Seen"), "head");
}

TEST(Client, HeadersOfTheRequestWinOverTheOptions) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{200, {{"Content-Encoding", "gzip"}}, testing::Gzip("plain text")};
  });
  Client client(Options{.user_agent = "agent/1", .accept_encoding = "gzip"});
  auto r = client.Do(Make("GET", server.url()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "plain text");  // decoded

  Request own = Make("GET", server.url());
  own.headers.Add("User-Agent", "mine/2");
  own.headers.Add("Accept", "text/plain");
  own.headers.Add("Accept-Encoding", "gzip");  // asked by the caller: left encoded
  own.headers.Add("X-Empty", "");
  r = client.Do(own);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, testing::Gzip("plain text"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "agent/1");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].Header("User-Agent"), "mine/2");
  EXPECT_EQ(seen[1].Header("Accept"), "text/plain");
  bool empty_sent = false;
  for (const auto& [k, v] : seen[1].headers) empty_sent |= util::EqualFold(k, "X-Empty") && v.empty();
  EXPECT_TRUE(empty_sent);
}

TEST(Client, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  HttpServer other([](const HttpRequest&) { return HttpResponse{200, {}, "done"}; });
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/same") return HttpResponse{302, {{"Location", "/final"}}, "moved body"};
    if (r.target == "/away") return HttpResponse{307, {{"Location", other.url() + "/elsewhere"}}, ""};
    if (r.target == "/see-other") return HttpResponse{303, {{"Location", "/final"}}, ""};
    if (r.target == "/loop") return HttpResponse{302, {{"Location", "/loop"}}, ""};
    return HttpResponse{200, {}, "done"};
  });
  struct Case {
    std::string path, method;
    std::optional<std::string> body;
    bool cross;  // answered by `other`
    std::string want_method, want_target, want_body;
  };
  const Case cases[] = {
      {"/same", "GET", std::nullopt, false, "GET", "/final", ""},
      {"/same", "POST", "form", false, "GET", "/final", ""},
      {"/see-other", "PUT", "data", false, "GET", "/final", ""},
      {"/away", "POST", "kept for 307", true, "POST", "/elsewhere", "kept for 307"},
  };
  Client client(Options{.max_redirects = 5});
  for (const Case& c : cases) {
    Request req = Make(c.method, server.url() + c.path, c.body);
    req.headers.Set("Authorization", "Bearer t");
    req.headers.Set("Cookie", "session=1");
    req.headers.Set("Proxy-Authorization", "Basic eA==");
    req.headers.Set("X-Custom", "stays");
    std::string sunk;
    req.sink = [&](std::string_view d) {
      sunk.append(d);
      return util::Ok();
    };
    auto r = client.Do(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    // The redirect's own body is not part of the reply.
    EXPECT_EQ(sunk, "done") << c.path;
    const HttpRequest last = (c.cross ? other : server).requests().back();
    EXPECT_EQ(last.method, c.want_method) << c.path;
    EXPECT_EQ(last.target, c.want_target) << c.path;
    EXPECT_EQ(last.body, c.want_body) << c.path;
    EXPECT_EQ(last.Header("X-Custom"), "stays");
    for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization"})
      EXPECT_EQ(last.Header(h), c.cross ? ""
                                        : (std::string(h) == "Authorization" ? "Bearer t"
                                           : std::string(h) == "Cookie"      ? "session=1"
                                                                             : "Basic eA=="))
          << c.path << " " << h;
    EXPECT_EQ(r->url, (c.cross ? other.url() : server.url()) + c.want_target);
  }

  auto loop = client.Do(Make("GET", server.url() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Message(), HasSubstr("stopped after 5 redirects"));
  // Not followed unless asked.
  auto as_is = Client().Do(Make("GET", server.url() + "/same"));
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->status, 302);
  EXPECT_EQ(as_is->body, "moved body");
  EXPECT_EQ(as_is->headers.Value("Location"), "/final");
}

TEST(Client, DeadlinesAndCancellationEndTheRequest) {
  HttpServer slow([](const HttpRequest&) { return HttpResponse{200, {}, "late", 30s}; });
  struct Case {
    std::string name;
    Options options;
    std::optional<Clock::duration> deadline;
    bool cancel;
    const util::Error& want;
  };
  const Case cases[] = {
      {"client time-out", Options{.timeout = 300ms}, std::nullopt, false, ErrTimeout},
      {"request deadline", Options{.timeout = 1h}, 300ms, false, ErrTimeout},
      {"cancellation", Options{}, std::nullopt, true, ErrCanceled},
  };
  for (const Case& c : cases) {
    Client client(c.options);
    Request req = Make("GET", slow.url());
    if (c.deadline) req.deadline = Clock::now() + *c.deadline;
    std::atomic<bool> stop{false};
    req.canceled = [&] { return stop.load(); };
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
      });
    auto r = client.Do(req);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr("GET \"" + slow.url())) << c.name;
  }
  // Cancelled before it starts: nothing is sent.
  HttpServer fast;
  Request req = Make("GET", fast.url());
  req.canceled = [] { return true; };
  EXPECT_TRUE(Client().Do(req).error().Is(ErrCanceled));
  EXPECT_TRUE(fast.requests().empty());
}

TEST(Client, BodyLimitsFailOrCut) {
  HttpServer server([](const HttpRequest& r) {
    return HttpResponse{200, {}, std::string(r.target == "/exact" ? 1000 : 5000, 'x')};
  });
  struct Case {
    std::string path;
    bool truncate;
    std::optional<int64_t> request_limit;
    bool fails;
    size_t want_size;
    bool want_truncated;
  };
  const Case cases[] = {
      {"/exact", false, std::nullopt, false, 1000, false},
      {"/more", false, std::nullopt, true, 0, false},
      {"/more", true, std::nullopt, false, 1000, true},
      {"/more", false, 0, false, 5000, false},
      {"/exact", true, 999, false, 999, true},
  };
  for (const Case& c : cases) {
    Client client(Options{.max_body_bytes = 1000, .truncate_body = c.truncate});
    Request req = Make("GET", server.url() + c.path);
    req.max_body_bytes = c.request_limit;
    auto r = client.Do(req);
    if (c.fails) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->body.size(), c.want_size) << c.path;
    EXPECT_EQ(r->body_truncated, c.want_truncated) << c.path;
  }
  // A sink gets the body instead, and its failure is the request's.
  Client client(Options{.max_body_bytes = 1000, .truncate_body = true});
  Request req = Make("GET", server.url() + "/more");
  std::string got;
  req.sink = [&](std::string_view d) {
    got.append(d);
    return util::Ok();
  };
  auto r = client.Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(r->body.empty());
  const util::Error disk_full("disk full");
  req.sink = [&](std::string_view) -> util::Status { return util::Fail(disk_full); };
  r = client.Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(disk_full)) << r.error().Message();
}

TEST(Client, ReusesConnections) {
  HttpServer server;
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Make("GET", server.url())));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer, got[1].peer);
  EXPECT_EQ(got[1].peer, got[2].peer);
}

TEST(Client, RefusedConnectionAndUnsupportedScheme) {
  testing::ReservedPort nobody;
  auto r = Client().Do(Make("GET", "http://" + nobody.address() + "/x"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("GET \"http://" + nobody.address() + "/x\": "));
  EXPECT_FALSE(r.error().Is(ErrTimeout));
  Request labelled = Make("POST", "http://" + nobody.address(), "");
  labelled.label = "Post \"the service\"";
  EXPECT_THAT(Client().Do(labelled).error().Message(), HasSubstr("Post \"the service\": "));
  // https is not among the allowed schemes.
  HttpServer server;
  EXPECT_FALSE(Client(Options{.protocols = "https"}).Do(Make("GET", server.url())));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, ReplyHeadSeenBeforeTheBody) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {{"X-Part", "whole"}}, std::string(4096, 'b')}; });
  Client client;
  // A refusal ends the request before the body reaches the sink.
  int seen_status = 0;
  std::string sunk;
  Request refuse = Make("GET", server.url());
  refuse.on_reply = [&](int status, const util::Headers& h) -> util::Status {
    seen_status = status;
    if (h.Value("X-Part") == "whole") return util::Fail("not a part");
    return util::Ok();
  };
  refuse.sink = [&](std::string_view piece) -> util::Status {
    sunk.append(piece);
    return util::Ok();
  };
  auto r = client.Do(refuse);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("not a part"));
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(sunk, "");
  // Accepted, the body follows as usual; a redirect that is followed is not
  // the reply the callback sees.
  HttpServer redirector([&](const HttpRequest&) { return HttpResponse{302, {{"Location", server.url()}}, ""}; });
  std::vector<int> statuses;
  Request accept = Make("GET", redirector.url());
  accept.on_reply = [&](int status, const util::Headers&) -> util::Status {
    statuses.push_back(status);
    return util::Ok();
  };
  auto ok = Client(Options{.max_redirects = 2}).Do(accept);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), 4096u);
  EXPECT_THAT(statuses, ::testing::ElementsAre(200));
}

TEST(DestinationGuard, RefusesAddressesThatReachInsideTheHost) {
  struct Case {
    std::string address;
    bool allow_loopback;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", false, false},
                                         {"127.0.0.1", true, true},
                                         {"::1", false, false},
                                         {"::1", true, true},
                                         {"::ffff:127.0.0.1", false, false},
                                         {"169.254.169.254", true, false},
                                         {"fd00:ec2::254", true, false},
                                         {"fe80::1", true, false},
                                         {"0.0.0.0", true, false},
                                         {"::", true, false},
                                         {"224.0.0.1", true, false},
                                         {"ff02::1", true, false},
                                         {"10.1.2.3", false, true},
                                         {"192.168.0.10", false, true},
                                         {"203.0.113.7", false, true},
                                         {"2001:db8::1", false, true},
                                         {"not-an-address", true, false}}) {
    EXPECT_EQ(DestinationAllowed(c.address, c.allow_loopback), c.allowed) << c.address << " " << c.allow_loopback;
  }
  // On the wire: loopback is refused unless allowed, and then nothing
  // reaches the server.
  HttpServer server;
  const std::string url = server.url() + "/x";
  auto refused = Client(Options{.guard_destinations = true}).Do(Make("GET", url));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("destination address 127.0.0.1 is not allowed"));
  EXPECT_TRUE(server.requests().empty());
  auto allowed = Client(Options{.guard_destinations = true, .guard_allow_loopback = true}).Do(Make("GET", url));
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(server.requests().size(), 1u);
  // A redirect to a refused address is refused the same way.
  HttpServer redirector([&](const HttpRequest&) { return HttpResponse{302, {{"Location", "http://169.254.169.254/latest"}}, ""}; });
  auto hop = Client(Options{.max_redirects = 2, .guard_destinations = true, .guard_allow_loopback = true})
                 .Do(Make("GET", redirector.url()));
  ASSERT_FALSE(hop);
  EXPECT_THAT(hop.error().Message(), HasSubstr("destination address 169.254.169.254 is not allowed"));
}

class TlsClient : public ::testing::Test {
 protected:
  std::string Url(std::string_view path = "/") const {
    return "https://localhost:" + std::to_string(server.port()) + std::string(path);
  }
  testing::TempDir dir;
  testing::CertKey cert = testing::MakeSelfSignedCert(dir.path());
  HttpServer server{{}, testing::HttpServerTls{cert.cert, cert.key, {}}};
};

TEST_F(TlsClient, CertificateCheckedAgainstTheStoreOrTheCAFile) {
  struct Case {
    std::string name;
    Options options;
    bool ok;
  };
  const Case cases[] = {
      {"system store", Options{}, false},
      {"CA file", Options{.ca_file = cert.cert.string()}, true},
      {"check skipped", Options{.insecure_skip_verify = true}, true},
  };
  for (const Case& c : cases) {
    auto r = Client(c.options).Do(Make("GET", Url()));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_THAT(util::ToLower(r.error().Message()), HasSubstr("certificate")) << c.name;
    }
  }
}

TEST_F(TlsClient, ProxiesFromTheOptionsOnly) {
  testing::ProxyServer proxy;
  struct Case {
    std::string scheme, protocol;
  };
  for (const Case& c : {Case{"http", "CONNECT"}, Case{"socks5", "SOCKS5"}, Case{"socks5h", "SOCKS5"}}) {
    Client client(Options{.ca_file = cert.cert.string(), .proxy = c.scheme + "://" + proxy.address()});
    auto r = client.Do(Make("GET", Url("/tunnel")));
    ASSERT_TRUE(r) << c.scheme << ": " << r.error().Message();
    EXPECT_EQ(r->status, 200);
    auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().protocol, c.protocol);
    // The proxy resolves the name.
    EXPECT_EQ(seen.back().target, "localhost:" + std::to_string(server.port()));
  }

  // Plain HTTP through the proxy, with credentials from the proxy URL.
  testing::ProxyServer guarded(std::string("me:s3cret"));
  HttpServer plain;
  auto r = Client(Options{.proxy = "http://me:s3cret@" + guarded.address()}).Do(Make("GET", plain.url() + "/via"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(guarded.requests().size(), 1u);
  EXPECT_EQ(guarded.requests()[0].protocol, "HTTP");
  EXPECT_EQ(guarded.requests()[0].proxy_authorization, "Basic bWU6czNjcmV0");

  // Without a proxy in the options the environment's is not used, and with
  // one the environment's exceptions do not apply.
  ::setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  ::setenv("HTTPS_PROXY", ("http://" + proxy.address()).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  size_t before = proxy.requests().size();
  auto direct = Client().Do(Make("GET", plain.url() + "/direct"));
  auto proxied = Client(Options{.proxy = "http://" + proxy.address()}).Do(Make("GET", plain.url() + "/proxied"));
  ::unsetenv("no_proxy");
  // Asked for, the environment's proxy is taken.
  auto from_env = Client(Options{.proxy_from_environment = true}).Do(Make("GET", plain.url() + "/from-env"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(direct);
  ASSERT_TRUE(proxied) << proxied.error().Message();
  ASSERT_TRUE(from_env) << from_env.error().Message();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].target, plain.url() + "/proxied");
  EXPECT_EQ(seen[before + 1].target, plain.url() + "/from-env");

  // A proxy that cannot be used fails every request, without its password.
  struct Bad {
    std::string proxy, want;
  };
  for (const Bad& b : {Bad{"http://me:s3cret@bad host:1", "invalid proxy URL"},
                       Bad{"ftp://" + proxy.address(), "unsupported proxy scheme \"ftp\""}}) {
    auto bad = Client(Options{.proxy = b.proxy}).Do(Make("GET", plain.url()));
    ASSERT_FALSE(bad) << b.proxy;
    EXPECT_THAT(bad.error().Message(), HasSubstr(b.want));
    EXPECT_THAT(bad.error().Message(), Not(HasSubstr("s3cret")));
  }
}

TEST(Helpers, OriginsAndRedaction) {
  struct OriginCase {
    std::string url, want;  // "" : an error
  };
  for (const OriginCase& c :
       {OriginCase{"http://Host.example/x", "http://host.example:80"},
        OriginCase{"https://h:8443/?q", "https://h:8443"}, OriginCase{"HTTPS://h", "https://h:443"},
        OriginCase{"ftp://h/x", ""}, OriginCase{"not a url", ""}}) {
    auto o = Origin(c.url);
    EXPECT_EQ(o.value_or(""), c.want) << c.url;
  }
  struct RedactCase {
    std::string url, want;
  };
  for (const RedactCase& c :
       {RedactCase{"https://user:secret@host/x", "https://user:xxxxx@host/x"},
        RedactCase{"http://token@h:1/p", "http://xxxxx@h:1/p"},
        RedactCase{"https://host/x?a=b@c", "https://host/x?a=b@c"},
        RedactCase{"http://u:p@bad host", "<unparsable URL>"}, RedactCase{"no scheme at all", "no scheme at all"}})
    EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tavrin::httpclient
