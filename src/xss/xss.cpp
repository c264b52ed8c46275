/*
 * Works out the browser-hardening headers and adds them to replies. PopulateHeaders must run
 * first: it fills the header sets with defaults where the configuration gives nothing, derives
 * X-Frame-Options from the content policy and merges the sets that fit the mode into headersToAdd.
 * AddResponseHeaders turns that result into a middleware with its own copy, so a later
 * PopulateHeaders does not reach handlers already built.
 */
#include "xss/xss.h"

#include <memory>

#include "lib/util/text.h"

namespace tavrin::xss {

// A name that is present blocks the default even when its list is empty, and an empty list yields
// no header line.
void AddIfNotExist(HTTPHeaders& h, const std::string& name, std::string value) {
  if (h.contains(name)) return;
  h[name].push_back(std::move(value));
}

void Add(HTTPHeaders& h, const std::string& name, std::string value) { h[name].push_back(std::move(value)); }

// X-Frame-Options cannot list origins, so a source list such as "'self' a.test" gives no value and
// leaves framing to the content policy. Over several policies, 'none' or an empty list wins at
// once, then a lone 'self'; with no frame-ancestors at all the answer is SAMEORIGIN.
std::optional<std::string> FrameOptionsFor(const std::vector<std::string>& policies) {
  bool named = false, self_only = false;
  for (std::string_view policy : policies) {
    while (!policy.empty()) {
      const size_t semi = std::min(policy.find(';'), policy.size());
      std::string_view directive = util::TrimSpace(policy.substr(0, semi));
      // Capped at the length: after a last directive without ';', semi already equals the size and
      // one more would run past the end.
      policy.remove_prefix(std::min(semi + 1, policy.size()));
      const size_t blank = std::min(directive.find_first_of(" \t"), directive.size());
      if (!util::EqualFold(directive.substr(0, blank), "frame-ancestors")) continue;
      std::vector<std::string> sources;
      for (std::string_view rest = directive.substr(blank); !(rest = util::TrimSpace(rest)).empty();) {
        const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        sources.push_back(util::ToLower(rest.substr(0, end)));
        rest.remove_prefix(end);
      }
      if (sources.empty() || (sources.size() == 1 && sources[0] == "'none'")) return "DENY";
      named = true;
      self_only = self_only || (sources.size() == 1 && sources[0] == "'self'");
      break;  // a policy's first frame-ancestors is the one that counts
    }
  }
  if (!named || self_only) return "SAMEORIGIN";
  return std::nullopt;
}

void HardeningHeaders::PopulateHeaders(bool https, bool dev) {
  auto& all = AllRunConfigHeaders;
  AddIfNotExist(all, "Cache-Control", "no-cache, no-store, max-age=0");
  AddIfNotExist(all, "Expires", "0");
  AddIfNotExist(all, "X-Tavrin-API-Compatibility", "max=1;min=1");
  // The browsers' XSS filters are gone or were themselves a way to leak
  // what a page holds: "0" switches off any that is left.
  AddIfNotExist(all, "X-XSS-Protection", "0");
  AddIfNotExist(all, "Referrer-Policy", "no-referrer");

  auto& d = DevRunConfigHeaders;
  AddIfNotExist(d, "X-Development-Mode", "1");
  AddIfNotExist(d, "Access-Control-Allow-Credentials", "true");
  AddIfNotExist(d, "Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  // Checked once for all three values: after the first, AddIfNotExist would refuse the others.
  if (!d.contains("Vary")) {
    Add(d, "Vary", "Origin");
    Add(d, "Vary", "Access-Control-Request-Method");
    Add(d, "Vary", "Access-Control-Request-Headers");
  }

  auto& p = ProdRunConfigHeaders;
  AddIfNotExist(p, "Content-Security-Policy", std::string(kProdContentSecurityPolicy));
  if (!p.contains("X-Frame-Options")) {
    // The policy the production pair sends: "prod-additional"'s replaces
    // the set's own.
    auto csp = ProdAddRunConfigHeaders.find("Content-Security-Policy");
    if (auto v = FrameOptionsFor(csp != ProdAddRunConfigHeaders.end() ? csp->second : p["Content-Security-Policy"]))
      p["X-Frame-Options"].push_back(std::move(*v));
  }
  AddIfNotExist(p, "X-Content-Type-Options", "nosniff");

  AddIfNotExist(HTTPSRunConfigHeaders, "Strict-Transport-Security", "max-age=16070400; includeSubDomains");

  // Each copy replaces the whole value list of a name, so the later set wins: a Cache-Control in
  // the production-additional set drops the general "no-cache, no-store, max-age=0" entirely.
  headersToAdd.clear();
  auto copy = [this](const HTTPHeaders& from) {
    for (const auto& [name, values] : from) headersToAdd[name] = values;
  };
  copy(AllRunConfigHeaders);
  copy(AllAddRunConfigHeaders);
  copy(dev ? DevRunConfigHeaders : ProdRunConfigHeaders);
  copy(dev ? DevAddRunConfigHeaders : ProdAddRunConfigHeaders);
  copy(https ? HTTPSRunConfigHeaders : HTTPRunConfigHeaders);
  copy(https ? HTTPSAddRunConfigHeaders : HTTPAddRunConfigHeaders);
}

webctx::Middleware HardeningHeaders::AddResponseHeaders(bool dev) const {
  // Canonical names once, not per request.
  auto lines = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (const auto& [name, values] : headersToAdd)
    for (const auto& v : values) lines->emplace_back(util::CanonicalHeaderKey(name), v);
  return [lines, dev](webctx::Handler next) -> webctx::Handler {
    return [lines, dev, next = std::move(next)](webctx::Context& c) -> util::Status {
      auto& h = c.ResponseHeaders();
      if (dev) {
        h.Add("Access-Control-Allow-Headers", c.RequestHeader("Access-Control-Request-Headers"));
        // Browsers accept no "*" as the origin when credentials are allowed, so the request's own
        // Origin is sent back.
        h.Add("Access-Control-Allow-Origin", c.RequestHeader("Origin"));
      }
      for (const auto& [name, value] : *lines) h.Add(name, value);
      return next(c);
    };
  };
}

}  // namespace tavrin::xss
