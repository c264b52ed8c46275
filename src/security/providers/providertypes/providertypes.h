// Authentication providers: their kinds, their identifiers, the default
// provider records, and the process-wide registry of known providers that
// the user store checks identifiers against and login walks in order.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/sql/value.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::security::providers::providertypes {

// The kind of a provider: "local", "ldap", "radius", "tacacs-plus", "SAML"
// or "plugin".
class AuthImplementationType {
 public:
  AuthImplementationType() = default;
  AuthImplementationType(std::string v) : value_(std::move(v)) {}  // NOLINT: a text value
  AuthImplementationType(const char* v) : value_(v) {}             // NOLINT

  const std::string& String() const { return value_; }
  // A default provider's identifier is its kind's text.
  class AuthProviderID DefaultProviderID() const;
  const std::string& DefaultDisplayName() const { return value_; }
  // The sentence the user list shows for users of this kind; "" for a text
  // that is no kind.
  std::string DefaultDescription() const;

  sql::Value Value() const { return sql::Value(value_); }
  // NULL gives ""; text and bytes their text; anything else its printed form.
  util::Status Scan(const sql::Value& v);

  bool operator==(const AuthImplementationType&) const = default;
  util::FmtArg ToFmtArg() const { return util::FmtArg::String(value_); }

 private:
  std::string value_;
};

inline const AuthImplementationType AuthTypeLocal{"local"}, AuthTypeLDAP{"ldap"}, AuthTypeRadius{"radius"},
    AuthTypeTacacsPlus{"tacacs-plus"}, AuthTypeSAML{"SAML"}, AuthTypePlugin{"plugin"};

// The identifier of one provider.
class AuthProviderID {
 public:
  AuthProviderID() = default;
  AuthProviderID(std::string v) : value_(std::move(v)) {}  // NOLINT: a text value
  AuthProviderID(const char* v) : value_(v) {}             // NOLINT

  const std::string& String() const { return value_; }
  // Whether the registry knows it (compared exactly).
  bool IsValid() const;
  // The registered provider's kind, "" when it is not registered.
  AuthImplementationType Type() const;

  sql::Value Value() const { return sql::Value(value_); }
  util::Status Scan(const sql::Value& v);

  bool operator==(const AuthProviderID&) const = default;
  auto operator<=>(const AuthProviderID&) const = default;
  util::FmtArg ToFmtArg() const { return util::FmtArg::String(value_); }

 private:
  std::string value_;
};

inline AuthProviderID AuthImplementationType::DefaultProviderID() const { return AuthProviderID(value_); }

// JSON forms of both: the plain text.
void EncodeJSON(vxjson::Writer& w, const AuthImplementationType& v);
void DecodeJSON(const vxjson::JSONValue& j, AuthImplementationType& v, vxjson::DecodeContext& c);
void EncodeJSON(vxjson::Writer& w, const AuthProviderID& v);
void DecodeJSON(const vxjson::JSONValue& j, AuthProviderID& v, vxjson::DecodeContext& c);

// One provider as stored and shown.
struct AuthProvider {
  AuthProviderID ID;
  std::string DisplayName;
  std::string Description;
  AuthImplementationType Type;
  bool Enable = false;
  vxjson::JSONObject Settings;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &AuthProvider::ID), Field("name", &AuthProvider::DisplayName),
                          Field("description", &AuthProvider::Description), Field("type", &AuthProvider::Type),
                          Field("enable", &AuthProvider::Enable), Field("settings", &AuthProvider::Settings));
  }
};

// The default records (disabled, no settings). The registry shares them:
// callers that need a changed record copy it first.
using ProviderRef = std::shared_ptr<const AuthProvider>;
const ProviderRef& DefaultLocalAuthenticator();
const ProviderRef& DefaultLDAPAuthenticator();
const ProviderRef& DefaultSAMLAuthenticator();
const ProviderRef& DefaultTacacsAuthenticator();
const ProviderRef& DefaultRadiusAuthenticator();

// The known providers in the order they were first registered. The process
// registry starts with the defaults: tacacs-plus, SAML, radius, local, ldap.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new identifier is appended to the order; a known one is replaced in
  // place.
  void Add(const std::vector<ProviderRef>& providers);
  bool Contains(const AuthProviderID& id) const;
  // The registered record, or nullptr.
  ProviderRef Get(const AuthProviderID& id) const;
  // The registered records in registry order.
  std::vector<ProviderRef> All() const;

 private:
  mutable std::shared_mutex updateLock_;
  std::vector<std::pair<AuthProviderID, ProviderRef>> knownAuthenticators_;  // in registry order
};

// The process-wide registry.
Registry& KnownAuthenticators();
inline void Add(const std::vector<ProviderRef>& providers) { KnownAuthenticators().Add(providers); }
inline bool Contains(const AuthProviderID& id) { return KnownAuthenticators().Contains(id); }
inline ProviderRef Get(const AuthProviderID& id) { return KnownAuthenticators().Get(id); }
inline std::vector<ProviderRef> All() { return KnownAuthenticators().All(); }

}  // namespace tavrin::security::providers::providertypes
