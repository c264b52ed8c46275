// Rewriting of URLs that a sensor hands out (links and "Location" headers
// that name the sensor by a loopback or private address, "localhost", its
// internal service name or no host at all) into the URL by which the caller
// reaches the same resource through the server: the base location URL of
// that sensor followed by the sensor's own path and query.
//
// A URLRewrite is made once by its owner and only read afterwards, so one
// value serves all requests without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::webctx {
class Context;
}

namespace tavrin::httpforwarder {

// The host name under which a sensor deployed beside the server names its
// own API (compared without letter case).
inline constexpr std::string_view SensorAPIServiceName = "sensorapi";

// A CIDR block, parsed with inet_pton.
class IPBlock {
 public:
  // "10.0.0.0/8", "fe80::/10".
  static util::Result<IPBlock> Parse(std::string_view cidr);
  // Whether the address text (IPv4 or IPv6, an IPv4-mapped IPv6 address
  // counting as IPv4) lies in the block; false for anything else.
  bool Contains(std::string_view address) const;
  std::string String() const { return text_; }

 private:
  int family_ = 0;  // AF_INET or AF_INET6
  uint8_t addr_[16] = {};
  int bits_ = 0;
  std::string text_;
};

// Whether the text is an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view host);

// The private and loopback blocks, parsed once (a malformed table raises).
const std::vector<IPBlock>& WellKnownPrivateIPBlocks();
const std::vector<IPBlock>& WellKnownLoopbackIPBlocks();

// The parts of a base location URL that a rewrite uses.
struct BaseLocationURL {
  std::string scheme;
  std::string host;  // host field, with the port when there is one
  std::string path;  // may hold placeholders such as ":uid"
  bool empty() const { return scheme.empty() && host.empty() && path.empty(); }
  // Parses an absolute or relative URL.
  static util::Result<BaseLocationURL> Parse(std::string_view url);
  std::string String() const;
};

struct URLRewriteOptions {
  bool rewritePrivate = true;
  bool rewriteLoopback = true;
  bool rewriteLocalhost = true;
  bool rewriteEmpty = true;
  // With a known host name: the result takes the caller's host and the port
  // of the base location URL.
  bool rewritePort = false;
};

// One location's rewrite with all that does not depend on the request
// worked out (the parse, the host tests, the path and the base's port), for
// a location answered again and again: Apply gives what URLRewrite's call
// that prepared it gives for the request.
class PreparedRewrite {
 public:
  PreparedRewrite() = default;  // rewrites the empty location to itself
  std::string Apply(const webctx::Context* c) const;
  // Whether any request's result differs from the location.
  bool rewrites() const { return rewrites_; }

 private:
  friend class URLRewrite;
  enum class Host : uint8_t {
    kBase,                 // the base's host field
    kCallers,              // the request's Host (the base has none)
    kCallersWithBasePort,  // the request's host name with the base's port
  };
  bool rewrites_ = false;
  Host host_ = Host::kBase;
  std::string location_;
  std::string head_;        // "scheme://"
  std::string host_field_;  // kBase
  std::string port_;        // kCallersWithBasePort
  std::string path_;        // for the log
  std::string tail_;        // the path and "?query"
};

class URLRewrite {
 public:
  URLRewrite() = default;  // no base: rewrites nothing
  URLRewrite(BaseLocationURL base, URLRewriteOptions options) : base_(std::move(base)), options_(options) {}

  using Params = std::map<std::string, std::string, std::less<>>;

  // The location, rewritten onto the base when it names the sensor. The
  // context is read only when the result takes the caller's host.
  std::string Rewrite(const webctx::Context* c, std::string_view location, const Params& params) const;
  // Also rewrites locations on `known_host`, and applies rewritePort.
  std::string RewriteFromHostname(const webctx::Context* c, std::string_view location, const Params& params,
                                  std::string_view known_host) const;

  // RewriteFromHostname's work for a fixed location, done once.
  PreparedRewrite PrepareFromHostname(std::string_view location, const Params& params,
                                      std::string_view known_host) const;

  const BaseLocationURL& base() const { return base_; }
  const URLRewriteOptions& options() const { return options_; }

 private:
  PreparedRewrite Prepare(std::string_view location, std::optional<std::string_view> known_host,
                          const Params& params) const;

  BaseLocationURL base_;
  URLRewriteOptions options_;
};

// A rewriter for the base with the four host tests on.
URLRewrite NewURLRewrite(BaseLocationURL base, bool rewrite_port);

}  // namespace tavrin::httpforwarder
