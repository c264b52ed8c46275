#include "web/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/util/gofmt.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::web {
namespace {

using webctx::testsupport::MemoryContext;

// A handler that answers "<name> k=v k=v" with the route parameters in
// route order.
Handler Named(std::string name) {
  return [name](Context& c) -> util::Status {
    std::string out = name;
    if (const RouteInfo* ri = MatchedRoute(c))
      for (const auto& p : ri->param_names) out += " " + p + "=" + c.Param(p);
    return c.String(200, out);
  };
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;  // checked when status is 200
};

TEST(Router, MatchingRules) {
  App app;
  app.GET("/", Named("root"));
  app.GET("/*", Named("ui"));
  app.GET("/sensor/instance/*", Named("proxy"));
  app.PUT("/sensor/instance/*", Named("proxy-put"));
  app.GET("/sensor/instance/:uid/api/configuration", Named("config"));
  app.GET("/sensor/instance/:uid/api/configuration/sync-status", Named("sync"));
  app.GET("/sensor/catalog/:uid", Named("catalog"));
  app.GET("/sensor/catalog/:uid/services", Named("services"));
  app.DELETE("/sensor/catalog/:uid", Named("delete"));
  app.GET("/sensor/catalog/count", Named("count"));
  app.GET("/a/:x/b", Named("axb"));
  app.GET("/a/:y/c", Named("ayc"));
  app.GET("/trail/", Named("trail-slash"));
  app.GET("/trail", Named("trail"));
  app.POST("/only-post", Named("post"));
  // Deeper than the room a path's segments have in place: the parameter and
  // the catch-all's rest lie past it.
  std::string deep = "/deep";
  for (int i = 1; i <= 15; ++i) deep += "/" + std::to_string(i);
  app.GET(deep + "/16/17/:leaf", Named("deep"));
  app.GET(deep + "/*", Named("deep-rest"));

  std::vector<RouteCase> cases = {
      {"GET", deep + "/16/17/x", 200, "deep leaf=x"},
      {"GET", deep + "/16/17/x/y", 200, "deep-rest *=16/17/x/y"},
      {"GET", deep + "/a/b/c/d/e", 200, "deep-rest *=a/b/c/d/e"},
      {"GET", deep, 200, "ui *=" + deep.substr(1)},
      {"GET", "/", 200, "root"},
      {"GET", "/views/x", 200, "ui *=views/x"},
      {"GET", "/sensor/instance/abc/api/configuration", 200, "config uid=abc"},
      {"GET", "/sensor/instance/abc/api/configuration/sync-status", 200, "sync uid=abc"},
      {"GET", "/sensor/instance/abc/api/status", 200, "proxy *=abc/api/status"},
      {"GET", "/sensor/instance/", 200, "proxy *="},
      {"PUT", "/sensor/instance/abc/api/configuration", 200, "proxy-put *=abc/api/configuration"},
      {"GET", "/sensor/catalog/count", 200, "count"},  // static before parameter
      {"GET", "/sensor/catalog/42", 200, "catalog uid=42"},
      {"GET", "/sensor/catalog/42/services", 200, "services uid=42"},
      {"DELETE", "/sensor/catalog/42", 200, "delete uid=42"},
      {"GET", "/sensor/catalog/a%2Fb", 200, "catalog uid=a/b"},  // escaped slash stays in the segment
      {"GET", "/a/1/b", 200, "axb x=1"},
      {"GET", "/a/1/c", 200, "ayc y=1"},  // names per route
      {"GET", "/trail/", 200, "trail-slash"},
      {"GET", "/trail", 200, "trail"},
      {"HEAD", "/sensor/catalog/7", 200, ""},  // HEAD served by GET
      {"GET", "/sensor/catalog/42?x=1", 200, "catalog uid=42"},
      {"POST", "/sensor/catalog/42", 405, ""},
      {"GET", "/only-post", 200, "ui *=only-post"},  // the catch-all serves GET
      {"DELETE", "/nothing", 405, ""},
  };
  for (const auto& tc : cases) {
    MemoryContext c(tc.method, tc.target);
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.method << " " << tc.target << ": " << c.Body();
    if (tc.status == 200 && tc.method != "HEAD") {
      EXPECT_EQ(c.Body(), tc.body) << tc.method << " " << tc.target;
    }
  }
  MemoryContext c("POST", "/sensor/catalog/42");
  app.Serve(c);
  EXPECT_EQ(c.SentHeaders().Get("Allow").value_or(""), "DELETE, GET");
  EXPECT_FALSE(app.RegistrationError());

  App bare;
  bare.POST("/only-post", Named("post"));
  MemoryContext nf("GET", "/nothing");
  bare.Serve(nf);
  EXPECT_EQ(nf.ResponseStatus(), 404);
  MemoryContext na("GET", "/only-post");
  bare.Serve(na);
  EXPECT_EQ(na.ResponseStatus(), 405);
  EXPECT_EQ(na.SentHeaders().Get("Allow").value_or(""), "POST");
}

TEST(Router, BadPathsAndLateRegistrationAreReported) {
  App app;
  app.GET("no-slash", Named("x"));
  app.GET("/a/*/b", Named("x"));
  app.GET("/a/:", Named("x"));
  MemoryContext c("GET", "/");
  app.Serve(c);
  app.GET("/late", Named("late"));
  auto err = app.RegistrationError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("must start with"), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("last segment"), std::string::npos);
  EXPECT_NE(err->Message().find("without a name"), std::string::npos);
  EXPECT_NE(err->Message().find("after serving started"), std::string::npos);
}

// A server may take its first request while routes are still being added
// (a listener opened before registration ends): each route is then either
// in the table or refused and named, and those added after the first
// request are refused.
TEST(Router, RoutesAddedWhileTheFirstRequestIsServedAreServedOrRefused) {
  App app;
  std::atomic<bool> served = false;
  std::thread first([&] {
    MemoryContext c("GET", "/r0");
    app.Serve(c);
    served = true;
  });
  int added = 0, after = 0;
  while (!served || after++ < 10) {
    const std::string name = "r" + std::to_string(added++);
    app.GET("/" + name, Named(name));
  }
  first.join();
  const std::string errors = app.RegistrationError() ? app.RegistrationError()->Message() : "";
  for (int i = 0; i < added; ++i) {
    const std::string name = "r" + std::to_string(i);
    MemoryContext c("GET", "/" + name);
    app.Serve(c);
    const bool refused = errors.find("route GET /" + name + " added after serving started") != std::string::npos;
    EXPECT_NE(c.ResponseStatus() == 200, refused) << name << ": " << c.ResponseStatus();
    if (i >= added - 10) {
      EXPECT_TRUE(refused) << name;
    }
  }
}

// Records the order in which middleware and handlers run.
struct Trace {
  std::string log;
  Middleware Mark(std::string name) {
    return [this, name](Handler next) -> Handler {
      return [this, name, next](Context& c) -> util::Status {
        log += name + ">";
        auto st = next(c);
        log += "<" + name;
        return st;
      };
    };
  }
};

TEST(Router, MiddlewareOrderAndGroups) {
  Trace t;
  App app;
  app.Pre(t.Mark("pre"));
  app.Use(t.Mark("use"));
  app.GET("/*", [&](Context& c) {
    t.log += "ui";
    return c.String(200, "ui");
  });
  auto& api = app.NewGroup("/api", {t.Mark("grp")});
  api.GET("/items/:id",
          [&](Context& c) {
            t.log += "h";
            return c.String(200, c.Param("id"));
          },
          {t.Mark("route")});
  api.GET("/both", [&](Context& c) {
    t.log += "get";
    return c.String(200, "get");
  });
  api.Add("HEAD", "/both", [&](Context& c) {
    t.log += "head";
    return c.NoContent(204);
  });
  auto& sub = api.NewGroup("/sub", {t.Mark("sub")});
  sub.GET("/x", [&](Context& c) {
    t.log += "x";
    return c.NoContent(204);
  });

  struct Case {
    std::string method, target;
    int status;
    std::string trace;
  };
  std::vector<Case> cases = {
      {"GET", "/api/items/7", 200, "pre>use>grp>route>h<route<grp<use<pre"},
      // Unknown paths and methods under the group pass its middleware, then 404.
      {"GET", "/api/unknown", 404, "pre>use>grp><grp<use<pre"},
      {"GET", "/api", 404, "pre>use>grp><grp<use<pre"},
      // A path the group routes for other methods is 405, past its middleware.
      {"POST", "/api/items/7", 405, "pre>use>grp><grp<use<pre"},
      {"GET", "/api/sub/x", 204, "pre>use>grp>sub>x<sub<grp<use<pre"},
      {"GET", "/apix", 200, "pre>use>ui<use<pre"},
      {"POST", "/other", 405, "pre>use><use<pre"},
      // HEAD of a group's GET route is that route, not the group's
      // catch-all of unknown HEAD requests; a HEAD route of its own wins.
      {"HEAD", "/api/items/7", 200, "pre>use>grp>route>h<route<grp<use<pre"},
      {"HEAD", "/api/sub/x", 204, "pre>use>grp>sub>x<sub<grp<use<pre"},
      {"HEAD", "/api/both", 204, "pre>use>grp>head<grp<use<pre"},
      {"GET", "/api/both", 200, "pre>use>grp>get<grp<use<pre"},
      {"HEAD", "/api/unknown", 404, "pre>use>grp><grp<use<pre"},
      {"HEAD", "/api/sub", 404, "pre>use>grp>sub><sub<grp<use<pre"},
      {"HEAD", "/apix", 200, "pre>use>ui<use<pre"},
  };
  for (const auto& tc : cases) {
    t.log.clear();
    MemoryContext c(tc.method, tc.target);
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.target;
    EXPECT_EQ(t.log, tc.trace) << tc.method << " " << tc.target;
  }
}

// Under a group, whose catch-all takes every method, a path that exists
// under other methods is 405 and names them; an unknown one stays 404.
TEST(Router, OtherMethodsOfAPathUnderAGroupAre405) {
  App app;
  app.GET("/*", Named("ui"));
  auto& api = app.NewGroup("/api", {[](Handler next) -> Handler { return next; }});
  api.GET("/info", Named("info"));
  api.POST("/tag", Named("add"));
  api.GET("/tag/list", Named("list"));
  api.DELETE("/tag/list", Named("delete-all"));
  api.PUT("/tag/:id", Named("update"));
  api.DELETE("/tag/:id", Named("delete"));
  api.GET("/files/*", Named("files"));
  api.Add("HEAD", "/head-only", Named("head"));
  const struct {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"DELETE", "/api/info", 405, "GET"},
      {"POST", "/api/info", 405, "GET"},
      {"GET", "/api/tag", 405, "POST"},
      {"GET", "/api/tag/7", 405, "DELETE, PUT"},
      {"POST", "/api/tag/list", 405, "DELETE, GET, PUT"},  // the parameter route takes "list" too
      {"DELETE", "/api/files/a/b", 405, "GET"},            // a catch-all of the group's own
      {"GET", "/api/head-only", 405, "HEAD"},
      {"HEAD", "/api/tag", 405, "POST"},  // no GET route to answer as
      {"GET", "/api/unknown", 404, ""},
      {"DELETE", "/api", 404, ""},
      {"GET", "/api/info", 200, ""},
      {"HEAD", "/api/info", 200, ""},
  };
  for (const auto& tc : cases) {
    MemoryContext c(tc.method, tc.target);
    app.Serve(c);
    EXPECT_EQ(c.ResponseStatus(), tc.status) << tc.method << " " << tc.target;
    EXPECT_EQ(c.SentHeaders().Get("Allow").value_or(""), tc.allow) << tc.method << " " << tc.target;
  }
}

TEST(Router, ChainStopsAndErrorsReachTheErrorHandler) {
  App app;
  std::vector<std::string> errors;
  app.SetErrorHandler([&](const util::Error& e, Context& c) {
    errors.push_back(e.Message());
    int code = 500;
    if (auto* he = e.As<webctx::HTTPError>()) code = he->Code();
    if (!c.Committed()) (void)c.String(code, e.Message());
  });
  bool reached = false;
  app.GET("/guarded",
          [&](Context& c) {
            reached = true;
            return c.NoContent(204);
          },
          {Before([](Context& c) -> util::Status {
            if (c.RequestHeader("X-Key") != "k") return util::Fail(webctx::HTTPError(401).ToError());
            return util::Ok();
          })});
  app.GET("/throws", [](Context&) -> util::Status { throw std::runtime_error("boom"); });
  app.GET("/throws-http", [](Context&) -> util::Status { throw webctx::HTTPError(418, std::string("teapot")); });
  app.GET("/after", [](Context&) -> util::Status { return util::Fail("inner"); },
          {After([](Context&, util::Status st) -> util::Status {
            if (!st) return util::Fail(util::Errorf("wrapped: %w", st.error()));
            return st;
          })});

  MemoryContext c1("GET", "/guarded");
  app.Serve(c1);
  EXPECT_EQ(c1.ResponseStatus(), 401);
  EXPECT_FALSE(reached);
  MemoryContext c2(MemoryContext::Request{.method = "GET", .target = "/guarded", .headers = {{"X-Key", "k"}}});
  app.Serve(c2);
  EXPECT_EQ(c2.ResponseStatus(), 204);
  EXPECT_TRUE(reached);
  MemoryContext c3("GET", "/throws");
  app.Serve(c3);
  EXPECT_EQ(c3.ResponseStatus(), 500);
  MemoryContext c4("GET", "/throws-http");
  app.Serve(c4);
  EXPECT_EQ(c4.ResponseStatus(), 418);
  MemoryContext c5("GET", "/after");
  app.Serve(c5);
  EXPECT_EQ(c5.Body(), "wrapped: inner");
}

TEST(Router, OnlyRoutesAddedAsNeverBlockingAreSo) {
  App app;
  auto ok = [](Context& c) { return c.String(200, "ok"); };
  app.AddNeverBlocking("GET", "/ping", ok);
  app.AddNeverBlocking("GET", "/ui/*", ok);
  app.GET("/ping/slow", ok);
  app.POST("/ping", ok);
  auto& api = app.NewGroup("/api");
  api.Use([](Handler next) -> Handler {
    return [next](Context& c) {
      c.ResponseHeaders().Set("X-Group", "ran");
      return next(c);
    };
  });
  api.AddNeverBlocking("GET", "/zones", ok);
  api.GET("/slow", ok);
  struct Case {
    const char* method;
    const char* target;
    bool never_blocks;
  } cases[] = {
      {"GET", "/ping", true},        {"GET", "/ping?x=1", true}, {"GET", "/ui/app.js", true},
      {"POST", "/ping", false},      {"GET", "/ping/slow", false},
      {"GET", "/nothing", false},  // not found: the not-found chain runs on the pool
      {"DELETE", "/ping", false},  // not allowed
      {"GET", "/api/zones", true},   {"GET", "/api/slow", false},
      {"GET", "/api/other", false},  // the group's claim of its prefix
  };
  for (const auto& tc : cases) {
    MemoryContext c(tc.method, tc.target);
    EXPECT_EQ(app.NeverBlocks(c), tc.never_blocks) << tc.method << " " << tc.target;
  }
  // The group's middleware wraps its never-blocking route too.
  MemoryContext zones("GET", "/api/zones");
  app.Serve(zones);
  EXPECT_EQ(zones.ResponseStatus(), 200);
  EXPECT_EQ(zones.ResponseHeaders().Value("X-Group"), "ran");
}

// What NeverBlocks found serves the request that follows it, and only when
// that request is the one asked about: another path, another app, a route
// asked about twice or never.
TEST(Router, AMatchFoundOnceServesOnlyTheRequestAskedAbout) {
  auto echo = [](Context& c) { return c.String(200, c.Param("id")); };
  auto app = std::make_unique<App>();
  app->AddNeverBlocking("GET", "/items/:id", echo);
  struct Case {
    const char* asked;   // NeverBlocks, nullptr: not asked
    const char* served;  // Serve
    std::string want;
  } cases[] = {
      {"/items/1", "/items/1", "1"},
      {"/items/1", "/items/2", "2"},
      {nullptr, "/items/3", "3"},
      {"/items/4", "/items/4?x=1", "4"},
  };
  for (const auto& tc : cases) {
    if (tc.asked) {
      MemoryContext a("GET", tc.asked);
      EXPECT_TRUE(app->NeverBlocks(a));
    }
    MemoryContext c("GET", tc.served);
    app->Serve(c);
    EXPECT_EQ(c.Body(), tc.want) << tc.served;
    // Served once: the next request of the path looks it up again.
    MemoryContext again("GET", tc.served);
    app->Serve(again);
    EXPECT_EQ(again.Body(), tc.want) << tc.served;
  }
  // Asked of one app, served by the next: the first's match is not taken.
  MemoryContext a("GET", "/items/5");
  EXPECT_TRUE(app->NeverBlocks(a));
  app.reset();
  App other;
  other.GET("/items/:id", [](Context& c) { return c.String(200, "other " + c.Param("id")); });
  MemoryContext c("GET", "/items/5");
  other.Serve(c);
  EXPECT_EQ(c.Body(), "other 5");
}

TEST(Router, PathUnescape) {
  EXPECT_EQ(PathUnescape("a%20b"), "a b");
  EXPECT_EQ(PathUnescape("a+b"), "a+b");
  EXPECT_EQ(PathUnescape("bad%2"), "bad%2");
  EXPECT_EQ(PathUnescape("bad%zz"), "bad%zz");
}

}  // namespace
}  // namespace tavrin::web
