#include "web/router.h"

#include <algorithm>
#include <atomic>
#include <span>

#include <boost/container/small_vector.hpp>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/logsafe.h"
#include "lib/util/text.h"

namespace tavrin::web {

namespace {

// A path's segments, in place for the usual depths: the route search of
// every request began with this list's allocation.
using Segments = boost::container::small_vector<std::string_view, 16>;

Segments SplitPath(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Sized once: grown segment by segment, a deep path would regrow it.
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

constexpr std::string_view kAllowedKey = "web.allowed";

// The answer to a request no route of its method takes: 405 with "Allow"
// when routes of other methods take its path, else 404.
util::Status NotRouted(Context& c) {
  if (auto* allowed = c.Get<std::vector<std::string>>(kAllowedKey)) {
    std::string v;
    for (const auto& m : *allowed) v += (v.empty() ? "" : ", ") + m;
    c.ResponseHeaders().Set("Allow", v);
    return util::Fail(webctx::HTTPError(405).ToError());
  }
  return util::Fail(webctx::HTTPError(404).ToError());
}

}  // namespace

std::string PathUnescape(std::string_view s) {
  // A segment with a malformed escape matches as it was sent.
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto decoded = util::PercentDecode(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

const RouteInfo* MatchedRoute(const Context& c) {
  auto* p = c.Get<const RouteInfo*>(kRouteKey);
  return p ? *p : nullptr;
}

// ---- Router ----

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // method -> (route, payload, implicit)
  struct Leaf {
    const RouteInfo* info;
    const void* payload;
    bool implicit;
  };
  std::map<std::string, Leaf, std::less<>> here;      // route ends at this node
  std::map<std::string, Leaf, std::less<>> wildcard;  // "*" at this node
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

util::Status Router::Add(std::string_view method, std::string_view path, const void* payload, bool implicit) {
  if (path.empty() || path.front() != '/')
    return util::Fail(util::Sprintf("route path %q must start with \"/\"", path));
  auto segs = SplitPath(path);
  auto info = std::make_unique<RouteInfo>();
  info->method = std::string(method);
  info->path = std::string(path);
  Node* n = root_.get();
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s == "*") {
      if (i + 1 != segs.size()) return util::Fail(util::Sprintf("route path %q: \"*\" must be the last segment", path));
      info->param_names.push_back("*");
      auto& slot = n->wildcard[std::string(method)];
      if (slot.info && !slot.implicit && implicit) return util::Ok();
      slot = {info.get(), payload, implicit};
      infos_.push_back(std::move(info));
      if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) methods_.emplace_back(method);
      return util::Ok();
    }
    if (!s.empty() && s.front() == ':') {
      if (s.size() == 1) return util::Fail(util::Sprintf("route path %q: parameter without a name", path));
      info->param_names.emplace_back(s.substr(1));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      continue;
    }
    auto it = n->statics.find(s);
    if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    n = it->second.get();
  }
  auto& slot = n->here[std::string(method)];
  if (slot.info && !slot.implicit && implicit) return util::Ok();
  slot = {info.get(), payload, implicit};
  infos_.push_back(std::move(info));
  if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) methods_.emplace_back(method);
  return util::Ok();
}

namespace {

struct Search {
  std::string_view method;
  std::span<const std::string_view> segs;
  std::vector<std::string_view> values;  // raw values, in route order
  const void* payload = nullptr;
  const RouteInfo* info = nullptr;
  bool implicit = false;

  template <class N>
  bool Leaf(const std::map<std::string, typename N::Leaf, std::less<>>& m) {
    auto it = m.find(method);
    if (it == m.end()) return false;
    info = it->second.info;
    payload = it->second.payload;
    implicit = it->second.implicit;
    return true;
  }

  template <class N>
  bool Walk(const N* n, size_t i) {
    if (i == segs.size()) return Leaf<N>(n->here);
    std::string_view s = segs[i];
    std::string decoded = PathUnescape(s);
    if (auto it = n->statics.find(decoded); it != n->statics.end())
      if (Walk(it->second.get(), i + 1)) return true;
    if (n->param && !s.empty()) {
      values.push_back(s);
      if (Walk(n->param.get(), i + 1)) return true;
      values.pop_back();
    }
    if (Leaf<N>(n->wildcard)) {
      // The rest of the path from this segment on.
      const char* begin = s.data();
      const char* end = segs.back().data() + segs.back().size();
      values.emplace_back(begin, static_cast<size_t>(end - begin));
      return true;
    }
    return false;
  }
};

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  auto segs = SplitPath(path);
  auto found = [&](const Search& s) {
    m.status = 200;
    m.route = s.info;
    m.payload = s.payload;
    for (size_t i = 0; i < s.values.size() && i < s.info->param_names.size(); ++i)
      m.params.emplace_back(s.info->param_names[i], PathUnescape(s.values[i]));
    return m;
  };
  Search own{method, {segs.data(), segs.size()}, {}, nullptr, nullptr, false};
  const bool has_own = own.Walk(root_.get(), 0);
  if (has_own && !own.implicit) return found(own);
  if (method == "HEAD") {
    // A group's catch-all of unknown HEAD requests is no HEAD route of its
    // own: a GET route the path names answers first, as HEAD of it.
    Search get{"GET", {segs.data(), segs.size()}, {}, nullptr, nullptr, false};
    if (get.Walk(root_.get(), 0) && (!get.implicit || !has_own)) return found(get);
  }
  // The methods whose own routes (not a group's catch-all) take the path.
  std::vector<std::string> allowed;
  for (const auto& other : methods_) {
    if (other == method) continue;
    Search s{other, {segs.data(), segs.size()}, {}, nullptr, nullptr, false};
    if (s.Walk(root_.get(), 0) && !s.implicit) allowed.push_back(other);
  }
  std::sort(allowed.begin(), allowed.end());
  // Under a group its catch-all is the route, which answers through the
  // group's middleware: 405 when other methods take the path, else 404.
  if (has_own) found(own);
  if (!allowed.empty()) {
    m.status = 405;
    m.allowed = std::move(allowed);
  }
  return m;
}

// ---- chains ----

Handler Chain(const std::vector<Middleware>& mw, Handler h) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Middleware Before(std::function<util::Status(Context&)> f) {
  return [f = std::move(f)](Handler next) -> Handler {
    return [f, next = std::move(next)](Context& c) -> util::Status {
      if (auto st = f(c); !st) return st;
      return next(c);
    };
  };
}

Middleware After(std::function<util::Status(Context&, util::Status)> f) {
  return [f = std::move(f)](Handler next) -> Handler {
    return [f, next = std::move(next)](Context& c) -> util::Status { return f(c, next(c)); };
  };
}

// ---- Group ----

Group& Group::Use(Middleware m) {
  mw_.push_back(std::move(m));
  // Claim the prefix so that unknown paths below it pass this middleware
  // and end in 404 rather than reaching a broader route.
  auto nf = [](Context& c) -> util::Status { return NotRouted(c); };
  std::string base = prefix_.empty() ? "/" : prefix_;
  for (auto meth : kAnyMethods) {
    app_->AddRoute(meth, base, nf, mw_, true);
    app_->AddRoute(meth, base.back() == '/' ? base + "*" : base + "/*", nf, mw_, true);
  }
  return *this;
}

Group& Group::Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw) {
  std::vector<Middleware> all = mw_;
  for (auto& m : mw) all.push_back(std::move(m));
  app_->AddRoute(method, prefix_ + std::string(path), std::move(h), std::move(all), false);
  return *this;
}

Group& Group::AddNeverBlocking(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw) {
  std::vector<Middleware> all = mw_;
  for (auto& m : mw) all.push_back(std::move(m));
  app_->AddRoute(method, prefix_ + std::string(path), std::move(h), std::move(all), false, true);
  return *this;
}

Group& Group::Any(std::string_view path, Handler h, std::vector<Middleware> mw) {
  for (auto meth : kAnyMethods) Add(meth, path, h, mw);
  return *this;
}

Group& Group::LimitBody(std::string_view method, std::string_view path, uint64_t bytes) {
  app_->LimitBody(method, prefix_ + std::string(path), bytes);
  return *this;
}

Group& Group::NewGroup(std::string_view prefix, std::vector<Middleware> mw) {
  app_->groups_.push_back(std::unique_ptr<Group>(new Group(app_, prefix_ + std::string(prefix), mw_)));
  Group& g = *app_->groups_.back();
  for (auto& m : mw) g.Use(std::move(m));
  return g;
}

// ---- App ----

namespace {

// The match NeverBlocks found, for the Route that follows it on the same
// thread (a route that never blocks runs where it was asked about), so that
// such a request's route is looked up once. It is taken only for the same
// table, method and path: pre-routing middleware may have changed the path.
// An app's end moves the generation on, so that another app made where it
// was never takes a match of its table.
std::atomic<uint64_t> apps_ended{0};
struct LastMatch {
  const void* table = nullptr;
  uint64_t generation = 0;
  std::string method, path;
  Router::Match match;
};
thread_local LastMatch last_match;

}  // namespace

App::App() : error_handler_(httputil::HTTPErrorHandler) {}
App::~App() { apps_ended.fetch_add(1, std::memory_order_relaxed); }

App& App::Pre(Middleware m) {
  std::lock_guard g(reg_mu_);
  if (frozen_)
    reg_errors_.emplace_back("middleware added after serving started");
  else
    pre_.push_back(std::move(m));
  return *this;
}

App& App::Use(Middleware m) {
  std::lock_guard g(reg_mu_);
  if (frozen_)
    reg_errors_.emplace_back("middleware added after serving started");
  else
    use_.push_back(std::move(m));
  return *this;
}

App& App::Add(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw) {
  AddRoute(method, std::string(path), std::move(h), std::move(mw), false);
  return *this;
}

App& App::AddNeverBlocking(std::string_view method, std::string_view path, Handler h, std::vector<Middleware> mw) {
  AddRoute(method, std::string(path), std::move(h), std::move(mw), false, true);
  return *this;
}

App& App::Any(std::string_view path, Handler h, std::vector<Middleware> mw) {
  for (auto meth : kAnyMethods) Add(meth, path, h, mw);
  return *this;
}

Group& App::NewGroup(std::string_view prefix, std::vector<Middleware> mw) {
  groups_.push_back(std::unique_ptr<Group>(new Group(this, std::string(prefix), {})));
  Group& g = *groups_.back();
  for (auto& m : mw) g.Use(std::move(m));
  return g;
}

App& App::LimitBody(std::string_view method, std::string_view path, uint64_t bytes) {
  std::lock_guard g(reg_mu_);
  if (frozen_)
    reg_errors_.push_back(util::Errorf("body limit of %v %v set after serving started", method, path));
  else
    body_limits_[{std::string(method), std::string(path)}] = bytes;
  return *this;
}

void App::SetErrorHandler(ErrorHandler h) { error_handler_ = std::move(h); }

std::optional<util::Error> App::RegistrationError() const {
  std::lock_guard g(reg_mu_);
  if (reg_errors_.empty()) return std::nullopt;
  return util::Error::Join(reg_errors_);
}

void App::AddRoute(std::string_view method, std::string path, Handler h, std::vector<Middleware> mw, bool implicit,
                   bool never_blocks) {
  {
    std::lock_guard g(reg_mu_);
    if (!frozen_) {
      pending_.push_back({std::string(method), std::move(path), std::move(h), std::move(mw), implicit, never_blocks});
      return;
    }
    reg_errors_.push_back(util::Errorf("route %v %v added after serving started", method, path));
  }
  logctl::Errorf("web: route %v %v added after serving started", method, path);
}

void App::Freeze() {
  std::call_once(frozen_once_, [this] {
    std::vector<util::Error> failed;  // logged once the lock is released
    std::unique_lock g(reg_mu_);
    // Global middleware wraps what the router picked, so it is applied when
    // the route is known; group and route middleware are composed here once.
    for (auto& p : pending_) {
      auto e = std::make_unique<RouteEntry>();
      e->composed = Chain(use_, Chain(p.mw, std::move(p.h)));
      e->never_blocks = p.never_blocks;
      if (auto it = body_limits_.find(std::pair(p.method, p.path)); it != body_limits_.end())
        e->body_limit = it->second;
      if (auto st = router_.Add(p.method, p.path, e.get(), p.implicit); !st) {
        reg_errors_.push_back(st.error());
        failed.push_back(st.error());
        continue;
      }
      entries_.push_back(std::move(e));
    }
    pending_.clear();
    not_routed_ = Chain(use_, NotRouted);
    pre_chain_ = Chain(pre_, [this](Context& c) { return Route(c); });
    frozen_ = true;
    g.unlock();
    for (const auto& e : failed) logctl::Errorf("web: %v", e);
  });
}


util::Status App::Route(Context& c) {
  Router::Match m;
  if (auto& last = last_match; last.table == &router_ && last.generation == apps_ended.load(std::memory_order_relaxed) &&
                                last.method == c.Method() && last.path == c.Path()) {
    m = std::move(last.match);
    last.table = nullptr;
  } else {
    m = router_.Find(c.Method(), c.Path());
  }
  if (m.status == 405) c.Set(std::string(kAllowedKey), std::move(m.allowed));
  if (m.payload) {
    for (auto& [k, v] : m.params) c.SetParam(k, std::move(v));
    c.Set<const RouteInfo*>(std::string(kRouteKey), m.route);
    return static_cast<const RouteEntry*>(m.payload)->composed(c);
  }
  return not_routed_(c);
}

void App::Serve(Context& c) {
  Freeze();
  try {
    auto st = pre_chain_(c);
    if (!st) error_handler_(st.error(), c);
  } catch (const webctx::HTTPError& e) {
    error_handler_(e.ToError(), c);
  } catch (const std::exception& e) {
    logctl::Errorf("web: %v %v: handler failed: %v", c.Method(), util::LogSafeTarget(c.RequestURI()), e.what());
    error_handler_(util::Error(e.what()), c);
  } catch (...) {
    logctl::Errorf("web: %v %v: handler failed with an unknown exception", c.Method(),
                   util::LogSafeTarget(c.RequestURI()));
    error_handler_(util::Error("unknown exception"), c);
  }
}

bool App::NeverBlocks(const Context& c) {
  Freeze();
  auto m = router_.Find(c.Method(), c.Path());
  const bool never = m.status == 200 && static_cast<const RouteEntry*>(m.payload)->never_blocks;
  auto& last = last_match;
  if (never) {
    last.table = &router_;
    last.generation = apps_ended.load(std::memory_order_relaxed);
    last.method = c.Method();
    last.path = c.Path();
    last.match = std::move(m);
  } else {
    last.table = nullptr;
  }
  return never;
}

uint64_t App::BodyLimit(const Context& c) {
  Freeze();
  auto m = router_.Find(c.Method(), c.Path());
  return m.status == 200 ? static_cast<const RouteEntry*>(m.payload)->body_limit : 0;
}

Handler App::AsHandler() {
  return [this](Context& c) -> util::Status {
    Serve(c);
    return util::Ok();
  };
}

}  // namespace tavrin::web
