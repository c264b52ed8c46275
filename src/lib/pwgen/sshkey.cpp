/*
 * Creates an SSH key pair with OpenSSL and encodes it as text. The public key is first serialized
 * into SSH wire form, and both the authorized-keys line and the fingerprint are computed from
 * those same bytes. RSA and ECDSA private keys go through OpenSSL's PKCS#8 writer, while the
 * Ed25519 container is assembled by hand from length-prefixed fields. A failed step returns an
 * error that includes the queued OpenSSL messages.
 */
#include "lib/pwgen/sshkey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/util/gofmt.h"
#include "lib/util/random.h"

namespace tavrin::pwgen {

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The OpenSSL error queue as text (and emptied), for the failing step.
util::Error OpenSSLError(std::string_view step) {
  std::string detail;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so two queued
  // errors give "step: first; second".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  return util::Error(std::string(step) + (detail.empty() ? "" : ": " + detail));
}

// Cleanses secret bytes on every way out.
struct SecretBytes {
  Bytes b;
  ~SecretBytes() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// Big-endian, as SSH encodes integers: 11 becomes 00 00 00 0b.
void PutU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// An SSH string is a 32-bit length followed by the raw bytes, so "ssh-rsa" takes 4 + 7 = 11 bytes.
// The length must fit in 32 bits.
void PutString(Bytes& out, const uint8_t* p, size_t n) {
  PutU32(out, static_cast<uint32_t>(n));
  out.insert(out.end(), p, p + n);
}
void PutString(Bytes& out, std::string_view s) { PutString(out, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
void PutString(Bytes& out, const Bytes& b) { PutString(out, b.data(), b.size()); }

// An SSH mpint: big-endian two's complement, minimal, zero as empty.
void PutMpint(Bytes& out, const BIGNUM* n) {
  Bytes v(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, v.data());
  // A set top bit would make the number read as negative. A 3072-bit modulus fills 384 bytes with
  // that bit set, so it is written as 385.
  if (!v.empty() && (v[0] & 0x80)) v.insert(v.begin(), 0);
  PutString(out, v);
}

std::string PemWrap(std::string_view label, const Bytes& der) {
  std::string b64 = util::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM bodies are broken into lines of 64 characters; the last one may be shorter.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  // For a private key the base64 text is as secret as the bytes it encodes.
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

util::Result<Pkey> Generate(const char* type, const char* param) {
  EVP_PKEY* k = nullptr;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal would
  // be undefined behaviour. The other types take a curve name or nothing.
  if (std::string_view(type) == "RSA")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072});
  else if (param)
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (!k) return util::Fail(OpenSSLError("generating key"));
  return Pkey(k);
}

util::Result<Bytes> RSAWire(EVP_PKEY* k) {
  BIGNUM *e = nullptr, *n = nullptr;
  // Starting from null pointers makes OpenSSL allocate both numbers, which the caller must then
  // free. If only the second read fails, e is already allocated; BN_free accepts null if the first
  // one failed.
  if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) || !EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n)) {
    BN_free(e);
    return util::Fail(OpenSSLError("reading RSA public key"));
  }
  Bn ge(e), gn(n);
  Bytes w;
  PutString(w, "ssh-rsa");
  // The SSH format puts the exponent before the modulus; swapping them would yield a different,
  // invalid key.
  PutMpint(w, e);
  PutMpint(w, n);
  return w;
}

util::Result<Bytes> ECDSAWire(EVP_PKEY* k) {
  // The public point in uncompressed form (0x04 || X || Y).
  Bytes point(65);
  size_t len = 0;
  // A P-256 point takes 1 + 32 + 32 = 65 bytes. The leading byte is checked because a compressed
  // point would start with 02 or 03.
  if (!EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) ||
      len != 65 || point[0] != 0x04)
    return util::Fail(OpenSSLError("reading ECDSA public key"));
  Bytes w;
  PutString(w, "ecdsa-sha2-nistp256");
  // The curve name is a field of its own, in addition to being part of the type name.
  PutString(w, "nistp256");
  PutString(w, point);
  return w;
}

util::Result<std::string> PKCS8Pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  // The null cipher and absent passphrase make this an unencrypted PEM.
  if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr))
    return util::Fail(OpenSSLError("encoding private key"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed.
  return std::string(data, static_cast<size_t>(n));
}

// OpenSSH's own private-key format, unencrypted, with an empty comment.
util::Result<std::string> OpenSSHEd25519Pem(EVP_PKEY* k, const Bytes& wire, const Bytes& pub) {
  SecretBytes seed{Bytes(32)};
  size_t len = seed.b.size();
  if (!EVP_PKEY_get_raw_private_key(k, seed.b.data(), &len) || len != 32)
    return util::Fail(OpenSSLError("reading Ed25519 private key"));
  uint8_t check[4];
  if (auto st = util::SecureRandomBytes(check); !st)
    return util::Fail(util::Error::Wrap(st.error(), "encoding private key"));
  const uint32_t checkint =
      (uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) | (uint32_t{check[2]} << 8) | check[3];

  SecretBytes priv;
  // The same random number is written twice so that a reader can tell, by comparing the two,
  // whether the private section was decoded correctly.
  PutU32(priv.b, checkint);
  PutU32(priv.b, checkint);
  PutString(priv.b, "ssh-ed25519");
  PutString(priv.b, pub);
  SecretBytes both{seed.b};  // the 64-byte private form: seed, then public key
  both.b.insert(both.b.end(), pub.begin(), pub.end());
  PutString(priv.b, both.b);
  PutString(priv.b, "");  // comment
  // The padding bytes count 1, 2, 3 and so on up to a multiple of 8. The fields above add up to 8
  // + 15 + 36 + 68 + 4 = 131 bytes, so 1 to 5 are appended to reach 136.
  for (uint8_t pad = 1; priv.b.size() % 8 != 0; ++pad) priv.b.push_back(pad);

  static constexpr char kMagic[] = "openssh-key-v1";
  SecretBytes blob;
  blob.b.assign(kMagic, kMagic + sizeof kMagic);  // with its terminating NUL
  // In order: cipher, key derivation, its empty options, and the number of keys. The public wire
  // form and the private section follow, each as a string.
  PutString(blob.b, "none");
  PutString(blob.b, "none");
  PutString(blob.b, "");
  PutU32(blob.b, 1);
  PutString(blob.b, wire);
  PutString(blob.b, priv.b);
  return PemWrap("OPENSSH PRIVATE KEY", blob.b);
}

util::Result<std::string> Fingerprint(const Bytes& wire) {
  uint8_t digest[32];
  size_t n = 0;
  if (!EVP_Q_digest(nullptr, "SHA256", nullptr, wire.data(), wire.size(), digest, &n) || n != 32)
    return util::Fail(OpenSSLError("hashing public key"));
  // A 32-byte digest encodes to 44 characters including one "=", which leaves 43 after trimming.
  std::string b64 = util::Base64Encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace

util::Result<SSHKeyPair> GenerateSSHKeyPair(std::string_view key_type) {
  enum class Kind { RSA, ECDSA, Ed25519 } kind;
  // The match is exact and case-sensitive; an empty type selects Ed25519.
  if (key_type == "rsa")
    kind = Kind::RSA;
  else if (key_type == "ecdsa")
    kind = Kind::ECDSA;
  else if (key_type == "ed25519" || key_type.empty())
    kind = Kind::Ed25519;
  else
    return util::Fail(util::Errorf("cannot regenerate key: type %q is invalid", key_type));

  // Errors left in the queue by earlier OpenSSL calls on this thread would otherwise show up in
  // this call's messages.
  ERR_clear_error();
  util::Result<Pkey> key = kind == Kind::RSA     ? Generate("RSA", nullptr)
                           : kind == Kind::ECDSA ? Generate("EC", "P-256")
                                                 : Generate("ED25519", nullptr);
  if (!key) return util::Fail(key.error());
  EVP_PKEY* k = key->get();

  SSHKeyPair out;
  Bytes wire;
  std::string type_name;
  if (kind == Kind::Ed25519) {
    Bytes pub(32);
    size_t len = pub.size();
    if (!EVP_PKEY_get_raw_public_key(k, pub.data(), &len) || len != 32)
      return util::Fail(OpenSSLError("reading Ed25519 public key"));
    type_name = "ssh-ed25519";
    // The Ed25519 wire form is just the type name and the 32-byte key, 15 + 36 = 51 bytes.
    PutString(wire, type_name);
    PutString(wire, pub);
    auto pem = OpenSSHEd25519Pem(k, wire, pub);
    if (!pem) return util::Fail(pem.error());
    out.private_key = std::move(*pem);
  } else {
    auto w = kind == Kind::RSA ? RSAWire(k) : ECDSAWire(k);
    if (!w) return util::Fail(w.error());
    wire = std::move(*w);
    type_name = kind == Kind::RSA ? "ssh-rsa" : "ecdsa-sha2-nistp256";
    auto pem = PKCS8Pem(k);
    if (!pem) return util::Fail(pem.error());
    out.private_key = std::move(*pem);
  }
  auto fp = Fingerprint(wire);
  if (!fp) return util::Fail(fp.error());
  out.public_key = type_name + " " + util::Base64Encode(wire) + "\n";
  out.fingerprint = std::move(*fp);
  return out;
}

}  // namespace tavrin::pwgen
