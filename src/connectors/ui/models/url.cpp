#include "connectors/ui/models/url.h"

#include <cctype>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::connectors::ui::models {

namespace {

bool ValidHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || u >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
  }
}

util::Status ParseAuthority(std::string_view authority, ParsedURL& u) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    u.has_user = true;
    std::string_view user = info, pass;
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
      u.has_password = true;
    }
    auto du = util::PercentDecode(user);
    if (!du) return util::Fail(du.error());
    auto dp = util::PercentDecode(pass);
    if (!dp) return util::Fail(dp.error());
    u.username = *du;
    u.password = *dp;
  }
  u.host = std::string(host);
  std::string_view name = host, port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return util::Fail("missing ']' in host");
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return util::Fail(util::Sprintf("invalid port %q after host", std::string(rest)));
      port = rest.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return util::Fail(util::Sprintf("invalid port %q after host", ":" + std::string(port)));
  for (char c : name)
    if (!ValidHostChar(c)) return util::Fail(util::Sprintf("invalid character %q in host name", std::string(1, c)));
  auto decoded = util::PercentDecode(name);
  if (!decoded) return util::Fail(decoded.error());
  u.hostname = *decoded;
  u.port = std::string(port);
  return util::Ok();
}

}  // namespace

util::Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return util::Fail("net/url: invalid control character in URL");
  ParsedURL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = util::PercentDecode(rest.substr(hash + 1));
    if (!frag) return util::Fail(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return util::Fail("missing protocol scheme");
      u.scheme = util::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto st = ParseAuthority(authority, u); !st) return util::Fail(st.error());
  } else if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return util::Fail("first path segment in URL cannot contain colon");
  }
  auto path = util::PercentDecode(rest);
  if (!path) return util::Fail(path.error());
  u.raw_path = std::string(rest);
  u.path = *path;
  return u;
}

std::string ParsedURL::Origin() const {
  std::string p = port;
  if (p.empty()) p = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + util::ToLower(hostname) + ":" + p;
}

std::string ParsedURL::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || has_user || scheme == "http" || scheme == "https") {
      out += "//";
      if (has_user) {
        out += username;
        if (has_password) out += redact ? ":xxxxx" : ":" + password;
        out += "@";
      }
      out += host;
    }
    out += raw_path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

util::Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  auto b = ParseURL(base);
  if (!b) return util::Fail(b.error());
  auto r = ParseURL(ref);
  if (!r) return util::Fail(r.error());
  if (!r->scheme.empty()) return std::string(ref);
  std::string prefix = b->scheme + "://";
  if (b->has_user) prefix += b->username + (b->has_password ? ":" + b->password : "") + "@";
  if (ref.starts_with("//")) return b->scheme + ":" + std::string(ref);
  prefix += b->host;
  if (ref.starts_with("/")) return prefix + std::string(ref);
  if (ref.starts_with("?")) return prefix + b->raw_path + std::string(ref);
  std::string dir = b->raw_path.substr(0, b->raw_path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  // Drop "./" and resolve "../" segments.
  std::string joined = dir + std::string(ref);
  std::vector<std::string> segs;
  size_t start = 1;
  std::string query;
  if (auto q = joined.find('?'); q != std::string::npos) {
    query = joined.substr(q);
    joined = joined.substr(0, q);
  }
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segs) path += "/" + s;
  if (path.empty()) path = "/";
  return prefix + path + query;
}

}  // namespace tavrin::connectors::ui::models
