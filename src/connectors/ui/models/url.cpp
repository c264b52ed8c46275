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

}  // namespace tavrin::connectors::ui::models
