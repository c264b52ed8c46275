/*
 * Computes the signatures that storage requests and signed URLs carry: AWS SigV4, Azure Shared Key
 * and blob SAS, and Google V4 URLs. For SigV4, method, path, query and headers become one
 * canonical text, whose hash goes into a string signed with a key derived from date, region and
 * service. The Google variant reuses that canonical text but signs with an RSA key. The functions
 * share no state and take the time as an argument. Paths must arrive already percent-encoded, and
 * the caller must send exactly what was signed, or the service will compute a different signature.
 */
#include "zpcapkit/objectstore/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"

namespace tavrin::zpcapkit::objectstore::sign {

namespace {

std::tm UtcTm(SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills a local struct; plain gmtime shares a static one, which concurrent
  // signers could overwrite.
  gmtime_r(&secs, &tm);
  return tm;
}

std::string Strftime(SysTime t, const char* format) {
  std::tm tm = UtcTm(t);
  char buf[64];
  // strftime returns 0 when the text doesn't fit, which would give an empty string. The two
  // formats used here need 16 and 8 characters.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string TrimAll(std::string_view v) {
  // Leading and trailing space removed, inner runs of spaces made one.
  std::string out;
  v = util::TrimSpace(v);
  bool space = false;
  for (char ch : v) {
    // A run is only remembered here and written as one space when the next visible character
    // comes, so tabs turn into spaces too: "a \t b" becomes "a b".
    if (ch == ' ' || ch == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

// Each HMAC result is the key for the next step, so the order date, region, service is fixed. The
// resulting key is good only for that day, region and service, and the secret itself never signs a
// request directly.
std::string SigningKey(const AwsCredentials& creds, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HMACSHA256("AWS4" + creds.secret, date);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  return HMACSHA256(k, "aws4_request");
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service, std::string_view tail) {
  return util::Sprintf("%s/%s/%s/%s", date, region, service, tail);
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Returns the raw 32 bytes, which may include zeros, because SigningKey feeds them back in as a
// key. Callers encode them as hex or base64 where text is needed.
std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
  // into kHex. Multi-byte UTF-8 is escaped byte by byte, and a space becomes %20, not a plus sign.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~' || (keep_slash && ch == '/')) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting comes after encoding because SigV4 orders the encoded names. Comparing pairs also puts
  // repeated names in order of value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    // The equals sign stays even for an empty value, as SigV4 requires: uploads is written as
    // "uploads=".
    out += k + "=" + v;
  }
  return out;
}

std::string AmzDate(SysTime t) { return Strftime(t, "%Y%m%dT%H%M%SZ"); }
std::string DateStamp(SysTime t) { return Strftime(t, "%Y%m%d"); }

// The lower-cased map keys give the sorted header order SigV4 demands and merge names that differ
// only in case. Every header in the request is signed, so add only those that will be sent
// unchanged.
std::string CanonicalRequest(const V4Request& req, std::string* signed_headers) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : req.headers.Fields()) headers[util::ToLower(k)].push_back(TrimAll(v));
  std::string canon_headers, names;
  for (const auto& [k, vs] : headers) {
    std::string joined;
    for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
    // Each header line ends in its own newline; the extra one in the return expression forms the
    // blank line before the list of names.
    canon_headers += k + ":" + joined + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  if (signed_headers) *signed_headers = names;
  return req.method + "\n" + req.path + "\n" + CanonicalQuery(req.query) + "\n" + canon_headers + "\n" + names + "\n" +
         req.payload_hash;
}

std::string SigV4Signature(const V4Request& req, const AwsCredentials& creds, std::string_view region,
                           std::string_view service, SysTime now) {
  // Date and timestamp come from the same instant. The date goes into both scope and key, so a
  // mismatch around midnight UTC would invalidate the signature.
  const std::string date = DateStamp(now);
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + AmzDate(now) + "\n" +
                              Scope(date, region, service, "aws4_request") + "\n" + SHA256Hex(CanonicalRequest(req));
  return util::HexEncode(HMACSHA256(SigningKey(creds, date, region, service), to_sign));
}

std::string SigV4Authorization(const V4Request& req, const AwsCredentials& creds, std::string_view region,
                               std::string_view service, SysTime now) {
  std::string names;
  // Run only for the list of header names; SigV4Signature builds the canonical text again. The
  // request must not change between the two, or the list would no longer match what was signed.
  CanonicalRequest(req, &names);
  return util::Sprintf("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s", creds.access_key,
                       Scope(DateStamp(now), region, service, "aws4_request"), names,
                       SigV4Signature(req, creds, region, service, now));
}

// Works on its own copy of the request, so the added parameters don't reach the caller's.
std::string SigV4PresignQuery(V4Request req, const AwsCredentials& creds, std::string_view region,
                              std::string_view service, SysTime now, std::chrono::seconds expires) {
  // The signer can't know the body that will be sent with the URL, so a fixed marker takes the
  // place of its hash.
  req.payload_hash = std::string(kUnsignedPayload);
  std::string names;
  // Done before the query grows, because the names become a parameter themselves. They depend on
  // the headers alone, so the later additions don't alter them.
  CanonicalRequest(req, &names);
  req.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  req.query.emplace_back("X-Amz-Credential",
                         creds.access_key + "/" + Scope(DateStamp(now), region, service, "aws4_request"));
  req.query.emplace_back("X-Amz-Date", AmzDate(now));
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (!creds.session.empty()) req.query.emplace_back("X-Amz-Security-Token", creds.session);
  req.query.emplace_back("X-Amz-SignedHeaders", names);
  const std::string signature = SigV4Signature(req, creds, region, service, now);
  // The signature is appended last and outside the sorted query, since it covers all the other
  // parameters.
  return CanonicalQuery(req.query) + "&X-Amz-Signature=" + signature;
}

std::string SharedKeyStringToSign(std::string_view method, const util::Headers& headers, std::string_view account,
                                  std::string_view encoded_path, const QueryList& query) {
  std::string out(method);
  out += "\n";
  std::string length = headers.Value("Content-Length");
  // The Shared Key scheme expects an empty line, not "0", for a request without content.
  if (length == "0") length.clear();
  // The order is fixed by the scheme, and a missing header still takes up its line, so neither the
  // order nor the number of entries may change.
  for (std::string_view name : {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5",
                                "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
                                "If-Unmodified-Since", "Range"}) {
    out += (name == "Content-Length" ? length : headers.Value(name)) + "\n";
  }
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : headers.Fields()) {
    std::string lower = util::ToLower(k);
    if (lower.starts_with("x-ms-")) ms[lower] = TrimAll(v);
  }
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  out += "/" + std::string(account) + std::string(encoded_path);
  // Parameters follow the path one per line, sorted by lower-cased name and not URL-encoded:
  // restype=container and comp=list give "\ncomp:list\nrestype:container".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : query) params[util::ToLower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
    out += "\n" + k + ":" + joined;
  }
  return out;
}

util::Result<std::string> SharedKeyAuthorization(std::string_view account, std::string_view base64_key,
                                                 std::string_view string_to_sign) {
  // The account key is kept as base64 text, but the HMAC needs the decoded bytes.
  auto key = util::Base64Decode(base64_key);
  if (!key) return util::Fail(util::Errorf("decode account key: %w", key.error()));
  return util::Sprintf("SharedKey %s:%s", account, util::Base64Encode(HMACSHA256(*key, string_to_sign)));
}

std::string BlobSasStringToSign(const BlobSas& sas) {
  // Version 2020-12-06 and later: permissions, start, expiry, resource,
  // identifier, IP, protocol, version, resource kind, snapshot time,
  // encryption scope, then the five response-header overrides.
  const std::string resource = "/blob/" + sas.account + "/" + sas.container + "/" + sas.blob;
  // Unused fields still need their newline, since the service finds each field by position. Start,
  // identifier and address are left empty, so the token has no start time and no address limit.
  return sas.permissions + "\n" + "" + "\n" + sas.expiry + "\n" + resource + "\n" + "\n" + "\n" + sas.protocol + "\n" +
         sas.version + "\n" + "b" + "\n" + "\n" + "\n" + "\n" + "\n" + "\n" + "\n";
}

util::Result<std::string> BlobSasQuery(const BlobSas& sas, std::string_view base64_key) {
  auto key = util::Base64Decode(base64_key);
  if (!key) return util::Fail(util::Errorf("decode account key: %w", key.error()));
  const std::string sig = util::Base64Encode(HMACSHA256(*key, BlobSasStringToSign(sas)));
  // Base64 can contain +, / and =, so the signature must be escaped. The parameters here have to
  // repeat the signed values exactly, as the service rebuilds the string from them.
  return "se=" + UriEncode(sas.expiry, false) + "&sp=" + sas.permissions + "&spr=" + sas.protocol + "&sr=b&sv=" +
         UriEncode(sas.version, false) + "&sig=" + UriEncode(sig, false);
}

util::Result<std::string> RSASHA256Sign(std::string_view pem_key, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())),
                                                &BIO_free);
  if (!bio) return util::Fail("cannot read private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
  if (!pkey) return util::Fail("private key is not a PEM private key");
  // Other key types can also be stored as PEM and would load without error, so the type is checked
  // before signing.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return util::Fail("private key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // The call with a null output buffer only asks for the signature size; the second call does the
  // signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return util::Fail("RSA signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return util::Fail("RSA signing failed");
  // The first call reports an upper bound, so the buffer is cut to the length actually written.
  sig.resize(len);
  return sig;
}

std::string Base64URL(std::string_view data) {
  std::string s = util::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // Swaps the two characters that have a meaning in URLs, after the padding is gone. The bytes FB
  // FF encode as "+/8=" and come out as "-_8".
  for (char& ch : s) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return s;
}

util::Result<std::string> GoogleV4SignedUrl(const GoogleV4Url& u) {
  const auto scheme_end = u.scheme_host.find("://");
  // The signed host must be bare, so the scheme and its three separator characters are cut off.
  // Text without a scheme is used whole.
  const std::string host = scheme_end == std::string::npos ? u.scheme_host : u.scheme_host.substr(scheme_end + 3);
  V4Request req;
  req.method = u.method;
  req.path = "/" + UriEncode(u.bucket, false) + (u.object.empty() ? "" : "/" + UriEncode(u.object, true));
  req.headers = u.extra_headers;
  // Set after the extra headers so that it replaces a host given there. The extra headers are
  // signed too, so whoever uses the URL must send them with the same values.
  req.headers.Set("host", host);
  std::string names;
  CanonicalRequest(req, &names);
  const std::string date = DateStamp(u.now);
  // The scope has the SigV4 shape with "auto" in the region's place. It appears in both the
  // credential parameter and the string to sign, and the two must match.
  const std::string scope = Scope(date, "auto", "storage", "goog4_request");
  req.query = u.extra_query;
  req.query.emplace_back("X-Goog-Algorithm", "GOOG4-RSA-SHA256");
  req.query.emplace_back("X-Goog-Credential", u.client_email + "/" + scope);
  req.query.emplace_back("X-Goog-Date", AmzDate(u.now));
  req.query.emplace_back("X-Goog-Expires", std::to_string(u.expires.count()));
  req.query.emplace_back("X-Goog-SignedHeaders", names);
  req.payload_hash = std::string(kUnsignedPayload);
  // Built only now, once the query and the payload marker are complete; a parameter added later
  // would not be covered.
  const std::string canonical = CanonicalRequest(req);
  const std::string to_sign = "GOOG4-RSA-SHA256\n" + AmzDate(u.now) + "\n" + scope + "\n" + SHA256Hex(canonical);
  auto sig = RSASHA256Sign(u.private_key, to_sign);
  if (!sig) return util::Fail(sig.error());
  // Google expects this signature in hex, unlike the base64 of the Azure functions.
  return u.scheme_host + req.path + "?" + CanonicalQuery(req.query) + "&X-Goog-Signature=" + util::HexEncode(*sig);
}

}  // namespace tavrin::zpcapkit::objectstore::sign
