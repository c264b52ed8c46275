/*
 * Implements one login's conversation with an LDAP directory on top of libldap. newClient turns
 * the INI section into a checked client without touching the network. Connect then opens the
 * encrypted connection, Authenticate finds the user's entry and binds as it, and GetGroupsOfUser
 * searches over that same connection, in that order, since the last two fail while conn is null.
 * conn is set only once a connection is fully set up, so a failed Connect leaves none behind.
 * libldap's handle is owned by ldapConn, which unbinds it on every early return.
 */
#include "security/providers/ldapprovider/client.h"

#include <lber.h>
#include <ldap.h>

#include "domain/repo.h"
#include "lib/config/ini.h"
#include "lib/logctl/logger.h"
#include "lib/util/file.h"
#include "lib/util/gofmt.h"
#include "security/providers/ldapprovider/socketdeadline.h"
#include "security/providers/ldapprovider/tls12.h"

namespace tavrin::security::providers::ldapprovider {

namespace {

// The library's text for a result code, with the server's diagnostic
// message when it sent one.
util::Error LDAPError(LDAP* ld, int rc) {
  std::string text = util::Sprintf("LDAP Result Code %d %q", rc, ldap_err2string(rc));
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += std::string(": ") + diag;
    // libldap hands out a copy of the message, which the caller must release even when it is
    // empty.
    ldap_memfree(diag);
  }
  return util::Error(text);
}

// Splits into whole seconds and the remaining microseconds: 1500 ms becomes {1, 500000}.
timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Options every handle gets: version 3, no referral chasing (a referral's
// server was never configured), and the time limits.
util::Status CommonOptions(LDAP* ld, const client& c) {
  int version = LDAP_VERSION3;
  timeval net = ToTimeval(c.DialTimeout), api = ToTimeval(c.RequestTimeout);
  // Most options take a pointer to the value, but LDAP_OPT_REFERRALS takes the constant
  // LDAP_OPT_OFF itself.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &api) != LDAP_OPT_SUCCESS)
    return util::Fail("setting the LDAP connection options failed");
  return util::Ok();
}

// The handle's TLS settings: the server name comes from the URL; the roots
// are the bundle's or the system's; TLS 1.3 as the floor when asked.
util::Status TLSOptions(LDAP* ld, const client& c, bool tls13_only) {
  // DEMAND ends the handshake when the server's certificate is missing or does not verify; NEVER
  // goes on without that check.
  int require = c.SkipTLSVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require) != LDAP_OPT_SUCCESS)
    return util::Fail("setting the LDAP TLS verification failed");
  if (!c.CABundlePath.empty() &&
      ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, c.CABundlePath.c_str()) != LDAP_OPT_SUCCESS)
    return util::Fail("setting the LDAP CA bundle failed");
  if (tls13_only) {
    int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min) != LDAP_OPT_SUCCESS)
      return util::Fail("setting the LDAP TLS minimum version failed");
  }
  int is_server = 0;
  // This has to stay last: the new context is built from the options set above, and options set
  // later would not reach it. A value of 0 asks for a client context.
  if (int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server); rc != LDAP_OPT_SUCCESS)
    return util::Fail(util::Errorf("creating the LDAP TLS context failed: %w", LDAPError(ld, rc)));
  return util::Ok();
}

// Always returns at least one part and keeps empty ones: "dir:636" gives {"dir", "636"}, "" gives
// {""}, and "::1" gives three parts.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    // When no separator is left, at is npos and the count is huge; substr cuts it to the end of
    // the string.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::string Entry::FirstValue(std::string_view name) const {
  // The first attribute with this name decides; if it has no values the result is "", and later
  // attributes are not looked at.
  for (const auto& [attr, values] : Attributes)
    if (attr == name) return values.empty() ? std::string() : values.front();
  return "";
}

// ---- ldapConn ----

ldapConn::~ldapConn() { Close(); }

void ldapConn::Close() {
  if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  // Unbinding frees the handle. Clearing the pointer lets the destructor run after an explicit
  // Close, and makes later Bind and Search calls report a closed connection.
  ld_ = nullptr;
}

util::Status ldapConn::Bind(const std::string& dn, const std::string& password) {
  if (!ld_) return util::Fail("ldap: connection closed");
  if (password.empty()) return util::Fail("ldap: empty password not allowed by the client");
  // The length travels with the bytes, so the password needs no terminator. The cast is there
  // because the C structure has no const member.
  berval cred{password.size(), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return util::Fail(LDAPError(ld_, rc));
  return util::Ok();
}

util::Result<std::vector<Entry>> ldapConn::Search(const SearchRequest& request) {
  if (!ld_) return util::Fail("ldap: connection closed");
  int deref = LDAP_DEREF_NEVER;
  ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
  std::vector<char*> attrs;
  for (const auto& a : request.Attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the attribute list by this null pointer. The other pointers refer to
  // strings in request, which outlives the call.
  attrs.push_back(nullptr);
  LDAPMessage* res = nullptr;
  // No time-out is passed, so the wait is bounded by the LDAP_OPT_TIMEOUT that CommonOptions sets
  // from RequestTimeout.
  int rc = ldap_search_ext_s(ld_, request.BaseDN.c_str(), LDAP_SCOPE_SUBTREE, request.Filter.c_str(), attrs.data(), 0,
                             nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &res);
  // Taken over before rc is checked, because a search that fails can still deliver a result that
  // has to be freed.
  std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> owned(res, &ldap_msgfree);
  if (rc != LDAP_SUCCESS) return util::Fail(LDAPError(ld_, rc));
  std::vector<Entry> entries;
  for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld_, e)) {
      entry.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_, e, &ber); a; a = ldap_next_attribute(ld_, e, ber)) {
      std::vector<std::string> values;
      if (berval** vals = ldap_get_values_len(ld_, e, a)) {
        // Values are copied by length, so binary ones containing NUL bytes stay whole.
        for (berval** v = vals; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      entry.Attributes.emplace_back(a, std::move(values));
      // The name is freed only after it has been copied into the entry; the loop fetches the next
      // one through ber, not through this pointer.
      ldap_memfree(a);
    }
    // The second argument is 0 because the buffer belongs to the message, which owned frees later.
    if (ber) ber_free(ber, 0);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string ldapConn::TLSVersion() const {
  if (!ld_) return "";
  char* version = nullptr;
  if (ldap_get_option(ld_, LDAP_OPT_X_TLS_VERSION, &version) != LDAP_OPT_SUCCESS || !version) return "";
  std::string out = version;
  ldap_memfree(version);
  return out;
}

// ---- client ----

util::Result<std::unique_ptr<client>> newClient(const config::INISection& section, domain::TavrinSecretRepo* secrets) {
  auto c = std::make_unique<client>();
  c->SecretService = secrets;
  auto parts = Split(section.GetTextOrDefault("ldap.server", "localhost"), ':');
  c->Encryption = section.GetTextOrDefault("ldap.encryption", "");
  // Encryption has no usable default: a missing setting arrives here as "" and is refused. The
  // check comes before the port is chosen, since the default port depends on it.
  if (c->Encryption != "starttls" && c->Encryption != "ldaps")
    return util::Fail(
        util::Sprintf("ldap.encryption setting of %s is not valid, must be either starttls or ldaps", c->Encryption));
  if (parts.size() > 2) return util::Fail("Invalid ldap.server value");
  if (parts.size() == 2) {
    c->Server = parts[0];
    c->Port = parts[1];
  } else {
    // A server without a port gets the one for its encryption: "dir" becomes dir:636 with ldaps
    // and dir:389 with starttls.
    c->Server = parts[0].empty() ? "localhost" : parts[0];
    c->Port = c->Encryption == "ldaps" ? "636" : "389";
  }
  if (auto path = section.GetTextOrDefault("ldap.ca_bundle", ""); !path.empty()) {
    auto text = util::ReadWholeFile(path);
    if (!text) return util::Fail(util::Errorf("errror reading ldap ca bundle file: %w", text.error()));
    // A file without a certificate is refused at configuration time, before any connection is
    // tried.
    if (CountPEMCertificates(*text) == 0) return util::Fail("errror append ldap ca bundles");
    // Both forms are kept because the two connection paths differ: TLSOptions gives libldap the
    // path, while tls12OnlyStartTLS passes on the text.
    c->CABundlePath = path;
    c->CABundle = std::move(*text);
  }
  c->SkipTLSVerify = section.GetBoolOrDefault("ldap.skip_tls_verify", false);
  c->EnableNestedGroups = section.GetBoolOrDefault("ldap.enable_nested_groups", false);
  c->BindDN = section.GetTextOrDefault("ldap.bind_dn", "");
  c->BindPassword = section.GetTextOrDefault("ldap.bind_password", "");
  c->BindPasswordInSecret = section.GetBoolOrDefault("ldap.bind_password_store_in_secret", false);
  // The stored secret replaces any password read from the INI file. When it cannot be read the
  // whole call fails, with no falling back to the INI value.
  if (c->BindPasswordInSecret) {
    if (!secrets) return util::Fail("ldap user bind password retrieving err: no secret store");
    auto v = secrets->RetrieveSecretValue("ldap.bind_password");
    if (!v) return util::Fail("ldap user bind password retrieving err: " + v.error().Message());
    c->BindPassword = *v;
  }
  c->BaseDN = section.GetTextOrDefault("ldap.user_base_dn", "");
  if (c->BaseDN.empty()) return util::Fail("LDAP user_base_dn is not set");
  // Falls back to the user base, so BaseDN must have been read first.
  c->GroupBaseDN = section.GetTextOrDefault("ldap.group_base_dn", c->BaseDN);
  c->UserSearchTemplate = section.GetTextOrDefault("ldap.user_search_template", "");
  c->GroupObjectClass = section.GetTextOrDefault("ldap.group_object_class", "group");
  c->MemberAttribute = section.GetTextOrDefault("ldap.member_attribute", "member");
  c->DisableTLS13 = section.GetBoolOrDefault("ldap.disable_tls13", false);
  c->TLS13Only = section.GetBoolOrDefault("ldap.tls13_only", false);
  // The two settings exclude each other and would leave no version to negotiate.
  if (c->DisableTLS13 && c->TLS13Only) return util::Fail("both disable_tls13 and tls13_only are true");
  return c;
}

util::Status client::Connect() {
  // Drops any earlier connection first, so that a failure below cannot leave a stale one in use.
  Close();
  // An IPv6 address is bracketed to keep its colons apart from the port's: "::1" and "389" give
  // [::1]:389.
  std::string address = Server.find(':') != std::string::npos ? "[" + Server + "]:" + Port : Server + ":" + Port;
  if (Encryption == "starttls" && DisableTLS13) return tls12OnlyStartTLS(address);

  const bool ldaps = Encryption == "ldaps";
  std::string url = (ldaps ? "ldaps://" : "ldap://") + address;
  // The socket is dialled here and its TLS set-up bounded, so that a server
  // that accepts and then never answers cannot hold the login: libldap's
  // own handshake waits without limit.
  auto fd = DialTCP(Server, Port, DialTimeout);
  if (!fd) return util::Fail("dial ldap server failed: " + fd.error().Message());
  auto ld = AttachTCPToLDAP(*fd, url);
  if (!ld) return util::Fail("dial ldap server failed: " + ld.error().Message());
  // From here on the handle has an owner, and each failing return below unbinds it.
  auto handle = std::make_unique<ldapConn>(*ld);
  if (auto st = CommonOptions(*ld, *this); !st) return st;
  if (auto st = TLSOptions(*ld, *this, !ldaps && TLS13Only); !st) return st;
  {
    // The StartTLS exchange shares the dial's bound, the handshake has its
    // own.
    SocketDeadline deadline(*fd, HandshakeTimeout + (ldaps ? std::chrono::milliseconds(0) : DialTimeout));
    int rc = ldaps ? ldap_install_tls(*ld) : ldap_start_tls_s(*ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      // When the deadline has fired, libldap's code only reflects the interrupted socket, so the
      // time-out is reported instead.
      util::Error err = deadline.Fired() ? util::Error("handshake timed out") : LDAPError(*ld, rc);
      return util::Fail(ldaps ? util::Error("dial ldap server failed: " + err.Message()) : err);
    }
  }
  // The floor above is the TLS library's to honour; nothing is sent over a
  // session that fell short of it.
  if (!ldaps && TLS13Only && handle->TLSVersion() != "TLS1.3" && handle->TLSVersion() != "TLSv1.3")
    return util::Fail(util::Sprintf("ldap: TLS 1.3 required, the server negotiated %s", handle->TLSVersion()));
  // A reply that stops half-way cannot hold a read either.
  SetSocketTimeouts(*fd, RequestTimeout);
  conn = std::move(handle);
  return util::Ok();
}

util::Status client::tls12OnlyStartTLS(const std::string& address) {
  TLS12Options options{.server = Server,
                       .port = Port,
                       .skip_verify = SkipTLSVerify,
                       .ca_pem = CABundle,
                       .dial_timeout = DialTimeout,
                       .handshake_timeout = HandshakeTimeout,
                       .io_timeout = RequestTimeout};
  auto stream = TLS12StartTLS(options);
  if (!stream) return util::Fail(stream.error());
  LDAP* ld = nullptr;
  if (auto st = TLS12AttachToLDAP(std::move(*stream), "ldap://" + address, &ld); !st) return st;
  auto handle = std::make_unique<ldapConn>(ld);
  if (auto st = CommonOptions(ld, *this); !st) return st;
  conn = std::move(handle);
  return util::Ok();
}

void client::Close() {
  if (conn) conn->Close();
  conn.reset();
}

// Searches for the user's DN, then proves the password by binding as that DN. The search runs
// under the service account if both its DN and password are set, and otherwise without a prior
// bind. Exactly one entry must match: none or several is an error, so a password is never tried
// against an ambiguous name.
util::Result<std::string> client::Authenticate(const std::string& username, const std::string& password) {
  if (!conn) return util::Fail("ldap: not connected");
  if (!BindDN.empty() && !BindPassword.empty()) {
    if (auto st = conn->Bind(BindDN, BindPassword); !st) return util::Fail(st.error());
  }
  std::string filter = UserSearchTemplate;
  if (auto at = filter.find("%(username)s"); at != std::string::npos)
    filter.replace(at, std::string_view("%(username)s").size(), EscapeFilter(username));
  auto entries = conn->Search({.BaseDN = BaseDN, .Filter = filter, .Attributes = {"objectClass"}});
  if (!entries) return util::Fail(entries.error());
  if (entries->empty()) return util::Fail("User does not exist");
  if (entries->size() > 1) return util::Fail("Too many entries returned");
  const std::string dn = entries->front().DN;
  if (auto st = conn->Bind(dn, password); !st) return util::Fail(st.error());
  return dn;
}

// Call after Authenticate, so that the search runs with the user's own rights. With group, member
// and the DN cn=a,dc=b the plain filter is (|(&(objectClass=group)(member=cn=a,dc=b))). The nested
// form uses an extensible match that leaves following the membership chain to the directory, so
// one search is enough.
util::Result<std::vector<std::string>> client::GetGroupsOfUser(const std::string& user_dn, const std::string&) {
  if (!conn) return util::Fail("ldap: not connected");
  const std::string dn = EscapeFilter(user_dn);
  std::string filter = EnableNestedGroups
                           ? util::Sprintf("(|(&(objectClass=%s)(%s:1.2.840.113556.1.4.1941:=%s)))", GroupObjectClass,
                                           MemberAttribute, dn)
                           : util::Sprintf("(|(&(objectClass=%s)(%s=%s)))", GroupObjectClass, MemberAttribute, dn);
  auto entries = conn->Search({.BaseDN = GroupBaseDN, .Filter = filter, .Attributes = {"cn"}});
  if (!entries) return util::Fail(entries.error());
  std::vector<std::string> groups;
  // A group without a "cn" still adds an element, the empty string.
  for (const auto& e : *entries) groups.push_back(e.FirstValue("cn"));
  return groups;
}

std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative, miss the > 0x7f test and
  // be copied unescaped. Here it becomes \c3, from the high half c and the low half 3.
  for (unsigned char ch : value) {
    if (ch == '*' || ch == '(' || ch == ')' || ch == '\\' || ch == 0 || ch > 0x7f) {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace tavrin::security::providers::ldapprovider
