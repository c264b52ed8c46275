// On whose behalf a call to a sensor's own REST API is made. Web requests
// carry their own context; work the server starts itself runs under a context
// from NewUserContext (user "SYSTEM" and the like); queue events carry a
// SimpleRemoteUserContext.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::apidclient {

// Each operation gives empty text when the value is not known.
class RemoteUserContext {
 public:
  virtual ~RemoteUserContext() = default;
  // The forwarding chain that reached the server (a web request's inbound
  // "X-Forwarded-For").
  virtual std::string AddressForwardingChain() const = 0;
  // The authenticator that admitted the user.
  virtual std::string Authenticator() const = 0;
  // The caller's address as the server saw it: host and port, or a "unix:"
  // address for a local socket.
  virtual std::string RemoteAddress() const = 0;
  // The request id carried to the sensor.
  virtual std::string RequestID() const = 0;
  virtual std::string Username() const = 0;
};

// The user name of work the server does on its own account.
inline constexpr std::string_view SystemUser = "SYSTEM";

// A context for the user with a fresh request id of 32 letters and digits;
// no authenticator, remote address or forwarding chain.
std::shared_ptr<const RemoteUserContext> NewUserContext(std::string username);

// A context as plain values, to travel inside queue events. Its JSON form is
// an object with the keys "AddressForwardingChainField", "AuthenticatorField",
// "RemoteAddressField", "RequestIDField" and "UsernameField".
class SimpleRemoteUserContext : public RemoteUserContext {
 public:
  SimpleRemoteUserContext() = default;
  SimpleRemoteUserContext(std::string chain, std::string authenticator, std::string remote_address,
                          std::string request_id, std::string username)
      : AddressForwardingChainField(std::move(chain)),
        AuthenticatorField(std::move(authenticator)),
        RemoteAddressField(std::move(remote_address)),
        RequestIDField(std::move(request_id)),
        UsernameField(std::move(username)) {}
  // A copy of any context's values.
  static SimpleRemoteUserContext From(const RemoteUserContext& ctx);

  std::string AddressForwardingChain() const override { return AddressForwardingChainField; }
  std::string Authenticator() const override { return AuthenticatorField; }
  std::string RemoteAddress() const override { return RemoteAddressField; }
  std::string RequestID() const override { return RequestIDField; }
  std::string Username() const override { return UsernameField; }

  // The JSON object (compact, keys in the order above, one final line feed).
  std::string ToJSON() const;
  // Reads the JSON object; absent keys and null values stay empty, unknown
  // keys are ignored, a value that is not text is an error.
  static util::Result<SimpleRemoteUserContext> FromJSON(std::string_view json);

  // The JSON form, for records that carry a context.
  template <class U = SimpleRemoteUserContext>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("AddressForwardingChainField", &U::AddressForwardingChainField),
                          Field("AuthenticatorField", &U::AuthenticatorField),
                          Field("RemoteAddressField", &U::RemoteAddressField),
                          Field("RequestIDField", &U::RequestIDField), Field("UsernameField", &U::UsernameField));
  }

  bool operator==(const SimpleRemoteUserContext& o) const {
    return AddressForwardingChainField == o.AddressForwardingChainField && AuthenticatorField == o.AuthenticatorField &&
           RemoteAddressField == o.RemoteAddressField && RequestIDField == o.RequestIDField &&
           UsernameField == o.UsernameField;
  }

  std::string AddressForwardingChainField;
  std::string AuthenticatorField;
  std::string RemoteAddressField;
  std::string RequestIDField;
  std::string UsernameField;
};
VXJSON_OUT_OF_LINE_CODEC(SimpleRemoteUserContext);

}  // namespace tavrin::apidclient
