// The signing primitives of the three cloud providers, on OpenSSL 3 EVP:
// SigV4 (header and query forms), the Shared Key and service SAS strings of
// Blob Storage, and the RS256 assertion and V4 URLs of a service account.
// Kept apart from the stores so that the published vectors test them alone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"
#include "lib/util/headers.h"

namespace tavrin::zpcapkit::objectstore::sign {

using SysTime = std::chrono::system_clock::time_point;
using QueryList = std::vector<std::pair<std::string, std::string>>;  // decoded names and values

std::string SHA256Hex(std::string_view data);
// Raw 32-byte MAC.
std::string HMACSHA256(std::string_view key, std::string_view data);
// RFC 3986: unreserved characters stay, every other byte becomes "%XX"
// (upper-case hex); "/" stays when keep_slash.
std::string UriEncode(std::string_view text, bool keep_slash);
// "a=1&b=2" with names and values encoded, sorted by encoded name then
// value: the canonical query of SigV4 and V4 URLs, and the query sent.
std::string CanonicalQuery(const QueryList& query);

// "20130524T000000Z" and "20130524".
std::string AmzDate(SysTime t);
std::string DateStamp(SysTime t);

struct AwsCredentials {
  std::string access_key;
  std::string secret;
  std::string session;  // may be empty
};

// One request to sign: `path` is the canonical (already encoded) URI path;
// `headers` are the headers to sign, "host" among them.
struct V4Request {
  std::string method;
  std::string path;
  QueryList query;
  util::Headers headers;
  std::string payload_hash;
};

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline const std::string kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The canonical request, its signed-header list and the string to sign.
std::string CanonicalRequest(const V4Request& req, std::string* signed_headers = nullptr);
std::string SigV4Signature(const V4Request& req, const AwsCredentials& creds, std::string_view region,
                           std::string_view service, SysTime now);
// The "Authorization" value for header signing; the caller has put
// "x-amz-date" (and "x-amz-security-token" with a session) among the headers.
std::string SigV4Authorization(const V4Request& req, const AwsCredentials& creds, std::string_view region,
                               std::string_view service, SysTime now);
// The query of a presigned GET (host the only signed header), signature last.
std::string SigV4PresignQuery(V4Request req, const AwsCredentials& creds, std::string_view region,
                              std::string_view service, SysTime now, std::chrono::seconds expires);

// Blob Storage Shared Key: the string to sign of a request whose canonical
// resource is "/<account><encoded path>" plus its query.
std::string SharedKeyStringToSign(std::string_view method, const util::Headers& headers, std::string_view account,
                                  std::string_view encoded_path, const QueryList& query);
// "SharedKey <account>:<signature>"; the key is the account key in base64.
util::Result<std::string> SharedKeyAuthorization(std::string_view account, std::string_view base64_key,
                                                 std::string_view string_to_sign);

struct BlobSas {
  std::string account;
  std::string container;
  std::string blob;
  std::string permissions = "r";
  std::string expiry;  // "2024-05-01T12:00:00Z"
  std::string protocol = "https";
  std::string version;
};
std::string BlobSasStringToSign(const BlobSas& sas);
// The query of the service SAS, "sig" last.
util::Result<std::string> BlobSasQuery(const BlobSas& sas, std::string_view base64_key);

// RSA-SHA256 over data with a PKCS#8 (or traditional) PEM private key.
util::Result<std::string> RSASHA256Sign(std::string_view pem_key, std::string_view data);
std::string Base64URL(std::string_view data);  // unpadded

// The V4 signed URL of a service account (GOOG4-RSA-SHA256), host the only
// signed header. `scheme_host` is "https://storage.googleapis.com".
struct GoogleV4Url {
  std::string scheme_host;
  std::string bucket;
  std::string object;
  std::string method = "GET";
  std::string client_email;
  std::string private_key;
  SysTime now;
  std::chrono::seconds expires;
  QueryList extra_query;
  util::Headers extra_headers;  // signed beside host
};
util::Result<std::string> GoogleV4SignedUrl(const GoogleV4Url& u);

}  // namespace tavrin::zpcapkit::objectstore::sign
