// The web framework: a router over path segments and an application object
// that runs middleware around the routed handler. Light header: no Asio or
// Beast; the server (server.h) feeds requests in through App::Serve.
//
// Matching rules (per request, on the percent-decoded path):
//  - A path is split at "/" into segments; a trailing "/" makes a last empty
//    segment, so "/a" and "/a/" are different paths (no redirect).
//  - At each segment a static segment wins over a parameter (":name", which
//    matches exactly one non-empty segment), and a parameter over a final
//    "*" (which matches the rest of the path, empty included, but not the
//    "/" before it: "/a/*" matches "/a/" and "/a/b/c", not "/a"). A failed
//    deeper match backtracks to the next kind.
//  - Only routes of the request's method take part; HEAD falls back to the
//    GET route when there is no HEAD route (a group's catch-all, below, is
//    none: HEAD of a GET route under the group answers as that GET). When no route of the method
//    matches but one of another method does, the answer is 405 with "Allow";
//    else 404. Both pass the global middleware.
//  - A group with middleware owns its prefix: it registers, for every method,
//    "<prefix>" and "<prefix>/*" answering 404 through the group's middleware,
//    so an unknown path (or method) under the prefix never falls through to a
//    broader route such as "/*". Such a catch-all is no route of its own for
//    the rule above: a path that routes of other methods take answers 405
//    with "Allow" naming them, through the group's middleware too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::web {

using webctx::Context;
using webctx::Handler;
using webctx::Middleware;

// The matched route, stored per request under kRouteKey: the registered
// method and path and the parameter names in route order.
struct RouteInfo {
  std::string method;
  std::string path;
  std::vector<std::string> param_names;
};
inline constexpr std::string_view kRouteKey = "web.route";

// The route of the request, or nullptr (not routed, or not found).
const RouteInfo* MatchedRoute(const Context& c);

// Percent-decoding of one path segment; a malformed escape leaves the text as
// it is.
std::string PathUnescape(std::string_view segment);

class Router {
 public:
  struct Match {
    int status = 404;  // 200 found, 404 or 405
    // The route found; with 405, a group's catch-all that answers it.
    const RouteInfo* route = nullptr;
    const void* payload = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // route order
    std::vector<std::string> allowed;                         // for 405
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers method and path (starting with "/"). A later registration of
  // the same method and path replaces the earlier one, except that an
  // implicit route never replaces an explicit one. The payload is returned
  // by Find. Fails on a malformed path ("*" not last, empty ":" name).
  util::Status Add(std::string_view method, std::string_view path, const void* payload, bool implicit = false);
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<RouteInfo>> infos_;
  std::vector<std::string> methods_;
};

class App;

// Routes under a common prefix with their own middleware, run after the
// global middleware and only for the group's routes.
class Group {
 public:
  // Adds middleware for the routes registered afterwards, and claims the
  // prefix (see the matching rules).
  Group& Use(Middleware m);
  Group& Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw = {});
  Group& GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("GET", path, std::move(h), std::move(mw));
  }
  Group& POST(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("POST", path, std::move(h), std::move(mw));
  }
  Group& PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("PUT", path, std::move(h), std::move(mw));
  }
  Group& PATCH(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("PATCH", path, std::move(h), std::move(mw));
  }
  Group& DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("DELETE", path, std::move(h), std::move(mw));
  }
  Group& OPTIONS(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("OPTIONS", path, std::move(h), std::move(mw));
  }
  Group& Any(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  // App::AddNeverBlocking inside the group: the group's middleware must
  // never block either (for the requests the server's predicate lets run
  // on the I/O strand).
  Group& AddNeverBlocking(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw = {});
  // App::LimitBody for a route of the group.
  Group& LimitBody(std::string_view method, std::string_view path, uint64_t bytes);
  // A sub-group: prefix appended, this group's middleware first.
  Group& NewGroup(std::string_view prefix, std::vector<Middleware> mw = {});
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class App;
  Group(App* app, std::string prefix, std::vector<Middleware> mw)
      : app_(app), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
  App* app_;
  std::string prefix_;
  std::vector<Middleware> mw_;
};

// The methods Any registers.
inline constexpr std::string_view kAnyMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                   "PATCH",   "POST",   "PUT", "TRACE"};

// The framework instance: pre-routing middleware, global middleware, routes
// and groups, and the error handler. Register everything before serving:
// the first request freezes the table (later registrations fail). A
// registration may race the first request on a server already listening: it
// is then either in the table or refused, never half seen.
class App {
 public:
  using ErrorHandler = std::function<void(const util::Error&, Context&)>;

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Middleware run before routing (the route is not known yet).
  App& Pre(Middleware m);
  // Middleware run after routing, around every handler (also not-found).
  App& Use(Middleware m);

  App& Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw = {});
  App& GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("GET", path, std::move(h), std::move(mw));
  }
  App& POST(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("POST", path, std::move(h), std::move(mw));
  }
  App& PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("PUT", path, std::move(h), std::move(mw));
  }
  App& PATCH(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("PATCH", path, std::move(h), std::move(mw));
  }
  App& DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("DELETE", path, std::move(h), std::move(mw));
  }
  App& OPTIONS(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    return Add("OPTIONS", path, std::move(h), std::move(mw));
  }
  App& Any(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  // A route whose handler and middleware never block (no file, database,
  // network or lock held by slow work; "/ping", replies from memory): with
  // ServerOptions::never_blocks = NeverBlocks it runs on the connection's
  // I/O strand. The app's global middleware must never block either.
  App& AddNeverBlocking(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw = {});
  // Whether the request's route (as routed now, before pre middleware) was
  // added by AddNeverBlocking.
  bool NeverBlocks(const Context& c);
  // The most body bytes a request of the route (method and path as
  // registered) may carry, known before its body is read: with
  // ServerOptions::route_body_limit = BodyLimit the server refuses a longer
  // body while reading it (the handler answers 413), instead of reading
  // all of it first. The route's handler keeps its own check.
  App& LimitBody(std::string_view method, std::string_view path, uint64_t bytes);
  // The body limit of the request's route (as routed now, before pre
  // middleware); 0 when it has none.
  uint64_t BodyLimit(const Context& c);
  // A group (owned by the app; the reference stays valid).
  Group& NewGroup(std::string_view prefix, std::vector<Middleware> mw = {});

  // The handler of errors that reach the framework (returned by a handler or
  // middleware, or a thrown HTTPError); httputil::HTTPErrorHandler by default.
  void SetErrorHandler(ErrorHandler h);
  const ErrorHandler& GetErrorHandler() const { return error_handler_; }

  // Registration failures (malformed paths, registrations after the first
  // request), joined; empty when all went well.
  std::optional<util::Error> RegistrationError() const;

  // Serves one request: pre middleware, routing, middleware, handler; an
  // error result goes to the error handler. Exceptions never leave: an
  // HTTPError goes to the error handler, anything else is logged and answered
  // 500 through it.
  void Serve(Context& c);
  // Serve as a Handler (its result is always success).
  Handler AsHandler();

 private:
  friend class Group;
  struct RouteEntry {
    Handler composed;
    bool never_blocks = false;
    uint64_t body_limit = 0;
  };
  void AddRoute(std::string_view method, std::string path, Handler h, std::vector<Middleware> mw, bool implicit,
                bool never_blocks = false);
  void Freeze();
  util::Status Route(Context& c);

  // Guards what registration writes and Freeze reads: pre_, use_,
  // pending_, reg_errors_ and frozen_ (the table is read-only once frozen).
  mutable std::mutex reg_mu_;
  std::vector<Middleware> pre_;
  std::vector<Middleware> use_;
  struct Pending {
    std::string method, path;
    Handler h;
    std::vector<Middleware> mw;
    bool implicit;
    bool never_blocks;
  };
  std::vector<Pending> pending_;
  std::map<std::pair<std::string, std::string>, uint64_t, std::less<>> body_limits_;  // by method and path
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<std::unique_ptr<RouteEntry>> entries_;
  Router router_;
  ErrorHandler error_handler_;
  std::vector<util::Error> reg_errors_;
  std::once_flag frozen_once_;
  bool frozen_ = false;
  Handler pre_chain_;
  Handler not_routed_;  // 404, or 405 when the request carries the methods allowed
};

// Runs middleware around a handler: mw[0] outermost.
Handler Chain(const std::vector<Middleware>& mw, Handler h);

// Middleware from a function that runs before the handler; a non-success
// result stops the chain (the handler is not called) and is the request's
// result.
Middleware Before(std::function<util::Status(Context&)> f);
// Middleware from a function that runs after the handler with its result and
// may replace it.
Middleware After(std::function<util::Status(Context&, util::Status)> f);

}  // namespace tavrin::web
