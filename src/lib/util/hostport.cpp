/*
 * Splits an address at its last colon and joins the parts again. A leading '[' selects the
 * bracketed form, where the closing bracket must sit directly before that colon; otherwise the
 * host may hold no colon at all. Stray brackets are looked for last, so the other complaints win.
 */
#include "lib/util/hostport.h"

#include "lib/util/gofmt.h"

namespace tavrin::util {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address %s: %s", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t host_from = 0, port_from = 0;  // where a stray bracket is looked for
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5. In "[::1]::80" the last colon is
    // at 6, so the character after the bracket picks the message.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    // Steps past the opening bracket, which is allowed.
    host_from = 1;
    port_from = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', host_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', port_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace tavrin::util
