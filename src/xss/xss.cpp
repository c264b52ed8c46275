#include "xss/xss.h"

#include <memory>

#include "lib/util/text.h"

namespace tavrin::xss {

void AddIfNotExist(HTTPHeaders& h, const std::string& name, std::string value) {
  if (h.contains(name)) return;
  h[name].push_back(std::move(value));
}

void Add(HTTPHeaders& h, const std::string& name, std::string value) { h[name].push_back(std::move(value)); }

void HardeningHeaders::PopulateHeaders(bool https, bool dev) {
  auto& all = AllRunConfigHeaders;
  AddIfNotExist(all, "Cache-Control", "no-cache, no-store, max-age=0");
  AddIfNotExist(all, "Expires", "0");
  AddIfNotExist(all, "X-Tavrin-API-Compatibility", "max=1;min=1");
  AddIfNotExist(all, "X-XSS-Protection", "1; mode=block");

  auto& d = DevRunConfigHeaders;
  AddIfNotExist(d, "X-Development-Mode", "1");
  AddIfNotExist(d, "Access-Control-Allow-Credentials", "true");
  AddIfNotExist(d, "Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  if (!d.contains("Vary")) {
    Add(d, "Vary", "Origin");
    Add(d, "Vary", "Access-Control-Request-Method");
    Add(d, "Vary", "Access-Control-Request-Headers");
  }

  auto& p = ProdRunConfigHeaders;
  AddIfNotExist(p, "Content-Security-Policy", std::string(kProdContentSecurityPolicy));
  AddIfNotExist(p, "X-Frame-Options", "sameorigin");
  AddIfNotExist(p, "X-Content-Type-Options", "nosniff");

  AddIfNotExist(HTTPSRunConfigHeaders, "Strict-Transport-Security", "max-age=16070400; includeSubDomains");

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
        h.Add("Access-Control-Allow-Origin", c.RequestHeader("Origin"));
      }
      for (const auto& [name, value] : *lines) h.Add(name, value);
      return next(c);
    };
  };
}

}  // namespace tavrin::xss
