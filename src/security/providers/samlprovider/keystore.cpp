#include "security/providers/samlprovider/keystore.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/util/file.h"
#include "lib/util/gofmt.h"

namespace tavrin::security::providers::samlprovider {

namespace {

using namespace std::chrono_literals;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The queued OpenSSL errors as one text (the queue is emptied).
std::string OpenSSLReason() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of the text (anything before it skipped).
std::optional<PemBlock> FirstPemBlock(const std::string& text) {
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

std::string PemEncode(std::string_view type, const std::string& der) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Creates or truncates the file with the mode (before the umask) and writes
// the text whole.
util::Status WriteFile(const std::string& path, int flags, mode_t mode, const std::string& text) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return util::Fail(util::Sprintf("Failed to open %v for writing: %v", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return util::Fail(util::Sprintf("Failed to write data to %v: %s", path, reason));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return util::Fail(util::Sprintf("Failed to write data to %v: %s", path, std::strerror(errno)));
  return util::Ok();
}

util::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return util::Fail(OpenSSLReason());
  return util::Ok();
}

// The certificate for a new key: serial 0, subject and issuer C=US,
// O=Vantrel, Inc., key usage digital signature only (critical), basic
// constraints not a CA (critical), SHA-256 with RSA.
util::Result<std::string> SelfSignedCertificate(EVP_PKEY* key, std::chrono::system_clock::time_point now) {
  Owned<X509> cert(X509_new());
  if (!cert) return util::Fail(OpenSSLReason());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vantrel, Inc."), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  const time_t from = std::chrono::system_clock::to_time_t(now - 5min);
  const time_t until = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24 * 1825));
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, const_cast<time_t*>(&from)) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, const_cast<time_t*>(&until)))
    return util::Fail(OpenSSLReason());
  if (X509_set_pubkey(cert.get(), key) != 1) return util::Fail(OpenSSLReason());
  if (auto st = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return util::Fail(st.error());
  if (auto st = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !st)
    return util::Fail(st.error());
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return util::Fail(OpenSSLReason());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return util::Fail(OpenSSLReason());
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

util::Result<MemoryX509KeyStore> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto key_text = util::ReadWholeFile(key_path);
  if (!key_text) return util::Fail(util::Sprintf("Failed to read key file %v: %v", key_path, key_text.error()));
  auto key_block = FirstPemBlock(*key_text);
  if (!key_block) return util::Fail("Failed to parse PEM block containing the key");
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->bytes.data());
  Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_block->bytes.size())));
  Owned<EVP_PKEY> key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key) return util::Fail(util::Sprintf("Failed to parse key: %s", OpenSSLReason()));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return util::Fail("Type assertion failed for key");
  auto cert_text = util::ReadWholeFile(cert_path);
  if (!cert_text) return util::Fail(util::Sprintf("Failed to read cert file %v: %v", cert_path, cert_text.error()));
  auto cert_block = FirstPemBlock(*cert_text);
  if (!cert_block) return util::Fail("Failed to parse PEM block containing the cert");
  return MemoryX509KeyStore(PemEncode("PRIVATE KEY", key_block->bytes), std::move(cert_block->bytes));
}

util::Result<MemoryX509KeyStore> GenerateKeyPair(const std::string& cert_path, const std::string& key_path,
                                                 std::chrono::system_clock::time_point now) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
  if (!key) return util::Fail(util::Sprintf("Failed to generate key: %s", OpenSSLReason()));
  auto der = SelfSignedCertificate(key.get(), now);
  if (!der) return util::Fail(util::Sprintf("Failed to create cert: %s", der.error()));
  if (auto st = WriteFile(cert_path, O_RDWR, 0666, PemEncode("CERTIFICATE", *der)); !st) return util::Fail(st.error());
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* p8 = nullptr;
  const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p8) : -1;
  if (n <= 0) return util::Fail(util::Sprintf("Unable to marshal private key: %v", OpenSSLReason()));
  std::string p8der(reinterpret_cast<const char*>(p8), static_cast<size_t>(n));
  OPENSSL_cleanse(p8, static_cast<size_t>(n));
  OPENSSL_free(p8);
  std::string pem = PemEncode("PRIVATE KEY", p8der);
  OPENSSL_cleanse(p8der.data(), p8der.size());
  if (auto st = WriteFile(key_path, O_WRONLY, 0600, pem); !st) return util::Fail(st.error());
  return MemoryX509KeyStore(std::move(pem), std::move(*der));
}

KeyStoreResult NewX509KeyStore(const std::string& directory, std::chrono::system_clock::time_point now) {
  KeyStoreResult out;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    out.error = util::Errorf("Failed to create directory %v: %s", directory, ec.message());
    return out;
  }
  const std::string key_path = (std::filesystem::path(directory) / "key.pem").string();
  const std::string cert_path = (std::filesystem::path(directory) / "cert.pem").string();
  std::optional<util::Error> reason;
  if (FileExists(key_path) && FileExists(cert_path)) {
    auto loaded = LoadKeyPair(cert_path, key_path);
    if (!loaded) {
      out.error = loaded.error();
      return out;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(loaded->CertificateDER().data());
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(loaded->CertificateDER().size())));
    if (!cert) {
      reason = util::Errorf("failed to parse certificate: %s", OpenSSLReason());
    } else {
      const time_t t = std::chrono::system_clock::to_time_t(now);
      if (X509_cmp_time(X509_get0_notAfter(cert.get()), const_cast<time_t*>(&t)) < 0) {
        reason = util::Error("expired cert, regenerate");
      } else {
        out.store = std::move(*loaded);
        return out;
      }
    }
  }
  auto made = GenerateKeyPair(cert_path, key_path, now);
  if (!made) {
    out.error = made.error();
    return out;
  }
  out.store = std::move(*made);
  out.error = std::move(reason);
  return out;
}

}  // namespace tavrin::security::providers::samlprovider
