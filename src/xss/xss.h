// The security and caching headers of every response of the main web
// server: the ten configurable sets of the "http-headers" block, their
// built-in defaults, the set computed once for the run mode, and the
// middleware that adds it to each response.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/vxjson/fieldcodecs.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"

namespace tavrin::xss {

// A header name as written in the configuration (distinct spellings are
// distinct entries) to its values in order.
using HTTPHeaders = std::map<std::string, std::vector<std::string>>;

// Creates the entry with the one value when the map has no entry of that
// exact name; otherwise does nothing.
void AddIfNotExist(HTTPHeaders& h, const std::string& name, std::string value);
// Appends the value to the name's list, creating it.
void Add(HTTPHeaders& h, const std::string& name, std::string value);

// The "http-headers" block.
struct HardeningHeaders {
  HTTPHeaders AllRunConfigHeaders, AllAddRunConfigHeaders, DevRunConfigHeaders, DevAddRunConfigHeaders,
      ProdRunConfigHeaders, ProdAddRunConfigHeaders, HTTPRunConfigHeaders, HTTPAddRunConfigHeaders,
      HTTPSRunConfigHeaders, HTTPSAddRunConfigHeaders;
  // What every response carries; computed by PopulateHeaders, never read
  // from the file.
  HTTPHeaders headersToAdd;

  // Adds the built-in defaults to the sets that lack them (all four sets
  // whatever the mode), then computes headersToAdd: "all", "all-additional",
  // the "dev" or "prod" pair, the "https" or "http" pair, each entry
  // replacing an earlier one of the same name.
  void PopulateHeaders(bool https, bool dev);

  // Adds headersToAdd to every response before the handler runs (names
  // canonical, so spellings that differ in letter case become values of one
  // header); in development mode first echoes the request's "Origin" and
  // "Access-Control-Request-Headers" as the allowed origin and headers.
  webctx::Middleware AddResponseHeaders(bool dev) const;

  template <class R = HardeningHeaders>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(
        Field("all", &R::AllRunConfigHeaders), Field("all-additional", &R::AllAddRunConfigHeaders),
        Field("dev", &R::DevRunConfigHeaders), Field("dev-additional", &R::DevAddRunConfigHeaders),
        Field("prod", &R::ProdRunConfigHeaders), Field("prod-additional", &R::ProdAddRunConfigHeaders),
        Field("http", &R::HTTPRunConfigHeaders), Field("http-additional", &R::HTTPAddRunConfigHeaders),
        Field("https", &R::HTTPSRunConfigHeaders), Field("https-additional", &R::HTTPSAddRunConfigHeaders));
  }
};

// The "X-Frame-Options" that agrees with the "frame-ancestors" of these
// Content-Security-Policy values (all of them are enforced together):
// "DENY" when one forbids every ancestor, "SAMEORIGIN" when one allows the
// page's own origin only or none names frame-ancestors, nothing when they
// name other origins (which the older header cannot say).
std::optional<std::string> FrameOptionsFor(const std::vector<std::string>& policies);

// The production "Content-Security-Policy".
inline constexpr std::string_view kProdContentSecurityPolicy =
    "default-src 'self'; font-src 'self' data:; img-src 'self' data:; style-src 'self' 'unsafe-inline' data:; "
    "script-src 'self'; object-src 'none'; frame-ancestors 'none'";

}  // namespace tavrin::xss
