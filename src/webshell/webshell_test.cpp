/*
 * Checks the web shell's middleware and public parts over real HTTP: the server tests listen on a
 * loopback port and judge the replies that web::Fetch brings back. The compression, CSRF and
 * request-ID tests build a Shell from a Cfg configuration, so their requests cross the global
 * middleware before a small route answers. The session hand-over and UI tests set up their own
 * server, because they need routes or server options that Shell does not offer. Tables of cases
 * run under SCOPED_TRACE, which puts the case's name or path into a failure. The TLS test works on
 * certificate files alone.
 */
#include "webshell/webshell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "config/config.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "security/session/session.h"
#include "testing/testing.h"
#include "testing/tlsfiles.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"
#include "webshell/middleware.h"

namespace tavrin::webshell {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A JSON text of 4013 bytes: 11 before the run of 'a', 4000 in it and 2 after. The run is what the
// tests look for in a body.
const std::string kJSON = R"({"items": ")" + std::string(4000, 'a') + R"("})";

// The global middleware of a configuration over a few routes, served on
// loopback.
struct Shell {
  // Members are destroyed in reverse order, so the server goes first, while the app behind its
  // handler and the pool it was given still exist. Keep both above it.
  vxsync::IoPool io{2};
  web::App app;
  std::unique_ptr<web::Server> server;
  std::string base;

  explicit Shell(const config::Config& cfg) {
    ConfigCSRFRequestIDGZipMiddleware(app, cfg);
    auto typed = [](std::string type) { return [type](webctx::Context& c) { return c.Blob(200, type, kJSON); }; };
    app.GET("/json", typed("application/json"));
    app.GET("/api-json", typed("application/vnd.api+json"));
    app.GET("/html", typed("text/html"));
    app.GET("/octets", typed("application/octet-stream"));
    app.GET("/swagger/doc.json", typed("application/json"));
    app.GET("/untyped", [](webctx::Context& c) { return c.Write("<html><body>" + kJSON + "</body></html>"); });
    app.GET("/empty", [](webctx::Context& c) { return c.NoContent(204); });
    app.GET("/moved", [](webctx::Context& c) {
      c.ResponseHeaders().Set("Location", "/json");
      return c.NoContent(302);
    });
    // Flushes after each part, so the headers and the first part leave before the rest is written;
    // a failed write or flush ends the handler with its status.
    app.GET("/stream", [](webctx::Context& c) -> util::Status {
      c.ResponseHeaders().Set("Content-Type", "application/octet-stream");
      for (int i = 0; i < 3; ++i) {
        if (auto st = c.Write("part" + std::to_string(i) + ";"); !st) return st;
        if (auto st = web::Flush(c); !st) return st;
      }
      return util::Ok();
    });
    // A route under a session (as the groups attach it), one that starts
    // a session and one that ends it.
    app.GET("/in-session", [](webctx::Context& c) {
      security::session::AttachSession(c, std::make_shared<security::session::Session>());
      return c.String(200, "yours");
    });
    app.POST("/sign-in", [](webctx::Context& c) {
      c.ResponseHeaders().Add("Set-Cookie", "__Host-Authorization=\"Bearer new\"; Path=/; Secure; HttpOnly");
      return c.String(200, "signed in");
    });
    // Attaches a session and also expires its cookie with Max-Age=0. The two signs disagree, and
    // the expiry has to win: no CSRF cookie may go out.
    app.POST("/sign-out", [](webctx::Context& c) {
      security::session::AttachSession(c, std::make_shared<security::session::Session>());
      c.ResponseHeaders().Add("Set-Cookie", "__Host-Authorization=\"Bearer abc\"; Path=/; Max-Age=0; Secure");
      return c.String(200, "signed out");
    });
    // Both methods on both paths, so that the exemption of the SAML path can be shown to hold for
    // POST and not for PUT.
    for (auto m : {"POST", "PUT"}) {
      app.Add(m, "/change", [](webctx::Context& c) { return c.String(200, "changed"); });
      app.Add(m, "/saml/acs", [](webctx::Context& c) { return c.String(200, "assertion"); });
    }
    io.Start();
    server = std::make_unique<web::Server>(io, app.AsHandler());
    auto l = server->ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    base = "http://127.0.0.1:" + std::to_string(l->Port());
  }
  web::ClientResponse Do(std::string method, std::string path, webctx::Headers h = {}) {
    auto r = web::Fetch(io, method, base + path, {}, method == "GET" ? "" : "{}", std::move(h));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : web::ClientResponse{};
  }
};

// An empty type list leaves the configuration's own default in place. The hardening headers are
// those of HTTPS in production, as PopulateHeaders(true, false) asks.
config::Config Cfg(int64_t level = -1, std::vector<std::string> types = {}) {
  config::Config c;
  c.GzipCompressionLevel = level;
  if (!types.empty()) c.GzipCompressibleMimeTypes = types;
  c.HTTPHeaders.PopulateHeaders(true, false);
  return c;
}

bool VaryHas(const web::ClientResponse& r, std::string_view v) {
  for (auto line : r.headers.Values("Vary"))
    if (line.find(v) != std::string_view::npos) return true;
  return false;
}

// Vary is judged apart from compression. A reply left plain because of its type or the codings
// offered still depends on Accept-Encoding and must tell caches so, while the swagger path and
// level 0 stand outside compression and name no such dependence. The coding is matched as written:
// "GZIP" gets a plain reply.
TEST(Compression, WhichRepliesAreCompressed) {
  struct Case {
    std::string name;
    int64_t level;
    std::vector<std::string> types;
    std::string path, accept;
    bool compressed, vary;
  };
  const std::vector<Case> cases = {
      {"json to gzip and deflate", -1, {}, "/json", "gzip, deflate", true, true},
      {"coding in capitals", -1, {}, "/json", "GZIP", false, true},
      {"no gzip offered", -1, {}, "/json", "deflate", false, true},
      {"octet-stream by default", -1, {}, "/octets", "gzip", false, true},
      {"octet-stream with everything compressible", -1, {"*"}, "/octets", "gzip", true, true},
      {"substring pattern: json", -1, {"*json*"}, "/json", "gzip", true, true},
      {"substring pattern: api+json", -1, {"*json*"}, "/api-json", "gzip", true, true},
      {"substring pattern: html", -1, {"*json*"}, "/html", "gzip", false, true},
      {"swagger never", -1, {"*"}, "/swagger/doc.json", "gzip", false, false},
      {"compression disabled", 0, {}, "/json", "gzip", false, false},
      {"a sniffed page", 9, {}, "/untyped", "gzip", true, true},
      {"204", -1, {"*"}, "/empty", "gzip", false, true},
      {"a redirect without body", -1, {"*"}, "/moved", "gzip", false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Shell s(Cfg(k.level, k.types));
    auto r = s.Do("GET", k.path, {{"Accept-Encoding", k.accept}});
    EXPECT_EQ(r.headers.Get("Content-Encoding").value_or(""), k.compressed ? "gzip" : "");
    EXPECT_EQ(VaryHas(r, "Accept-Encoding"), k.vary);
    if (k.compressed) {
      // Content-Length may be absent or give the compressed size; the uncompressed 4013 would make
      // a client wait for bytes that do not come.
      EXPECT_FALSE(r.headers.Has("Content-Length") && r.headers.Get("Content-Length") == std::to_string(kJSON.size()));
      EXPECT_THAT(testing::Gunzip(r.body), HasSubstr(std::string(4000, 'a')));
    } else if (r.status == 200) {
      EXPECT_THAT(r.body, HasSubstr(std::string(4000, 'a')));
    }
  }
}

TEST(Compression, FlushedStreamOfAnUncompressedType) {
  Shell s(Cfg());
  auto r = s.Do("GET", "/stream", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "part0;part1;part2;");
  EXPECT_FALSE(r.headers.Has("Content-Encoding"));
}

// The level is judged when a reply is to be compressed, not at start: the request that offers gzip
// gets a 500 naming the level, while one without Accept-Encoding still gets 200 from the same
// server.
TEST(Compression, AnInvalidLevelAnswers500) {
  Shell s(Cfg(12));
  auto r = s.Do("GET", "/json", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("gzip: invalid compression level: 12"));
  EXPECT_EQ(s.Do("GET", "/json").status, 200);
}

// The token must come back twice, in the cookie that a browser sends by itself and in the
// X-CSRFToken header that a script has to set. The check hangs on cookies: a session cookie alone
// is enough to demand the header, while a request with only a bearer header passes, even with a
// browser's User-Agent.
TEST(CSRF, DoubleSubmitAndWhoIsExempt) {
  Shell s(Cfg());
  auto first = s.Do("GET", "/in-session");
  const std::string cookie(first.headers.Get("Set-Cookie").value_or(""));
  EXPECT_THAT(cookie,
              MatchesRegex("csrftoken=[A-Za-z]{32}; Path=/; Expires=.*; Max-Age=3600; Secure; SameSite=Strict"));
  // The page's script must read the cookie to copy its value into the header, which HttpOnly would
  // prevent.
  EXPECT_THAT(cookie, Not(HasSubstr("HttpOnly")));
  EXPECT_TRUE(VaryHas(first, "Cookie"));
  // Skips the 10 characters of "csrftoken=" and takes the 32 letters of the token, the form the
  // pattern above checks.
  const std::string token = cookie.substr(10, 32);
  const std::string both = "__Host-Authorization=\"Bearer abc\"; csrftoken=" + token;
  struct Case {
    std::string name, method, path;
    webctx::Headers headers;
    int status;
    std::string body;
  };
  // A missing header gives 400 and a wrong one 403. In the last case cookie and header agree on
  // "planted" and the answer is still 403: equality alone does not make a token.
  const std::vector<Case> cases = {
      {"no header", "POST", "/change", {{"Cookie", both}}, 400, "missing csrf token in request header"},
      {"a wrong header",
       "POST",
       "/change",
       {{"Cookie", both}, {"X-CSRFToken", std::string(32, 'Z')}},
       403,
       "invalid csrf token"},
      {"the same token", "POST", "/change", {{"Cookie", both}, {"X-CSRFToken", token}}, 200, "changed"},
      {"session cookie without csrf cookie",
       "POST",
       "/change",
       {{"Cookie", "__Host-Authorization=\"Bearer abc\""}},
       400,
       "missing csrf token in request header"},
      {"bearer only, any agent",
       "POST",
       "/change",
       {{"Authorization", "Bearer abc"}, {"User-Agent", "Mozilla/5.0"}},
       200,
       "changed"},
      {"the session cookie, a script's agent",
       "PUT",
       "/change",
       {{"Cookie", "__Host-Authorization=\"Bearer abc\""}, {"User-Agent", "curl/8"}},
       400,
       ""},
      {"SAML form post", "POST", "/saml/acs", {{"Cookie", both}}, 200, "assertion"},
      {"PUT on the SAML path", "PUT", "/saml/acs", {{"Cookie", both}}, 400, ""},
      {"a planted cookie does not fix the token",
       "POST",
       "/change",
       {{"Cookie", "__Host-Authorization=\"Bearer abc\"; csrftoken=planted"}, {"X-CSRFToken", "planted"}},
       403,
       "invalid csrf token"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = s.Do(k.method, k.path, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (!k.body.empty()) {
      EXPECT_THAT(r.body, HasSubstr(k.body));
    }
  }
}

// The cookie goes out only where a session exists: not on a reply outside
// one (a 404, a public page), nor on the reply that ends one.
TEST(CSRF, CookieOnlyWhereASessionExists) {
  Shell s(Cfg());
  const std::string both = "__Host-Authorization=\"Bearer abc\"; csrftoken=" + std::string(32, 'T');
  struct Case {
    std::string name, method, path;
    webctx::Headers headers;
    int status;
    bool cookie;
  };
  const std::vector<Case> cases = {
      {"under a session", "GET", "/in-session", {}, 200, true},
      {"no session", "GET", "/json", {}, 200, false},
      {"not found", "GET", "/nowhere", {}, 404, false},
      {"a session cookie that names no session", "GET", "/json", {{"Cookie", both}}, 200, false},
      {"the reply that starts one",
       "POST",
       "/sign-in",
       {{"Cookie", "csrftoken=" + std::string(32, 'T')}, {"X-CSRFToken", std::string(32, 'T')}},
       200,
       true},
      // Sent without any cookie, the sign-in is not checked, but the session
      // it starts needs the token for its next change.
      {"the reply that starts one, asked without cookies", "POST", "/sign-in", {}, 200, true},
      {"the reply that ends one", "POST", "/sign-out", {{"Cookie", both}, {"X-CSRFToken", std::string(32, 'T')}},
       200, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = s.Do(k.method, k.path, k.headers);
    EXPECT_EQ(r.status, k.status) << r.body;
    std::string cookies;
    for (auto v : r.headers.Values("Set-Cookie")) cookies += std::string(v) + "\n";
    EXPECT_EQ(cookies.find("csrftoken=") != std::string::npos, k.cookie) << cookies;
    // A token the client already holds must be sent again unchanged: a new one would break pages
    // that still put the old value in their header.
    if (k.cookie && k.headers.Get("Cookie")) {
      EXPECT_THAT(cookies, HasSubstr("csrftoken=" + std::string(32, 'T')));
    }
  }
}

TEST(RequestID, GivenOrNew) {
  Shell s(Cfg());
  EXPECT_EQ(s.Do("GET", "/json", {{"X-Request-Id", "trace-me-1"}}).headers.Get("X-Request-Id").value_or(""),
            "trace-me-1");
  EXPECT_THAT(std::string(s.Do("GET", "/json").headers.Get("X-Request-Id").value_or("")), MatchesRegex("[A-Za-z]{32}"));
}

// The cases share one cache and the key "T1", so the accepted one has to stay last: after it, the
// lookup that must find nothing for a refused request would find its session.
TEST(AcceptSession, OnlyTheBrokerRegistersSessions) {
  auto cache = security::session::Cache::newCache(std::chrono::hours(1), std::chrono::hours(1), nullptr);
  ASSERT_TRUE(cache);
  Config shell;
  shell.SessionCache = *cache;
  // Forty letters, so that the 39-letter case below is a true prefix: a comparison that stopped at
  // the shorter length would accept it.
  shell.BrokerToken = std::string(40, 'b');
  vxsync::IoPool io{2};
  web::App app;
  app.POST("/session", [&shell](webctx::Context& c) { return shell.AcceptSession(c); });
  io.Start();
  web::Server server(io, app.AsHandler());
  auto l = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string url = "http://127.0.0.1:" + std::to_string(l->Port()) + "/session";
  // The session is looked up under the x-tok value "T1", not under a field of this record, whose
  // id is "u1" and whose tenant is "t1".
  const std::string record =
      R"({"id": "u1", "username": "ann", "tenant_id": "t1", "available_tenants": ["t1"], "hasPassed2FA": true})";
  struct Case {
    std::string name, token, body, xtok;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "", record, "T1", 403},
      {"a wrong token", std::string(40, 'c'), record, "T1", 403},
      {"a prefix of the token", std::string(39, 'b'), record, "T1", 403},
      {"not JSON", std::string(40, 'b'), "{nope", "T1", 400},
      {"the broker", std::string(40, 'b'), record, "T1", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    webctx::Headers h{{"Content-Type", "application/json"}, {"x-tok", k.xtok}};
    if (!k.token.empty()) h.Set(std::string(kBrokerTokenHeader), k.token);
    auto r = web::Fetch(io, "POST", url, {}, k.body, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    if (k.status == 400) {
      vxjson::JSONObject o;
      ASSERT_TRUE(vxjson::Decode(r->body, o)) << r->body;
      EXPECT_FALSE(o.AsString("error").empty());
    }
    if (k.status == 201) {
      auto s = (*cache)->Lookup("T1");
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Username, "ann");
      EXPECT_EQ(s->TenantID, "t1");
    } else {
      EXPECT_EQ((*cache)->Lookup("T1"), nullptr);
    }
  }
}

// The UI's files and its environment script answer from memory on the
// connection's thread behind the global middleware: they are served, whole
// and compressed as asked, while the only handler thread is taken.
TEST(EnableWebUI, UIAnswersWhileTheHandlerPoolIsTaken) {
  vxsync::IoPool io{2, "io", vxsync::IoLayout::kPerThread};
  web::App app;
  ConfigCSRFRequestIDGZipMiddleware(app, Cfg());
  // The handler sets started once it holds the handler thread, then waits for release. A promise
  // can be set only once, so "/slow" may be requested a single time.
  std::promise<void> started, release;
  auto release_done = release.get_future().share();
  app.GET("/slow", [&started, release_done](webctx::Context& c) {
    started.set_value();
    release_done.wait();
    return c.String(200, "done");
  });
  ASSERT_TRUE(EnableWebUI(app));
  io.Start();
  web::ServerOptions o;
  o.handler_threads = 1;
  o.never_blocks = [&app](const webctx::Context& c) { return app.NeverBlocks(c); };
  web::Server server(io, app.AsHandler(), o);
  auto l = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string base = "http://127.0.0.1:" + std::to_string(l->Port());
  auto slow = std::async(std::launch::async, [&] { return web::Fetch(io, "GET", base + "/slow"); });
  // Without this wait the page could be fetched before the handler thread is taken, and the test
  // would prove nothing.
  started.get_future().wait();
  // However the cases end, the handler thread is let go before the server.
  struct Release {
    std::promise<void>& p;
    // A second set_value would throw, and from the destructor that would end the program; the flag
    // lets the explicit call and the destructor both run.
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    // Runs before slow is destroyed, being declared after it. When an ASSERT returns early, the
    // future from std::async waits in its destructor for the fetch, which could not finish with
    // the handler still held.
    ~Release() { (*this)(); }
  } let_go{release};

  // The page names its content-hashed assets.
  auto page = web::Fetch(io, "GET", base + "/");
  ASSERT_TRUE(page) << page.error().Message();
  auto asset = [&](std::string_view ext) {
    std::smatch m;
    std::regex re("\"(/assets/[^\"]*\\." + std::string(ext) + ")\"");
    return std::regex_search(page->body, m, re) ? m[1].str() : std::string("/assets/missing." + std::string(ext));
  };
  struct Case {
    std::string path;
    webctx::Headers headers;
    int status;
    std::string type, encoding, contains;
  };
  const std::vector<Case> cases = {
      {"/", {}, 200, "text/html", "", "<html"},
      {asset("js"), {{"Accept-Encoding", "gzip"}}, 200, "text/javascript", "gzip", ""},
      {asset("css"), {}, 200, "text/css", "", ""},
      {"/manifest.json", {}, 200, "application/json", "", ""},
      {"/a/route/of/the/app", {}, 200, "text/html", "", "<html"},  // the application page
      {"/index.html", {}, 301, "", "", ""},
      {"/vantrelVars/public.js", {}, 200, "application/javascript", "", "window.vantrelVars[\"public\"]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = web::Fetch(io, "GET", base + k.path, {}, "", k.headers);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, k.status);
    // An empty type or text matches whatever comes, but the coding is compared whole: an empty one
    // means the reply must be uncompressed.
    EXPECT_THAT(std::string(r->headers.Get("Content-Type").value_or("")), HasSubstr(k.type));
    EXPECT_EQ(r->headers.Get("Content-Encoding").value_or(""), k.encoding);
    const std::string body = k.encoding == "gzip" ? testing::Gunzip(r->body) : r->body;
    if (k.status == 200) {
      EXPECT_FALSE(body.empty());
    }
    EXPECT_THAT(body, HasSubstr(k.contains));
  }
  // Must come before get(), which waits for a reply that the handler gives only after the release.
  let_go();
  auto done = slow.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
}

// Two valid files can still be refused: the certificate of "a" with the key of "b" must fail when
// the settings are built, not at a client's first handshake.
TEST(BuildTLSConfig, KeyPairMustMatch) {
  testing::TempDir d;
  auto a = testing::MakeSelfSignedCert(d / "a", "a");
  auto b = testing::MakeSelfSignedCert(d / "b", "b");
  EXPECT_TRUE(BuildTLSConfig(a.cert.string(), a.key.string()));
  EXPECT_FALSE(BuildTLSConfig(a.cert.string(), b.key.string()));
  EXPECT_FALSE(BuildTLSConfig((d / "missing.pem").string(), a.key.string()));
}

}  // namespace
}  // namespace tavrin::webshell
