// The LDAP client: the provider's link to one directory server for one
// login. Built from the "service_provider" section of the LDAP INI file, it
// opens an encrypted connection (LDAPS, or StartTLS: the library's own, its
// own with TLS 1.3 required, or the exchange done here followed by a TLS 1.2
// handshake with a fixed client hello), finds the user's entry and binds as
// it, and lists the names of the user's groups. Plain LDAP is not offered.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"

typedef struct ldap LDAP;  // libldap's handle (ldap.h stays in the .cpp files)

namespace tavrin::config {
struct INISection;
}
namespace tavrin::domain {
class TavrinSecretRepo;
}

namespace tavrin::security::providers::ldapprovider {

// One entry of a search reply: its DN and its attributes in reply order.
struct Entry {
  std::string DN;
  std::vector<std::pair<std::string, std::vector<std::string>>> Attributes;

  // The first value of the attribute whose name is exactly `name`; "" when
  // there is none.
  std::string FirstValue(std::string_view name) const;
};

// A whole-subtree search that never dereferences aliases and asks for no
// size or time limit.
struct SearchRequest {
  std::string BaseDN;
  std::string Filter;
  std::vector<std::string> Attributes;
};

// An open connection (libldap's handle). Closed when it goes.
class ldapConn {
 public:
  explicit ldapConn(LDAP* ld) : ld_(ld) {}
  ~ldapConn();
  ldapConn(const ldapConn&) = delete;
  ldapConn& operator=(const ldapConn&) = delete;

  // A simple bind. An empty password is refused here, before anything is
  // sent: the server would take it for an unauthenticated bind and answer
  // success without checking anything.
  util::Status Bind(const std::string& dn, const std::string& password);
  void Close();
  util::Result<std::vector<Entry>> Search(const SearchRequest& request);

  // The negotiated TLS version as the library names it ("TLS1.3"), or "".
  std::string TLSVersion() const;

 private:
  LDAP* ld_;
};

// How the provider uses the client (so a login can be driven without a
// directory).
class clientInterface {
 public:
  virtual ~clientInterface() = default;
  virtual util::Result<std::string> Authenticate(const std::string& username, const std::string& password) = 0;
  virtual void Close() = 0;
  virtual util::Status Connect() = 0;
  virtual util::Result<std::vector<std::string>> GetGroupsOfUser(const std::string& user_dn,
                                                                 const std::string& username) = 0;
};

class client : public clientInterface {
 public:
  std::string Server;
  std::string Port;
  std::string Encryption;  // "starttls" or "ldaps"
  bool EnableNestedGroups = false;
  // The PEM file of extra trusted roots and its text; empty: the system roots.
  std::string CABundlePath, CABundle;
  std::string BindDN;
  bool BindPasswordInSecret = false;
  domain::TavrinSecretRepo* SecretService = nullptr;
  std::string BindPassword;
  std::string BaseDN;
  std::string GroupBaseDN;
  std::string UserSearchTemplate;
  std::string GroupObjectClass;
  std::string MemberAttribute;
  bool SkipTLSVerify = false;
  bool DisableTLS13 = false;
  bool TLS13Only = false;
  std::unique_ptr<ldapConn> conn;

  // Bounds of the connection set-up: the TCP dial and the StartTLS exchange
  // of the TLS 1.2 path, each TLS handshake, and every request's wait.
  std::chrono::milliseconds DialTimeout{20000};
  std::chrono::milliseconds HandshakeTimeout{20000};
  std::chrono::milliseconds RequestTimeout{60000};

  util::Status Connect() override;
  void Close() override;
  // The user's DN; the connection stays bound as the user.
  util::Result<std::string> Authenticate(const std::string& username, const std::string& password) override;
  // The groups' "cn" values in the order the directory returned the entries
  // (the user name is not used).
  util::Result<std::vector<std::string>> GetGroupsOfUser(const std::string& user_dn,
                                                         const std::string& username) override;

 private:
  util::Status tls12OnlyStartTLS(const std::string& address);
};

// Reads the settings; does not connect.
util::Result<std::unique_ptr<client>> newClient(const config::INISection& section, domain::TavrinSecretRepo* secrets);

// A value for a search filter (RFC 4515): "*", "(", ")", "\", NUL and every
// byte above 0x7F written as a backslash and two hex digits.
std::string EscapeFilter(std::string_view value);

// The TLS 1.2 client hello's cipher suites (IANA code points, in order).
const std::vector<uint16_t>& TLS12CipherSuites();

}  // namespace tavrin::security::providers::ldapprovider
