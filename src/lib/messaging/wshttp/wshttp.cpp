/*
 * Turns the link's Config into what each end of a sensor link needs: a listener or TLS context for
 * the server, and TLS options, dial address and proxy credentials for the dialling sensor. The
 * server and client builders run the same checks first, on the authority files and the cipher
 * numbers, and fill in options only after both pass. Both ends read a sensor's name from a
 * certificate through IdentityFromCommonName, so they follow one naming rule. On a unix socket
 * address both builders return before any TLS step.
 */
#include "lib/messaging/wshttp/wshttp.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <boost/url/parse.hpp>

#include "lib/config/config.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::messaging::wshttp {

namespace {

struct SuiteName {
  uint16_t id;
  // Views a string literal, so CipherSuiteName can hand the view out for the life of the program.
  std::string_view name;
};
// The TLS 1.2 suites a sensor link may be limited to, by IANA number.
constexpr SuiteName kSuites[] = {
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
};

// 0 means unset: a minimum then becomes TLS12 and a maximum Any. Other numbers are clamped to the
// known range, so 0x0300 gives TLS10 and 0x0305 gives TLS13.
web::TLSVersion Version(uint16_t v, bool is_max) {
  if (v == 0) return is_max ? web::TLSVersion::Any : web::TLSVersion::TLS12;
  if (v <= 0x0301) return web::TLSVersion::TLS10;
  if (v == 0x0302) return web::TLSVersion::TLS11;
  if (v == 0x0303) return web::TLSVersion::TLS12;
  return web::TLSVersion::TLS13;
}

// With LimitCiphers off the list comes back empty, which stands for no limit; an unset
// LimitCiphers counts as on. One number outside kSuites fails the whole call, so a mistyped
// setting is reported instead of silently shortening the list.
util::Result<std::vector<std::string>> Suites(const Config& c) {
  std::vector<std::string> out;
  if (!c.LimitCiphers.value_or(true)) return out;
  for (uint16_t id : c.LimitCiphersList.value_or(kDefaultCipherSuites)) {
    auto name = CipherSuiteName(id);
    if (name.empty()) return util::Fail(util::Sprintf("unknown TLS cipher suite 0x%04x", id));
    out.emplace_back(name);
  }
  return out;
}

// Stops at the first unreadable file and returns its error; an empty list passes.
util::Status ReadCAFiles(const Config& c) {
  for (const auto& f : c.CaCertificatePaths)
    if (auto st = config::CanReadFile(f); !st) return st;
  return util::Ok();
}

// The subject common name of the first certificate in a PEM file.
util::Result<std::string> FirstCommonName(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return util::Fail(util::ErrnoError("open " + path));
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  // Closed before the parse result is looked at, so the failure return below has no file left to
  // release.
  std::fclose(f);
  if (!cert) return util::Fail(util::Sprintf("failed to parse certificate %v", path));
  std::string cn;
  X509_NAME* name = X509_get_subject_name(cert);
  // -1 starts the search before the first entry, and the same -1 comes back when the subject has
  // no common name. The function then returns an empty string, not an error.
  int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx >= 0) {
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 copy and returns its length. Only a length of 0 or more leaves a
    // buffer, which has to go back through OPENSSL_free.
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (n >= 0) {
      cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  // name and its entries belong to cert, so cert may be freed only once the text is copied into
  // cn.
  X509_free(cert);
  return cn;
}

}  // namespace

std::string_view CipherSuiteName(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return s.name;
  return {};
}

// Example with the domain "sensors.example.org": "s2.device.sensors.example.org" splits at its
// first dot into "s2" and the rest, cutting the domain off the rest leaves "device.", and "device"
// without its dot is accepted, so the result is "s2".
std::optional<std::string> IdentityFromCommonName(const Config& c, std::string_view cn) {
  size_t dot = cn.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view rest = cn.substr(dot + 1);
  for (const auto& domain : c.Domains()) {
    // The extra 1 is room for the dot before the domain. "s1appliance.devices.vantrel.net" leaves
    // just "devices.vantrel.net" after its first dot, which is too short for that domain.
    if (rest.size() < domain.size() + 1 || !rest.ends_with(domain)) continue;
    std::string_view head = rest.substr(0, rest.size() - domain.size());
    // Makes the domain match on a label boundary: "devicesensors.example.org" ends with
    // "sensors.example.org" but has no dot in front of it.
    if (!head.ends_with('.')) continue;
    head.remove_suffix(1);
    // Compares the end of the text, not a whole label, so "x.id" and "rack4device" both pass.
    if (head.ends_with("appliance") || head.ends_with("id") || head.ends_with("device"))
      return std::string(cn.substr(0, dot));
  }
  return std::nullopt;
}

util::Result<web::TLSServerOptions> ServerTLSOptions(const Config& c) {
  if (auto st = ReadCAFiles(c); !st) return std::unexpected(st.error());
  auto suites = Suites(c);
  if (!suites) return std::unexpected(suites.error());
  web::TLSServerOptions o;
  o.cert_file = c.CertificatePath;
  o.key_file = c.KeyPath;
  o.client_auth = c.SingleSensorMode() ? web::ClientAuth::RequireAndVerify : web::ClientAuth::VerifyIfGiven;
  o.client_ca_files = c.CaCertificatePaths;
  o.min_version = Version(c.MinTLSVersion, false);
  o.max_version = Version(c.MaxTLSVersion, true);
  o.cipher_suites = std::move(*suites);
  return o;
}

util::Result<ServerListener> BuildServerNetListener(const Config& c) {
  ServerListener out;
  // "unix:" alone is five characters. An address with nothing after it opens no listener, and the
  // next return hands back a result with both members empty.
  if (c.IsUnixSocketBindAddress() && c.BindAddress.size() > 5) {
    auto l = vxnet::ListenUnixSocket(c.LocalBindAddress(), c.SocketOptions);
    if (!l) return std::unexpected(l.error());
    out.unix_listener = std::move(*l);
  }
  if (c.IsUnixSocketBindAddress()) return out;
  // Has to precede the TLS set-up, so that an incomplete single-sensor configuration is refused
  // with this specific error.
  if (c.SingleSensorMode() && (c.CertificatePath.empty() || c.KeyPath.empty() || c.CaCertificatePaths.empty()))
    return util::Fail(ErrLinkNeedsClientCertificates);
  auto o = ServerTLSOptions(c);
  if (!o) return std::unexpected(o.error());
  // The key file is first needed here; ServerTLSOptions only copies its path, so a missing key
  // surfaces as this call's error.
  auto tls = web::NewServerTLS(*o);
  if (!tls) return std::unexpected(tls.error());
  out.tls = std::move(*tls);
  return out;
}

util::Result<std::string> VerifiedDeviceIdentity(const Config& c, const web::ConnInfo* conn,
                                                 std::optional<std::string_view> uid_header) {
  if (c.SingleSensorMode() || c.IsUnixSocketBindAddress()) {
    // The listener admits only these two: a local process, or a peer whose
    // certificate chains to the trusted authorities.
    const bool unix_peer = conn && conn->transport == "unix";
    const bool certified = conn && conn->tls && !conn->peer_chain.empty();
    if (unix_peer || certified) return std::string(kLocalIdentity);
    return util::Fail(ErrNoIdentity);
  }
  std::optional<std::string> from_cert;
  // Leaves the loop at the first name that matches, so with "localhost" as the leaf and
  // "s7.appliance.<domain>" above it the result is "s7". Without TLS from_cert stays unset.
  if (conn && conn->tls)
    for (const auto& cert : conn->peer_chain)
      if ((from_cert = IdentityFromCommonName(c, cert.common_name))) break;
  const bool has_uid = uid_header && !uid_header->empty();
  // Stands before the certificate check, so with AllowUIDHeader on a non-empty header is enough by
  // itself. An empty header counts as none.
  if (c.AllowUIDHeader && has_uid) return std::string(*uid_header);
  if (!from_cert) return util::Fail(ErrNoIdentity);
  if (has_uid && *uid_header != *from_cert)
    return util::Fail(
        util::Sprintf("X-Uid %q does not name the identity %q of the client certificate", *uid_header, *from_cert));
  return *from_cert;
}

util::Result<std::string> GetVerifiedDeviceIdentity(const Config& c, webctx::Context& ctx) {
  return VerifiedDeviceIdentity(c, web::Connection(ctx), ctx.RequestHeaders().Get("X-Uid"));
}

util::Result<ClientTLS> BuildClientTLSConfig(const Config& c) {
  ClientTLS out;
  if (c.IsUnixSocketBindAddress()) {
    out.local_identity = kLocalIdentity;
    return out;
  }
  if (auto st = ReadCAFiles(c); !st) return std::unexpected(st.error());
  auto suites = Suites(c);
  if (!suites) return std::unexpected(suites.error());
  web::TLSClientOptions o;
  o.ca_files = c.CaCertificatePaths;
  o.min_version = Version(c.MinTLSVersion, false);
  o.max_version = Version(c.MaxTLSVersion, true);
  o.cipher_suites = std::move(*suites);
  o.server_name = c.SSLHostName;
  // Unset means no certificate and key pair was configured; an empty string means the certificate
  // has no common name. Single-sensor mode below accepts the second and refuses the first.
  std::optional<std::string> cn;
  if (!c.CertificatePath.empty() && !c.KeyPath.empty()) {
    o.cert_file = c.CertificatePath;
    o.key_file = c.KeyPath;
    auto name = FirstCommonName(c.CertificatePath);
    if (!name) return std::unexpected(name.error());
    cn = std::move(*name);
  }
  // Tested first, so in single-sensor mode a configured ClientUID has no effect. Otherwise
  // ClientUID goes ahead of the certificate's name and needs no certificate at all.
  if (c.SingleSensorMode()) {
    // The local sensor over TCP: its certificate is what the server admits.
    if (!cn) return util::Fail("Client certificate and key were not specified");
    out.local_identity = kLocalIdentity;
  } else if (!c.ClientUID.empty()) {
    out.local_identity = c.ClientUID;
  } else if (cn) {
    auto id = IdentityFromCommonName(c, *cn);
    if (!id) return util::Fail("Failed to get device id from client certificate");
    out.local_identity = std::move(*id);
  } else {
    return util::Fail("Client certificate and key were not specified");
  }
  out.options = std::move(o);
  return out;
}

// The colon is written only when both parts are set: "u" and "p" encode "u:p" as "dTpw", while "u"
// alone encodes to "dQ==".
std::optional<std::string> getProxyAuth(const Config& c) {
  std::string cred;
  if (!c.ProxyUsername.empty() && !c.ProxyPassword.empty())
    cred = c.ProxyUsername + ":" + c.ProxyPassword;
  else if (!c.ProxyUsername.empty())
    cred = c.ProxyUsername;
  else if (!c.ProxyPassword.empty())
    cred = c.ProxyPassword;
  else
    return std::nullopt;
  return "Basic " + util::Base64Encode(cred);
}

std::string buildClientDialAddress(const Config& c) {
  const bool plain = c.IsUnixSocketBindAddress();
  return std::string(plain ? "ws://" : "wss://") + c.RemoteHostFromBindAddress() + c.URLPath;
}

util::Status CheckOrigin(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return util::Ok();
  auto u = boost::urls::parse_uri(*origin);
  if (u && util::EqualFold(u->encoded_host_and_port(), host)) return util::Ok();
  return util::Fail("websocket: request origin not allowed by Upgrader.CheckOrigin");
}

}  // namespace tavrin::messaging::wshttp
