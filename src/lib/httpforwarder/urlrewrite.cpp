/*
 * Moves a location that names the sensor onto the base URL. Prepare does the work that needs no
 * request: it parses the location, tests its host and builds the path, query and port. Apply then
 * adds the host, taken from the request where the base does not settle it, and joins the parts.
 * Rewrite and RewriteFromHostname run both steps at once, while PrepareFromHostname hands out the
 * first for repeated use. A location that fails to parse or passes no host test comes back
 * unchanged.
 */
#include "lib/httpforwarder/urlrewrite.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/hostport.h"
#include "lib/util/text.h"
#include "lib/webctx/webctx.h"

namespace tavrin::httpforwarder {

namespace {

// Reads an address as 16 bytes; IPv4 and IPv4-mapped IPv6 addresses give
// AF_INET with the address in the first 4 bytes.
int ParseAddress(std::string_view text, uint8_t out[16]) {
  // inet_pton needs a terminated string, which a string_view does not promise. The bound leaves
  // room in `buf` for the NUL. A result of 0 means no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return 0;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::memset(out, 0, 16);
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    std::memcpy(out, &v4, 4);
    return AF_INET;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) == 0) {
      std::memcpy(out, v6.s6_addr + 12, 4);
      return AF_INET;
    }
    std::memcpy(out, v6.s6_addr, 16);
    return AF_INET6;
  }
  return 0;
}

// A bad entry throws instead of being skipped, so a table is never short of a block without
// notice.
std::vector<IPBlock> ParseBlocks(std::initializer_list<std::string_view> table) {
  std::vector<IPBlock> out;
  for (std::string_view cidr : table) {
    auto b = IPBlock::Parse(cidr);
    if (!b) {
      logctl::Errorf("Failed to parse CIDR block %v: %v", cidr, b.error());
      throw std::runtime_error(util::Sprintf("Failed to parse CIDR block %v: %v", cidr, b.error()));
    }
    out.push_back(*b);
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a URL's host field: the text after the last colon is the
// port when it is all digits; brackets around an IPv6 host are removed.
std::string HostOfField(std::string_view field) {
  // For "[::1]:80" the last colon precedes "80", which is cut, and the brackets go next, leaving
  // "::1". For "[::1]" the text after the last colon is "1]", not all digits, so nothing is cut
  // before the brackets go.
  size_t colon = field.rfind(':');
  if (colon != std::string_view::npos && all_digits(field.substr(colon + 1))) field = field.substr(0, colon);
  if (field.size() >= 2 && field.front() == '[' && field.back() == ']') field = field.substr(1, field.size() - 2);
  return std::string(field);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would never end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a value that contains its own placeholder is
  // not expanded again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

util::Result<IPBlock> IPBlock::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::unexpected(util::Errorf("invalid CIDR address: %v", cidr));
  std::string_view addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  IPBlock b;
  b.family_ = ParseAddress(addr, b.addr_);
  // A mapped address in a block text would change the family: not allowed.
  if (b.family_ == AF_INET && addr.find(':') != std::string_view::npos) b.family_ = 0;
  int max = b.family_ == AF_INET ? 32 : 128;
  // The digit test refuses "-1" and an empty length, and the three-character limit keeps std::stoi
  // below from overflowing.
  if (!b.family_ || !all_digits(bits) || bits.size() > 3)
    return std::unexpected(util::Errorf("invalid CIDR address: %v", cidr));
  b.bits_ = std::stoi(std::string(bits));
  if (b.bits_ > max) return std::unexpected(util::Errorf("invalid CIDR address: %v", cidr));
  // Keep the network part only, as the block's base address.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(b.bits_ - i * 8, 0, 8);
    b.addr_[i] &= static_cast<uint8_t>(0xff << (8 - keep));
  }
  b.text_ = std::string(cidr);
  return b;
}

bool IPBlock::Contains(std::string_view address) const {
  uint8_t a[16];
  if (ParseAddress(address, a) != family_ || !family_) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  if (std::memcmp(a, addr_, full) != 0) return false;
  // Needed before the partial byte is read: with /128 `full` is 16, one past the end of both
  // arrays.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  // Only `a` is masked here because Parse has already cleared the host bits of `addr_`.
  return (a[full] & mask) == addr_[full];
}

// Expects a bare host as HostOfField returns it; "[::1]" with its brackets is not an address here.
bool IsIPAddress(std::string_view host) {
  uint8_t a[16];
  return ParseAddress(host, a) != 0;
}

const std::vector<IPBlock>& WellKnownPrivateIPBlocks() {
  static const std::vector<IPBlock> blocks =
      ParseBlocks({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fe80::/10", "fc00::/7", "169.254.0.0/16"});
  return blocks;
}

const std::vector<IPBlock>& WellKnownLoopbackIPBlocks() {
  static const std::vector<IPBlock> blocks = ParseBlocks({"127.0.0.0/8", "::1/128"});
  return blocks;
}

// User information, query and fragment are not kept. The path stays in its encoded form.
util::Result<BaseLocationURL> BaseLocationURL::Parse(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return std::unexpected(util::Errorf("parse %q: %v", url, u.error().message()));
  BaseLocationURL b;
  b.scheme = std::string(u->scheme());
  b.host = std::string(u->encoded_host_and_port());
  b.path = std::string(u->encoded_path());
  return b;
}

std::string BaseLocationURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty() || !scheme.empty()) out += "//" + host;
  return out + path;
}

URLRewrite NewURLRewrite(BaseLocationURL base, bool rewrite_port) {
  URLRewriteOptions o;
  o.rewritePort = rewrite_port;
  return URLRewrite(std::move(base), o);
}

// Passes no known host, so the rewritePort option has no effect on this call.
std::string URLRewrite::Rewrite(const webctx::Context* c, std::string_view location, const Params& params) const {
  PreparedRewrite p = Prepare(location, std::nullopt, params);
  return p.rewrites_ ? p.Apply(c) : std::move(p.location_);
}

std::string URLRewrite::RewriteFromHostname(const webctx::Context* c, std::string_view location, const Params& params,
                                            std::string_view known_host) const {
  PreparedRewrite p = Prepare(location, known_host, params);
  return p.rewrites_ ? p.Apply(c) : std::move(p.location_);
}

// The parameters are worked into the path here, and the result keeps its own strings, so none of
// the arguments has to outlive the call.
PreparedRewrite URLRewrite::PrepareFromHostname(std::string_view location, const Params& params,
                                                std::string_view known_host) const {
  return Prepare(location, known_host, params);
}

namespace {

// The known host is tested before the address blocks, so a sensor known by a public address is
// rewritten too. For other IP hosts the block tests are final.
bool shouldRewriteURL(const URLRewriteOptions& o, std::string_view host_field,
                      std::optional<std::string_view> known_host) {
  std::string host = HostOfField(host_field);
  if (o.rewriteEmpty && host.empty()) {
    logctl::Debugf("Rewriting url because of empty hostname");
    return true;
  }
  if (known_host && util::ToLower(*known_host) == util::ToLower(host)) {
    logctl::Debugf("Rewriting url because of matching known hostname: %v", *known_host);
    return true;
  }
  if (IsIPAddress(host)) {
    if (o.rewriteLoopback) {
      for (const auto& b : WellKnownLoopbackIPBlocks())
        if (b.Contains(host)) {
          logctl::Debugf("Rewriting url because of loopback ip address");
          return true;
        }
    }
    if (o.rewritePrivate) {
      for (const auto& b : WellKnownPrivateIPBlocks())
        if (b.Contains(host)) {
          logctl::Debugf("Rewriting url because of loopback private address");
          return true;
        }
    }
    return false;
  }
  std::string lower = util::ToLower(host);
  // `lower` is compared with SensorAPIServiceName as it stands, so that constant has to stay in
  // lower case.
  if (o.rewriteLocalhost && (lower == "localhost" || lower == SensorAPIServiceName)) {
    logctl::Debugf("Rewriting url because of %v", lower);
    return true;
  }
  return false;
}

}  // namespace

PreparedRewrite URLRewrite::Prepare(std::string_view location, std::optional<std::string_view> known_host,
                                    const Params& params) const {
  PreparedRewrite out;
  // Set before the checks, so each early return below yields the location unchanged.
  out.location_ = std::string(location);
  if (base_.empty() || location.empty()) return out;
  auto u = boost::urls::parse_uri_reference(location);
  if (!u) {
    logctl::Warnf("invalid url location (%v) returned from sensor: %v", location, u.error().message());
    return out;
  }
  if (!shouldRewriteURL(options_, u->encoded_host_and_port(), known_host)) {
    logctl::Debugf("Rewrite not needed for url %v in server response", location);
    return out;
  }
  out.rewrites_ = true;
  std::string path = base_.path;
  // Placeholders are replaced before the sensor's path is appended, so a ":uid" within the
  // sensor's own path is left alone.
  for (const auto& [k, v] : params) ReplaceAll(path, k, v);
  // path() decodes escapes, so "/a%20b" is appended as "/a b", whereas the query below keeps its
  // encoding.
  path += std::string(u->path());
  out.path_ = path;
  out.head_ = base_.scheme + "://";
  out.tail_ = std::move(path);
  if (u->has_query() && !u->encoded_query().empty()) out.tail_ += "?" + std::string(u->encoded_query());

  // This case comes first and uses only the port of the base's host field; the host name is the
  // caller's even when the base has one.
  if (known_host && options_.rewritePort) {
    out.host_ = PreparedRewrite::Host::kCallersWithBasePort;
    // This text stays in the result when the base's host field has no port that can be split off.
    out.port_ = "<port>";
    if (auto hp = util::SplitHostPort(base_.host))
      out.port_ = hp->second;
    else
      logctl::Errorf("unable to parse writer url (%s): %v", base_.String(), hp.error());
  } else if (base_.host.empty()) {
    out.host_ = PreparedRewrite::Host::kCallers;
  } else {
    out.host_field_ = base_.host;
  }
  return out;
}

// Changes no member, so one prepared value can serve many requests.
std::string PreparedRewrite::Apply(const webctx::Context* c) const {
  if (!rewrites_) return location_;
  std::string host_field = host_field_;
  if (host_ == Host::kCallersWithBasePort) {
    // Stays in the result when the inbound host cannot be split for a reason other than a missing
    // port, as with "a:b:c".
    std::string host = "<tavrin-host>";
    std::string_view inbound = c ? c->Host() : std::string_view();
    if (auto hp = util::SplitHostPort(inbound)) {
      // The inbound port is dropped; `port_` from the base takes its place in the join below.
      host = hp->first;
    } else if (hp.error().Message().ends_with("missing port in address")) {
      host = std::string(inbound);
    } else {
      logctl::Errorf("unable to parse dest url (%s): %v", inbound, hp.error());
    }
    // The split removed the brackets of an IPv6 host and the join puts them back: "2001:db8::2"
    // and "8443" give "[2001:db8::2]:8443".
    host_field = util::JoinHostPort(host, port_);
  } else if (host_ == Host::kCallers && c) {
    // The caller's host is taken whole, with its port. Without a context the host stays empty.
    host_field = std::string(c->Host());
  }
  std::string result;
  result.reserve(head_.size() + host_field.size() + tail_.size());
  result += head_;
  result += host_field;
  result += tail_;
  logctl::Debugf("Rewriting url %v to %v in sensor response. Path=%v", location_, result, path_);
  return result;
}

}  // namespace tavrin::httpforwarder
