/*
 * Keeps the process-wide list of authentication providers and converts their ID and type strings
 * from SQL values and to and from JSON. Five built-in providers are created on first use and put
 * into the registry when KnownAuthenticators() is first called; Add can replace them or append
 * others. Lookups take a shared lock and hand out shared pointers, so a provider obtained earlier
 * stays usable after it has been replaced.
 */
#include "security/providers/providertypes/providertypes.h"

#include <mutex>

#include "lib/util/gofmt.h"

namespace tavrin::security::providers::providertypes {

namespace {

// NULL becomes the empty string, and numbers become their printed form, so an integer 42 is read
// as "42".
util::Status ScanText(const sql::Value& v, std::string& out) {
  switch (v.type()) {
    case sql::Value::Type::Null: out.clear(); break;
    case sql::Value::Type::Text: out = v.text(); break;
    case sql::Value::Type::Blob: out.assign(v.blob().begin(), v.blob().end()); break;
    case sql::Value::Type::Int: out = util::Sprintf("%v", v.int_value()); break;
    case sql::Value::Type::Float: out = util::Sprintf("%v", v.float_value()); break;
  }
  return util::Ok();
}

// One string serves as ID, display name and type, so a built-in provider is found under its type's
// name.
ProviderRef MakeDefault(std::string_view kind, std::string description = "") {
  auto p = std::make_shared<AuthProvider>();
  p->ID = AuthProviderID(std::string(kind));
  p->DisplayName = std::string(kind);
  p->Type = AuthImplementationType(std::string(kind));
  p->Description = std::move(description);
  return p;
}

}  // namespace

// The comparison is exact and case matters: "ldap" has a description, "LDAP" gets the empty one.
std::string AuthImplementationType::DefaultDescription() const {
  if (value_ == "SAML") return "Users that are provisioned on a SAML system";
  if (value_ == "ldap") return "Users that are provisioned on an LDAP system";
  if (value_ == "local") return "Users that are provisioned directly on the system";
  if (value_ == "plugin") return "Users that are provisioned in an external system of another kind";
  if (value_ == "radius") return "Users that are provisioned in Radius";
  if (value_ == "tacacs-plus") return "Users that are provisioned in a tacacs system";
  return "";
}

util::Status AuthImplementationType::Scan(const sql::Value& v) { return ScanText(v, value_); }

bool AuthProviderID::IsValid() const { return Contains(*this); }

AuthImplementationType AuthProviderID::Type() const {
  auto p = Get(*this);
  // An unknown ID gives a default-constructed type rather than an error.
  return p ? p->Type : AuthImplementationType();
}

util::Status AuthProviderID::Scan(const sql::Value& v) { return ScanText(v, value_); }

void EncodeJSON(vxjson::Writer& w, const AuthImplementationType& v) { w.String(v.String()); }
void DecodeJSON(const vxjson::JSONValue& j, AuthImplementationType& v, vxjson::DecodeContext& c) {
  // A JSON value that is not a string is reported to the context, and `v` keeps what it had.
  if (const auto* s = j.string_if())
    v = AuthImplementationType(*s);
  else
    c.Mismatch(j, "providertypes.AuthImplementationType");
}
void EncodeJSON(vxjson::Writer& w, const AuthProviderID& v) { w.String(v.String()); }
void DecodeJSON(const vxjson::JSONValue& j, AuthProviderID& v, vxjson::DecodeContext& c) {
  if (const auto* s = j.string_if())
    v = AuthProviderID(*s);
  else
    c.Mismatch(j, "providertypes.AuthProviderID");
}

const ProviderRef& DefaultLocalAuthenticator() {
  static const ProviderRef p = MakeDefault("local");
  return p;
}
const ProviderRef& DefaultLDAPAuthenticator() {
  static const ProviderRef p = MakeDefault("ldap", "Users that are provisioned on an LDAP system");
  return p;
}
const ProviderRef& DefaultSAMLAuthenticator() {
  static const ProviderRef p = MakeDefault("SAML");
  return p;
}
const ProviderRef& DefaultTacacsAuthenticator() {
  static const ProviderRef p = MakeDefault("tacacs-plus");
  return p;
}
const ProviderRef& DefaultRadiusAuthenticator() {
  static const ProviderRef p = MakeDefault("radius");
  return p;
}

// Holds the exclusive lock for the whole batch, so readers see all of it or nothing. A known ID is
// replaced in its place: adding a, b and then a new a leaves the order a, b. Null entries are
// skipped.
void Registry::Add(const std::vector<ProviderRef>& providers) {
  std::unique_lock lock(updateLock_);
  for (const auto& p : providers) {
    if (!p) continue;
    bool replaced = false;
    for (auto& [id, ref] : knownAuthenticators_)
      if (id == p->ID) {
        ref = p;
        replaced = true;
        break;
      }
    if (!replaced) knownAuthenticators_.emplace_back(p->ID, p);
  }
}

// Locks through Get, so it must not be called while updateLock_ is held.
bool Registry::Contains(const AuthProviderID& id) const { return Get(id) != nullptr; }

ProviderRef Registry::Get(const AuthProviderID& id) const {
  std::shared_lock lock(updateLock_);
  for (const auto& [known, ref] : knownAuthenticators_)
    if (known == id) return ref;
  return nullptr;
}

std::vector<ProviderRef> Registry::All() const {
  // The result is a copy made under the lock; later additions do not show in it.
  std::shared_lock lock(updateLock_);
  std::vector<ProviderRef> out;
  out.reserve(knownAuthenticators_.size());
  for (const auto& entry : knownAuthenticators_) out.push_back(entry.second);
  return out;
}

Registry& KnownAuthenticators() {
  // Never destroyed, so it can still be used while other static objects are torn down. The order
  // given here is the one All() returns.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->Add({DefaultTacacsAuthenticator(), DefaultSAMLAuthenticator(), DefaultRadiusAuthenticator(),
            DefaultLocalAuthenticator(), DefaultLDAPAuthenticator()});
    return r;
  }();
  return *registry;
}

}  // namespace tavrin::security::providers::providertypes
