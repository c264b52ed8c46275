// The change lock of common-criteria mode (server setting
// "mode.common_criteria.enable"): the configuration changes of one user go
// through at a time. Routes that change sensor configuration are wrapped in
// Serialized; the configuration manager counts its apply and polling work in
// with Take. Outside the mode both admit everything and count nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/identity.h"
#include "lib/webctx/webctx.h"

namespace tavrin::security::commoncriteria {

// Who makes a change: the request context's identity implements it.
using Author = webctx::Identity;

// A change author as the lock keeps it. Two authors are the same user when
// user name and authenticator are equal; the addresses do not count.
struct user : Author {
  std::string UsernameField;
  std::string AuthenticatorField;
  std::string RemoteAddressField;
  std::string AddressChainField;

  std::string AddressForwardingChain() const override { return AddressChainField; }
  std::string Authenticator() const override { return AuthenticatorField; }
  std::string RemoteAddress() const override { return RemoteAddressField; }
  std::string Username() const override { return UsernameField; }

  bool SameUser(const user& other) const {
    return this == &other || (UsernameField == other.UsernameField && AuthenticatorField == other.AuthenticatorField);
  }

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("username", &user::UsernameField), Field("authenticator", &user::AuthenticatorField),
                          Field("remote-address", &user::RemoteAddressField),
                          Field("x-forwarded-for", &user::AddressChainField));
  }
};

// The refusal of a change while another user's is in progress: 409.
inline constexpr std::string_view kConcurrentChangeMessage =
    "A concurrent change, made by a different user, is being applied. Please wait or turn off common criteria mode";
const util::Error& ErrCommonCritera();

// One hold counted by Take; Clear releases it (a second Clear does nothing).
class LockHolder {
 public:
  virtual ~LockHolder() = default;
  virtual void Clear() = 0;
};

// Wraps a handler: in the mode, admits the request when no other user's
// change is in progress (the request's user becomes or stays the current
// one) and releases its hold on every way out of the handler; refuses with
// 409 otherwise.
webctx::Handler Serialized(webctx::Handler next);
// The same as route middleware.
inline webctx::Middleware SerializedMiddleware() {
  return [](webctx::Handler next) { return Serialized(std::move(next)); };
}

// In the mode, counts one hold (without looking at or setting the current
// user) until the holder is cleared; otherwise a holder that holds nothing.
std::unique_ptr<LockHolder> Take();

// The lock's state, for tests and diagnostics.
struct State {
  int64_t held_count = 0;
  std::optional<user> current;
};
State CurrentState();

}  // namespace tavrin::security::commoncriteria
