// Who is asking: what the session middleware learns about the request's user
// and hands to the middleware after it (audit, change lock). It is kept on
// the request context under kIdentityKey; without a session middleware the
// context's own view applies (no user, the peer's address).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/webctx/webctx.h"

namespace tavrin::webctx {

class Identity {
 public:
  virtual ~Identity() = default;
  // The value of the header "X-Forwarded-For".
  virtual std::string AddressForwardingChain() const = 0;
  // The session's authenticator name ("local", "ldap", ...).
  virtual std::string Authenticator() const = 0;
  // The connection's "host:port".
  virtual std::string RemoteAddress() const = 0;
  // The session's user name, "" without a session.
  virtual std::string Username() const = 0;
};

inline constexpr std::string_view kIdentityKey = "webctx.identity";

inline void SetIdentity(Context& c, std::shared_ptr<const Identity> identity) {
  c.Set(std::string(kIdentityKey), std::move(identity));
}

// The identity a session middleware stored, or nullptr.
inline const Identity* StoredIdentity(const Context& c) {
  const auto* p = c.Get<std::shared_ptr<const Identity>>(kIdentityKey);
  return p ? p->get() : nullptr;
}

// The four values, from the stored identity or, without one, from the
// request itself (no user, no authenticator).
struct IdentityValues {
  std::string AddressForwardingChain, Authenticator, RemoteAddress, Username;
};
inline IdentityValues IdentityOf(const Context& c) {
  if (const Identity* id = StoredIdentity(c))
    return {id->AddressForwardingChain(), id->Authenticator(), id->RemoteAddress(), id->Username()};
  return {c.RequestHeader("X-Forwarded-For"), "", std::string(c.RemoteAddr()), ""};
}

}  // namespace tavrin::webctx
