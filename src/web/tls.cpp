// TLS contexts for the server and the clients, and what a handler learns of a
// TLS connection.
#include <array>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/core.h>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxsync/io.h"
#include "web/detail/asio.h"

namespace tavrin::web {

namespace detail {

util::Error ErrOnIoThread() { return util::Error("web: blocking call on an I/O thread"); }

// A context of its own thread is its own strand (see ConnectionExecutor).
bool OnStrand(const asio::any_io_executor& ex) { return vxsync::RunsInside(ex); }

// Walks the comma-separated list and compares each trimmed item without regard to case:
// "keep-alive, Upgrade" holds "upgrade", while "upgrades" does not, because whole items are
// compared.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = util::TrimSpace(list.substr(0, comma));
    if (util::EqualFold(item, token)) return true;
    // The last item must end the loop here: npos + 1 wraps to 0, so the remove_prefix below would
    // drop nothing and the loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // Formatted: GCC 12 warns falsely about the insert that "[" + string
  // inlines (-Wstringop-overflow).
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

namespace {

// The bytes a header name may hold (RFC 9110 tchar), looked up once each.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  // 33 to 126 leaves out the blank, the control bytes and DEL; entries from 128 up keep their
  // initial false, so non-ASCII bytes are refused too.
  for (int c = 33; c < 127; ++c)
    t[static_cast<size_t>(c)] = std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();

}  // namespace

void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  // Names that are not tokens are dropped and CR, LF and NUL in values become
  // blanks, so that no reply can carry a header it did not mean to.
  if (name.empty()) return;
  // The cast to unsigned char matters: where char is signed, a byte over 127 would become a huge
  // index after conversion. The whole name is checked before out is touched, so a dropped header
  // leaves no partial line.
  for (char ch : name)
    if (!kTokenBytes[static_cast<unsigned char>(ch)]) return;
  const size_t at = out.size();
  // The 4 are ": " and CR LF: name "Host" with value "a" takes 4 + 1 + 4 = 9 bytes.
  const size_t len = name.size() + value.size() + 4;
  // Grows the string without first zeroing the new bytes. The lambda must fill exactly len bytes
  // from at onward and return the full new size. Since growing may move the buffer, name and value
  // must not point into out.
  out.resize_and_overwrite(at + len, [&](char* p, size_t) {
    p += at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    // One pass that copies and blanks (no search per byte for the three).
    for (char ch : value) *p++ = ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch;
    *p++ = '\r';
    *p = '\n';
    return at + len;
  });
}

namespace {

// Takes the oldest error of this thread's OpenSSL queue as the text and clears the rest, so that a
// later failure does not report leftovers of this one. Call it right after the failing call, since
// a second call finds the queue empty.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

int VersionConst(TLSVersion v) {
  switch (v) {
    case TLSVersion::TLS10: return TLS1_VERSION;
    case TLSVersion::TLS11: return TLS1_1_VERSION;
    case TLSVersion::TLS12: return TLS1_2_VERSION;
    case TLSVersion::TLS13: return TLS1_3_VERSION;
    // OpenSSL reads 0 as no bound: the lowest version it supports when set as minimum, the highest
    // when set as maximum.
    case TLSVersion::Any: return 0;
  }
  return 0;
}

std::string NameText(X509_NAME* name) {
  if (!name) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO owns data, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CommonName(X509_NAME* name) {
  if (!name) return "";
  // The search starts after index -1, that is at the first entry, so a name with several common
  // names yields the first. No common name, or one that cannot be turned into UTF-8, gives an
  // empty string.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Copies all it reports into strings, so the result stays valid after the certificate is released.
// The PEM text lets a handler parse fields that are not listed here.
PeerCertificate CertInfo(X509* cert) {
  PeerCertificate pc;
  pc.subject = NameText(X509_get_subject_name(cert));
  pc.common_name = CommonName(X509_get_subject_name(cert));
  pc.issuer = NameText(X509_get_issuer_name(cert));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  pc.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pc;
}

}  // namespace

std::string OpenSSLErrorText() { return OpenSSLError(); }

void SetPeerName(SSL* ssl, const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (ec) {
    // Two separate settings: the first sends the name in the ClientHello so that the server can
    // pick a certificate, the second makes verification compare the name.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  } else {
    // The server name extension carries no IP literals, so an address is only set for the check
    // against the certificate's address entries.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  }
}

// Suites may be given by their standard names, which start with "TLS_" and are translated, or in
// OpenSSL's own spelling, which is passed on as is. TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes
// ECDHE-RSA-AES128-GCM-SHA256, and the names are joined with ":". An empty list keeps the
// library's defaults.
util::Status ApplyTLSLimits(SSL_CTX* ctx, TLSVersion min, TLSVersion max, const std::vector<std::string>& suites) {
  if (!SSL_CTX_set_min_proto_version(ctx, VersionConst(min)) || !SSL_CTX_set_max_proto_version(ctx, VersionConst(max)))
    return util::Fail("setting TLS versions: " + OpenSSLError());
  // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so an explicit lower minimum needs
  // this. Any must be excluded by name, because its constant 0 would also compare below TLS 1.2.
  if (min != TLSVersion::Any && VersionConst(min) < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  if (!suites.empty()) {
    std::string list;
    for (const auto& s : suites) {
      std::string name = s;
      if (s.starts_with("TLS_")) {
        const char* os = OPENSSL_cipher_name(s.c_str());
        // OPENSSL_cipher_name reports an unknown name as the text "(NONE)", not as null.
        if (!os || std::string_view(os) == "(NONE)") return util::Fail(util::Sprintf("unknown cipher suite %q", s));
        name = os;
      }
      list += (list.empty() ? "" : ":") + name;
    }
    if (!SSL_CTX_set_cipher_list(ctx, list.c_str()))
      return util::Fail(util::Sprintf("cipher suites %q: %v", list, OpenSSLError()));
  }
  return util::Ok();
}

void FillTLSInfo(SSL* ssl, ConnInfo& info) {
  info.tls = true;
  info.tls_version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) info.cipher = SSL_CIPHER_standard_name(c);
  if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.server_name = sn;
  // Emptied first, so that after the early return below an empty chain means that the peer gave no
  // certificate or that it did not verify.
  info.peer_chain.clear();
  X509* peer = SSL_get0_peer_certificate(ssl);
  // Both tests are needed: the verify result is also X509_V_OK when the peer sent no certificate
  // at all.
  if (!peer || SSL_get_verify_result(ssl) != X509_V_OK) return;
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
    // The verified chain starts with the peer's own certificate and goes up to the root, so
    // peer_chain[0] is the peer in both branches.
    for (int i = 0; i < sk_X509_num(chain); ++i) info.peer_chain.push_back(CertInfo(sk_X509_value(chain, i)));
  } else {
    // A resumed session keeps the peer's certificate but has no verified chain.
    info.peer_chain.push_back(CertInfo(peer));
  }
}

}  // namespace detail

namespace {

util::Status LoadCAFiles(SSL_CTX* ctx, const std::vector<std::string>& files) {
  for (const auto& f : files)
    if (!SSL_CTX_load_verify_locations(ctx, f.c_str(), nullptr)) {
      // Peeked at before the queue is cleared, as the reason decides between skipping the file and
      // failing.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // A readable file without certificates adds nothing.
      if (ERR_GET_REASON(e) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND) continue;
      return util::Fail(util::Sprintf("loading authorities from %q: %v", f, e ? ERR_reason_error_string(e) : "error"));
    }
  return util::Ok();
}

// The certificate goes first because OpenSSL compares the key with the certificate already loaded;
// that is how a mismatch shows up while the key is being loaded. The certificate file holds the
// leaf first, then its intermediates.
util::Status LoadKeyPair(SSL_CTX* ctx, const std::string& cert, const std::string& key) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
    return util::Fail(util::Sprintf("loading certificate %q: %v", cert, detail::OpenSSLErrorText()));
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Only peeks, so that for other reasons OpenSSLErrorText below still finds the error in the
    // queue.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return util::Fail(util::Sprintf("key %q does not match certificate %q", key, cert));
    }
    return util::Fail(util::Sprintf("loading key %q: %v", key, detail::OpenSSLErrorText()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1)
    return util::Fail(util::Sprintf("key %q does not match certificate %q", key, cert));
  return util::Ok();
}

}  // namespace

util::Result<std::shared_ptr<TLSContext>> NewServerTLS(const TLSServerOptions& o) {
  auto t = std::make_shared<TLSContext>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = t->ctx.native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A connection's record buffers (about 34 KiB) go back while it has
  // nothing to read or write: most of thousands of sensor links are idle
  // between their polls.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (auto st = LoadKeyPair(ctx, o.cert_file, o.key_file); !st) return std::unexpected(st.error());
  if (auto st = detail::ApplyTLSLimits(ctx, o.min_version, o.max_version, o.cipher_suites); !st)
    return std::unexpected(st.error());
  if (o.client_auth != ClientAuth::None) {
    if (auto st = LoadCAFiles(ctx, o.client_ca_files); !st) return std::unexpected(st.error());
    int mode = SSL_VERIFY_PEER;
    // Without this flag a client that sends no certificate is still let in, with an empty
    // peer_chain; one that sends a certificate that does not verify fails the handshake either
    // way.
    if (o.client_auth == ClientAuth::RequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // Name the accepted authorities in the certificate request.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& f : o.client_ca_files) SSL_add_file_cert_subjects_to_stack(names, f.c_str());
    // The context takes ownership of names, so it is not freed here.
    SSL_CTX_set_client_CA_list(ctx, names);
    // Reading the subjects can leave entries in the error queue even when it succeeds; they would
    // otherwise be reported for a later, unrelated failure.
    ERR_clear_error();
    static const unsigned char sid[] = "tavrin-web";
    // With client certificates requested, OpenSSL refuses to resume a session that has no id
    // context. The length leaves out the terminating NUL.
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
  }
  t->server = true;
  return t;
}

// Without a given context, each call builds a new client context with default options. The server
// flag that NewServerTLS sets is what refuses a context made for accepting; who prefixes that
// error.
util::Result<std::shared_ptr<TLSContext>> detail::DialingTLS(const std::shared_ptr<TLSContext>& given,
                                                             std::string_view who) {
  std::shared_ptr<TLSContext> tls = given;
  if (!tls) {
    auto def = NewClientTLS({});
    if (!def) return std::unexpected(def.error());
    tls = *def;
  }
  if (tls->server) return util::Fail(util::Sprintf("%v: a server TLS context cannot dial", who));
  return tls;
}

util::Result<std::shared_ptr<TLSContext>> NewClientTLS(const TLSClientOptions& o) {
  auto t = std::make_shared<TLSContext>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = t->ctx.native_handle();
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);  // as a server's: idle links hold none
  // Listed files take the place of the system's authorities; they are not added to them.
  if (o.ca_files.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (auto st = LoadCAFiles(ctx, o.ca_files); !st) {
    return std::unexpected(st.error());
  }
  // This verifies the chain; the match with the peer's name is set per connection by SetPeerName.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // One of the two files alone also enters here, so that half a pair fails in LoadKeyPair instead
  // of being ignored.
  if (!o.cert_file.empty() || !o.key_file.empty())
    if (auto st = LoadKeyPair(ctx, o.cert_file, o.key_file); !st) return std::unexpected(st.error());
  if (auto st = detail::ApplyTLSLimits(ctx, o.min_version, o.max_version, o.cipher_suites); !st)
    return std::unexpected(st.error());
  t->server = false;
  t->server_name = o.server_name;
  return t;
}

}  // namespace tavrin::web
