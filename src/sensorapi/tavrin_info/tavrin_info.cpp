/*
 * Reads the main listener's certificate from a PEM file into the plain fields of the "/info"
 * reply. populate opens the file, parses the first certificate and copies out serial, names and
 * validity times through the helpers above it. OpenSSL objects are held by owning pointers, and
 * the error paths empty OpenSSL's per-thread error queue so that no stale entry is taken for a
 * later failure.
 */
#include "sensorapi/tavrin_info/tavrin_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "lib/util/gofmt.h"

namespace tavrin::sensorapi::tavrin_info {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

std::string OpenSSLError() {
  // Takes the oldest queued error, then drops the rest.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string NameText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The buffer belongs to the BIO and has no terminating zero, so it is copied by length.
  return std::string(data, static_cast<size_t>(n));
}

util::TimePoint Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test matters: ASN1_TIME_to_tm would turn null into the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return util::TimePoint(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

util::Status certDetails::populate(const std::string& pem_path) {
  if (pem_path.empty()) return util::Fail("invalid TLS configuration");
  BioPtr in(BIO_new_file(pem_path.c_str(), "r"));
  if (!in) {
    ERR_clear_error();
    return util::Fail("invalid TLS configuration");
  }
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // Peeking leaves the queue intact for OpenSSLError below.
    const unsigned long e = ERR_peek_last_error();
    // A file without any certificate block is a configuration without one.
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return util::Fail("invalid TLS configuration");
    }
    return util::Fail(util::Errorf("x509 parse certificate: %w", util::Error(OpenSSLError())));
  }
  SerialNumber = vxjson::JSONValue::Number("0");
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get())) {
    BNPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (bn) {
      // Decimal text keeps serials too large for a 64-bit integer; OpenSSL allocates it, so it is
      // freed here.
      char* dec = BN_bn2dec(bn.get());
      if (dec) {
        SerialNumber = vxjson::JSONValue::Number(dec);
        OPENSSL_free(dec);
      }
    }
  }
  Issuer = NameText(X509_get_issuer_name(cert.get()));
  Subject = NameText(X509_get_subject_name(cert.get()));
  NotBefore = Time(X509_get0_notBefore(cert.get()));
  NotAfter = Time(X509_get0_notAfter(cert.get()));
  return {};
}

}  // namespace tavrin::sensorapi::tavrin_info
