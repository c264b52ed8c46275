/*
 * Generates EC keys and X.509 certificates with OpenSSL and writes each pair as two PEM files. The
 * three makers share one sequence: make a key, build an unsigned certificate, add its extensions,
 * sign it, then write both files. Signing has to come after the fields and extensions are set,
 * because the signature covers them. A certificate issued by a CA loads that CA's key and
 * certificate from the paths in its CertKey, so the CA's files must already be on disk. Failures
 * the helpers detect end in Die, which throws.
 */
#include "testing/tlsfiles.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

// With these deleters the OpenSSL objects are also released when Die throws halfway through a
// maker.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error("test certificate: " + what); }

Pkey NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) Die("key generation failed");
  return key;
}

// The context names the issuer and subject certificates because some values are computed from
// them: "hash" digests the subject's public key, and "keyid:always" copies the issuer's key
// identifier. Build must therefore have set the public key before this runs.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Die(std::string("extension ") + value);
  // X509_add_ext stores a copy, so the extension created here still has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with the subject's common name; issued by itself
// when issuer is null.
Cert Build(EVP_PKEY* key, std::string_view cn, X509* issuer) {
  Cert cert(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form fits in 16 bytes without an
  // extra leading zero. A first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity starts an hour in the past, which tolerates a verifier whose clock runs slightly
  // behind. It ends 604800 seconds, or seven days, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tavrin tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(std::string(cn).c_str()),
                             -1, -1, 0);
  // The name is copied, so both entries must be in place before a self-issued certificate takes
  // its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) Die("signing failed");
}

// The key goes through open rather than fopen because only open can give the mode at creation.
CertKey Write(const fs::path& dir, std::string_view name, X509* cert, EVP_PKEY* key) {
  CertKey out{dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key")};
  fs::create_directories(dir);
  int fd = ::open(out.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot write " + out.key.string());
  FILE* f = ::fdopen(fd, "w");
  bool ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Once fdopen succeeds the stream owns the descriptor and fclose closes both. Only when fdopen
  // failed is the descriptor closed directly.
  if (f)
    std::fclose(f);
  else
    ::close(fd);
  if (!ok) Die("cannot write " + out.key.string());
  f = std::fopen(out.cert.c_str(), "w");
  ok = f && PEM_write_X509(f, cert) == 1;
  if (f) std::fclose(f);
  if (!ok) Die("cannot write " + out.cert.string());
  return out;
}

Pkey ReadKey(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (!f) Die("cannot read " + p.string());
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key) Die("bad key " + p.string());
  return key;
}

Cert ReadCert(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (!f) Die("cannot read " + p.string());
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) Die("bad certificate " + p.string());
  return cert;
}

// The last entry is the prefix "IP:" followed by the address ::1.
constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

CertKey MakeSelfSignedCert(const fs::path& dir, std::string_view name, std::string_view common_name) {
  Pkey key = NewKey();
  Cert cert = Build(key.get(), common_name, nullptr);
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), cert.get(), NID_subject_alt_name, kServerNames);
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Sign(cert.get(), key.get());
  return Write(dir, name, cert.get(), key.get());
}

CertKey MakeCA(const fs::path& dir, std::string_view name, std::string_view common_name) {
  Pkey key = NewKey();
  Cert cert = Build(key.get(), common_name, nullptr);
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // This key may sign certificates and revocation lists, but the usage does not include
  // digitalSignature as the leaf certificates do.
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Sign(cert.get(), key.get());
  return Write(dir, name, cert.get(), key.get());
}

CertKey MakeSignedCert(const fs::path& dir, std::string_view name, const CertKey& ca, std::string_view common_name,
                       CertUse use) {
  Pkey ca_key = ReadKey(ca.key);
  Cert ca_cert = ReadCert(ca.cert);
  Pkey key = NewKey();
  // The issuer name is copied from the CA's subject, since verifiers match the two when they build
  // the chain.
  Cert cert = Build(key.get(), common_name, ca_cert.get());
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, use == CertUse::Server ? "serverAuth" : "clientAuth");
  // A client certificate carries its identity in the common name alone, so it gets no host names
  // or addresses.
  if (use == CertUse::Server) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, kServerNames);
  AddExt(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  // "always" makes this fail if the CA has no subject key identifier, which is why MakeCA adds
  // one.
  AddExt(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // The certificate holds the new key's public half but is signed with the CA's private key.
  Sign(cert.get(), ca_key.get());
  return Write(dir, name, cert.get(), key.get());
}

}  // namespace tavrin::testing
