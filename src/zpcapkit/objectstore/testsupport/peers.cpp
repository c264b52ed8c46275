#include "zpcapkit/objectstore/testsupport/peers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "lib/util/base64.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::zpcapkit::objectstore::testsupport {

namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The peers check what the clients sign with code of their own: the
// request as it arrived, decoded and encoded again the way the services do.

std::string Encode3986(std::string_view s) {
  // Bytes are taken as unsigned char so that those above 127 are valid arguments for isalnum and
  // print as two hex digits. A slash is encoded too: "a/b c" becomes "a%2Fb%20c".
  std::string out;
  // Holds a percent sign, two hex digits and the terminating NUL that snprintf writes.
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Text that PercentDecode rejects is passed on as it came, so a malformed escape does not fail the
// request at this point.
std::string Decode(std::string_view s) { return util::PercentDecode(s).value_or(std::string(s)); }

// Splits on "&" and "=" before decoding, so an encoded separator stays inside its value. Order and
// duplicates are kept, empty pieces are dropped, and a name without "=" gets an empty value:
// "a=1&&b" gives (a, 1) and (b, ""). Token also uses it for form bodies.
Pairs SplitQuery(std::string_view q) {
  Pairs out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (!part.empty())
      out.emplace_back(Decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the first match. A missing parameter and an empty one both give "", so callers that must
// tell them apart use HasParam.
std::string Param(const Pairs& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return "";
}
bool HasParam(const Pairs& q, std::string_view name) {
  return std::any_of(q.begin(), q.end(), [&](const auto& p) { return p.first == name; });
}

// Rebuilds the query for the text to be signed: pairs are encoded first and sorted afterwards, and
// a name without a value still gets its "=". The pairs (b, "x y") and (a, "") give "a=&b=x%20y".
// leave_out names the signature parameter, which cannot be part of the text it signs.
std::string SortedEncodedQuery(const Pairs& q, std::string_view leave_out) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : q)
    if (k != leave_out) parts.push_back(Encode3986(k) + "=" + Encode3986(v));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "&" : "") + parts[i];
  return out;
}

std::string Sha256Hex(std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// Returns the 32 raw bytes, not hex, because CheckSignature uses one result as the key of the next
// call and the Azure checks encode it as Base64.
std::string Hmac(std::string_view key, std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(d.data()),
       d.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Collapse(std::string_view v) {
  std::string out;
  // A gap is only remembered here and written when another character follows. That drops trailing
  // blanks, while the test on out drops leading ones: "  a \t b " becomes "a b".
  bool pending = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Keeps empty pieces and returns at least one element, so callers can rely on the count: "a//b"
// gives three pieces and "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// "20240501T120000Z" as seconds since the epoch.
std::optional<int64_t> ParseStamp(std::string_view s) {
  std::tm tm{};
  // The length is checked because strptime accepts text after the part it has matched; the form
  // has 8 + 1 + 6 + 1 = 16 characters. The copy supplies the terminating NUL that strptime needs.
  if (s.size() != 16 || !strptime(std::string(s).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return std::nullopt;
  // timegm reads the fields as UTC, as the "Z" demands; mktime would shift the result by the local
  // time zone.
  return static_cast<int64_t>(timegm(&tm));
}
// The dashed form, such as "2024-05-01T12:00:00Z", in which a SAS gives its expiry.
std::optional<int64_t> ParseIso(std::string_view s) {
  std::tm tm{};
  if (!strptime(std::string(s).c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Works character by character into a new string, so the "&" of an entity just written is not
// escaped a second time.
std::string XmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

// The result carries its own quotes, which is why callers place it directly after a colon.
std::string JsonString(std::string_view s) {
  std::string out;
  vxjson::AppendJSONString(out, s);
  return out;
}

// Both halves stay undecoded because the signature checks cover the path as it was sent; once
// decoded, "%2F" and "/" could not be told apart.
struct Target {
  std::string path;   // raw, as sent
  std::string query;  // raw
};
Target SplitTarget(const std::string& t) {
  auto q = t.find('?');
  if (q == std::string::npos) return {t, ""};
  return {t.substr(0, q), t.substr(q + 1)};
}

// "bytes=a-b" into (a, b).
std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view r) {
  if (!r.starts_with("bytes=")) return std::nullopt;
  r.remove_prefix(6);
  auto dash = r.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // A b of -1 stands for an open end: from_chars is not run when nothing follows the dash, so
  // "bytes=5-" gives (5, -1), and Download reads that as "up to the last byte".
  int64_t a = 0, b = -1;
  std::from_chars(r.data(), r.data() + dash, a);
  if (dash + 1 < r.size()) std::from_chars(r.data() + dash + 1, r.data() + r.size(), b);
  return std::make_pair(a, b);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// Gives an empty pointer when the PEM cannot be read, so callers must test the result. The BIO
// reads straight from the memory of pem and is freed before the function returns.
PKey ReadKey(const std::string& pem, bool is_private) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* k = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return PKey(k, &EVP_PKEY_free);
}

bool VerifyRsa(const std::string& public_pem, std::string_view data, std::string_view sig) {
  PKey key = ReadKey(public_pem, false);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // EVP_DigestVerify returns 1 for a match and 0 or a negative number otherwise, so only a
  // comparison with 1 is right; a plain truth test would let an error pass as success. An RSA key
  // uses PKCS #1 v1.5 padding by default, which is what RS256 means.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Maps the URL alphabet to the ordinary one and restores the padding that JWTs leave out: "YWI"
// becomes "YWI=" and decodes to "ab". Ordinary Base64 passes through unchanged, so Azure list
// markers can use it as well. Input that cannot be decoded gives an empty string.
std::string Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s.push_back('=');
  return util::Base64Decode(s).value_or("");
}

}  // namespace

// ---- the shared part ----

PeerBase::PeerBase(const std::filesystem::path& dir, std::string_view name)
    : cert_(testing::MakeSelfSignedCert(dir, name)) {}

PeerBase::~PeerBase() { Stop(); }

void PeerBase::Stop() {
  // server_ is null until Start has run, and the destructor comes through here as well.
  if (server_) server_->Stop();
}

// The handler looks for a scripted failure under mu_ and lets go of the lock before it calls
// Serve, which locks mu_ again where it needs to. Serve and ErrorReply belong to the concrete
// peer, so this must run from that class's constructor once its members are set, not from the
// PeerBase constructor.
void PeerBase::Start() {
  server_ = std::make_unique<testing::HttpServer>(
      [this](const HttpRequest& req) {
        {
          std::lock_guard lock(mu_);
          for (auto& f : failures_) {
            // The first live entry that matches wins, in the order they were added. A positive
            // count runs down to 0, after which the entry is skipped; a negative count does not
            // run out. With times = 2 the third matching request moves on to later entries or to
            // Serve. match runs with mu_ held, so it must not call peer methods that lock it.
            if (f.times != 0 && f.match(req)) {
              if (f.times > 0) --f.times;
              if (f.stall) {
                auto silent = ErrorReply(503, "ServiceUnavailable", "never sent");
                silent.delay = std::chrono::hours(1);  // cut short when the server stops
                return silent;
              }
              return ErrorReply(f.status, f.status == 503 ? "ServiceUnavailable" : "InternalError", "scripted failure");
            }
          }
        }
        return Serve(req);
      },
      testing::HttpServerTls{cert_.cert, cert_.key, {}});
}

// Reads the port from server_, so this and host() may be called only after Start.
std::string PeerBase::url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
std::string PeerBase::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
// The certificate is self-signed, so it also serves as the authority a client has to trust.
std::string PeerBase::ca_file() const { return cert_.cert.string(); }

void PeerBase::Put(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  objects_[key] = std::move(data);
}

// Returns a copy, which stays valid after the lock is released. An empty object gives an empty
// string and a missing one gives nullopt.
std::optional<std::string> PeerBase::Object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void PeerBase::Remove(const std::string& prefix) {
  std::lock_guard lock(mu_);
  // The map is sorted, so the keys that share a prefix lie next to each other from lower_bound on
  // and the loop can stop at the first other key. The prefix includes the bucket, and an empty one
  // removes all objects. erase returns the next iterator, which replaces the one it invalidates.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix);)
    it = objects_.erase(it);
}

size_t PeerBase::ObjectCount() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

void PeerBase::Fail(Match match, int status, int times) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(match), status, times});
}

void PeerBase::Stall(Match match) {
  std::lock_guard lock(mu_);
  // The count of -1 keeps the entry active for as long as the peer lives. The status of 0 is not
  // used, since the stall branch builds its own reply.
  failures_.push_back(Failure{std::move(match), 0, -1, true});
}

void PeerBase::IgnoreRange(bool ignore) {
  std::lock_guard lock(mu_);
  ignore_range_ = ignore;
}

// Takes the full map key, "bucket/key", and locks mu_ itself, so every Serve calls it before
// taking the lock for its remaining branches.
HttpResponse PeerBase::Download(const HttpRequest&, const std::string& key, std::string_view range) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return ErrorReply(404, "NoSuchKey", "The specified key does not exist.");
  const std::string& data = it->second;
  // With ignore_range_ set the whole object comes back with 200 instead of 206, which lets a test
  // see how a client copes with a server that disregards Range.
  if (range.empty() || ignore_range_) return HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, data};
  auto r = ParseRange(range);
  const int64_t size = static_cast<int64_t>(data.size());
  // A start at or beyond the end is refused, so a range request on an empty object gets 416 even
  // for "bytes=0-".
  if (!r || r->first >= size) return ErrorReply(416, "InvalidRange", "The requested range is not satisfiable");
  // An open or overlong end is cut to the last byte. For an object of 10 bytes, "bytes=4-" and
  // "bytes=4-99" both end at 9, while "bytes=4-6" returns 3 bytes with "bytes 4-6/10".
  const int64_t last = r->second < 0 || r->second >= size ? size - 1 : r->second;
  return HttpResponse{206,
                      {{"Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(size)},
                       {"Content-Type", "application/octet-stream"}},
                      data.substr(static_cast<size_t>(r->first), static_cast<size_t>(last - r->first + 1))};
}

// ---- S3 ----

S3Peer::S3Peer(const std::filesystem::path& dir) : PeerBase(dir, "s3peer") { Start(); }

std::vector<S3Peer::Encryption> S3Peer::encryption() const {
  std::lock_guard lock(mu_);
  return encryption_;
}
int S3Peer::completed_multipart_uploads() const {
  std::lock_guard lock(mu_);
  return completed_;
}
int S3Peer::signature_failures() const {
  std::lock_guard lock(mu_);
  return signature_failures_;
}

HttpResponse S3Peer::ErrorReply(int status, std::string_view code, std::string_view message) const {
  return HttpResponse{status,
                      {{"Content-Type", "application/xml"}},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                          "</Code><Message>" + XmlText(message) + "</Message><RequestId>1</RequestId></Error>"};
}

// Recomputes a Signature Version 4 from the request and returns nullopt on a match or the reason
// for refusal. The header form and the presigned query form fill the same variables first and then
// share the rest of the check. It reads only the request and constants, so it needs no lock.
std::optional<std::string> S3Peer::CheckSignature(const HttpRequest& req) const {
  const Target t = SplitTarget(req.target);
  const Pairs q = SplitQuery(t.query);
  std::string credential, signed_headers, signature, amz_date, payload;
  const std::string auth = req.Header("Authorization");
  if (auth.starts_with("AWS4-HMAC-SHA256 ")) {
    // 17 is the length of the scheme name with its space; the offsets below are likewise the
    // lengths of the labels they skip. The parts may come in any order, with or without blanks
    // after the commas.
    for (auto part : Split(auth.substr(17), ',')) {
      std::string_view p = util::TrimSpace(part);
      if (p.starts_with("Credential=")) credential = p.substr(11);
      if (p.starts_with("SignedHeaders=")) signed_headers = p.substr(14);
      if (p.starts_with("Signature=")) signature = p.substr(10);
    }
    amz_date = req.Header("x-amz-date");
    payload = req.Header("x-amz-content-sha256");
    // The signature covers only the hash the client states, so that hash has to be compared with
    // the body that really arrived, unless the client declares the payload unsigned.
    if (payload != "UNSIGNED-PAYLOAD" && payload != Sha256Hex(req.body)) return "payload hash does not match the body";
    auto when = ParseStamp(amz_date);
    // The clocks may differ by 900 seconds, or 15 minutes, in either direction.
    if (!when || std::abs(*when - Now()) > 900) return "request time too skewed";
  } else if (HasParam(q, "X-Amz-Signature")) {
    if (Param(q, "X-Amz-Algorithm") != "AWS4-HMAC-SHA256") return "unknown algorithm";
    credential = Param(q, "X-Amz-Credential");
    signed_headers = Param(q, "X-Amz-SignedHeaders");
    signature = Param(q, "X-Amz-Signature");
    amz_date = Param(q, "X-Amz-Date");
    // A presigned URL is made before any body exists, so this fixed word takes the place of the
    // hash in the signed text.
    payload = "UNSIGNED-PAYLOAD";
    // Stays 0 when the parameter is missing or is not a number, and is then refused below as not
    // positive. The upper limit of 604800 seconds is seven days.
    int64_t expires = 0;
    const std::string e = Param(q, "X-Amz-Expires");
    std::from_chars(e.data(), e.data() + e.size(), expires);
    auto when = ParseStamp(amz_date);
    if (!when || expires <= 0 || expires > 604800) return "bad expiry";
    // Serve compares this exact text to choose the error code, so the two strings must change
    // together. The URL still works in the very second it expires.
    if (Now() > *when + expires) return "Request has expired";
  } else {
    return "no signature";
  }
  // The credential has the form key/date/region/s3/aws4_request. The region is not compared with
  // anything, but it goes into the derived key, so it must be the one the client signed with.
  const auto scope = Split(credential, '/');
  if (scope.size() != 5 || scope[0] != kAccessKey || scope[3] != "s3" || scope[4] != "aws4_request")
    return "bad credential scope";
  // ParseStamp has already accepted amz_date, so at least eight characters are there to compare.
  if (amz_date.substr(0, 8) != scope[1]) return "date does not match the scope";
  std::string canon_headers;
  // Headers are taken in the order the client lists them and looked up without regard to case;
  // values of a repeated header are joined with commas. A header that is listed but was not sent
  // gives "name:" with nothing after it.
  for (const auto& name : Split(signed_headers, ';')) {
    std::string joined;
    for (const auto& [k, v] : req.headers)
      if (util::EqualFold(k, name)) joined += (joined.empty() ? "" : ",") + Collapse(v);
    canon_headers += name + ":" + joined + "\n";
  }
  if (signed_headers.find("host") == std::string::npos) return "host not signed";
  // canon_headers already ends in a newline, so the one added after it makes the blank line that
  // the format requires before the list of signed names.
  const std::string canonical = req.method + "\n" + t.path + "\n" + SortedEncodedQuery(q, "X-Amz-Signature") + "\n" +
                                canon_headers + "\n" + signed_headers + "\n" + payload;
  const std::string scope_text = scope[1] + "/" + scope[2] + "/s3/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope_text + "\n" + Sha256Hex(canonical);
  // The signing key is derived in four steps of date, region, service and terminator. Each raw
  // digest is the key for the next step, so changing the order or encoding a digest in between
  // would make all signatures fail.
  std::string key = Hmac(std::string("AWS4") + kSecret, scope[1]);
  key = Hmac(key, scope[2]);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  if (util::HexEncode(Hmac(key, to_sign)) != signature)
    return "The request signature we calculated does not match the signature you provided.";
  return std::nullopt;
}

// Checks the signature, then handles listing and download, which lock for themselves, and then
// treats all writes under one lock. The branch order matters: a PUT without uploadId stores a
// whole object, and what is left after the upload is started needs a known uploadId.
HttpResponse S3Peer::Serve(const HttpRequest& req) {
  if (auto bad = CheckSignature(req)) {
    std::lock_guard lock(mu_);
    ++signature_failures_;
    const bool expired = *bad == "Request has expired";
    return ErrorReply(403, expired ? "AccessDenied" : "SignatureDoesNotMatch", *bad);
  }
  const Target t = SplitTarget(req.target);
  const Pairs q = SplitQuery(t.query);
  // "/bucket" or "/bucket/key..."
  std::string_view path = t.path;
  path.remove_prefix(1);
  // The path is split before it is decoded, so an encoded slash cannot move the border between
  // bucket and key: "/b/a%2Fc" gives bucket "b" and key "a/c".
  const auto slash = path.find('/');
  const std::string bucket = Decode(path.substr(0, slash));
  const std::string key = slash == std::string_view::npos ? "" : Decode(path.substr(slash + 1));
  const std::string full = bucket + "/" + key;

  if (req.method == "GET" && key.empty() && Param(q, "list-type") == "2") {
    const std::string prefix = Param(q, "prefix");
    int max_keys = 1000;
    const std::string mk = Param(q, "max-keys");
    if (!mk.empty()) std::from_chars(mk.data(), mk.data() + mk.size(), max_keys);
    // Continuation tokens hold "+", "/" and "=" as real ones do.
    std::string after;
    if (HasParam(q, "continuation-token")) {
      const std::string tok = Param(q, "continuation-token");
      // A token is "t+/" followed by the Base64 of the last key already returned. A client that
      // puts it into the query without encoding it may not get it back intact.
      if (!tok.starts_with("t+/")) return ErrorReply(400, "InvalidArgument", "The continuation token is not valid.");
      after = util::Base64Decode(tok.substr(3)).value_or("");
    }
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu_);
      // upper_bound starts just after the last key returned, or at the start of the bucket on the
      // first page. Keys are sorted, so the first one from another bucket ends the scan, while one
      // that only lacks the prefix is skipped.
      for (auto it = objects_.upper_bound(bucket + "/" + after); it != objects_.end(); ++it) {
        if (!it->first.starts_with(bucket + "/")) break;
        const std::string k = it->first.substr(bucket.size() + 1);
        if (k.starts_with(prefix) && (after.empty() || k > after)) keys.push_back(k);
        // One key more than the page holds is collected to learn whether more follow. With
        // max-keys 2 and keys a, b, c, d, the scan stops at c, the page is cut to a and b, and the
        // token names b; the next page holds c and d and is not truncated.
        if (static_cast<int>(keys.size()) > max_keys) break;
      }
    }
    const bool truncated = static_cast<int>(keys.size()) > max_keys;
    if (truncated) keys.resize(static_cast<size_t>(max_keys));
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                       XmlText(bucket) + "</Name><Prefix>" + XmlText(prefix) + "</Prefix><KeyCount>" +
                       std::to_string(keys.size()) + "</KeyCount><MaxKeys>" + std::to_string(max_keys) +
                       "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
    // The size is a constant and not the object's length, so a test cannot learn lengths from a
    // listing.
    for (const auto& k : keys) body += "<Contents><Key>" + XmlText(k) + "</Key><Size>1</Size></Contents>";
    if (truncated) body += "<NextContinuationToken>t+/" + util::Base64Encode(keys.back()) + "</NextContinuationToken>";
    body += "</ListBucketResult>";
    return HttpResponse{200, {{"Content-Type", "application/xml"}}, body};
  }
  // Must stay above the lock below, because Download takes mu_ itself.
  if (req.method == "GET" && !key.empty()) return Download(req, full, req.Header("Range"));

  std::lock_guard lock(mu_);
  // Notes the encryption headers of a plain PUT and of the start of a multipart upload, under the
  // key without its bucket. Parts and completion add no entry. It changes shared state and relies
  // on the lock taken just above.
  auto sse = [&] {
    encryption_.push_back(
        Encryption{key, req.Header("x-amz-server-side-encryption"), req.Header("x-amz-server-side-encryption-aws-kms-key-id")});
  };
  if (req.method == "PUT" && !HasParam(q, "uploadId")) {
    sse();
    objects_[full] = req.body;
    // The ETag is the first 32 hex digits of the SHA-256 in quotes. It has the length of an MD5
    // but is not one, so clients must treat it as opaque.
    return HttpResponse{200, {{"ETag", "\"" + Sha256Hex(req.body).substr(0, 32) + "\""}}, ""};
  }
  if (req.method == "POST" && HasParam(q, "uploads")) {
    sse();
    const std::string id = "upload-" + std::to_string(next_upload_++);
    // The target is fixed here; completion writes to this stored key and not to the one in its own
    // URL.
    uploads_[id].key = full;
    return HttpResponse{200, {{"Content-Type", "application/xml"}},
                        "<InitiateMultipartUploadResult><Bucket>" + XmlText(bucket) + "</Bucket><Key>" + XmlText(key) +
                            "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>"};
  }
  // A missing uploadId is looked up as "" and not found, so other requests without a known upload
  // end here with 404 and do not reach the 405 at the bottom.
  auto up = uploads_.find(Param(q, "uploadId"));
  if (up == uploads_.end()) return ErrorReply(404, "NoSuchUpload", "The specified upload does not exist.");
  if (req.method == "PUT") {
    int n = 0;
    const std::string pn = Param(q, "partNumber");
    std::from_chars(pn.data(), pn.data() + pn.size(), n);
    const std::string etag = "\"" + Sha256Hex(req.body).substr(0, 32) + "\"";
    // Sending a part number again replaces the earlier data and ETag, so completion must list the
    // ETag of the latest one.
    up->second.parts[n] = {etag, req.body};
    return HttpResponse{200, {{"ETag", etag}}, ""};
  }
  if (req.method == "DELETE") {
    uploads_.erase(up);
    return HttpResponse{204, {}, ""};
  }
  if (req.method == "POST") {
    // The listed parts, in order, with the ETags they were given.
    std::string data;
    // Parts have to be listed as 1, 2, 3 and so on without gaps, although they may have been
    // uploaded in any order.
    int expect = 1;
    std::string_view doc = req.body;
    for (size_t at = doc.find("<Part>"); at != std::string_view::npos; at = doc.find("<Part>", at + 1)) {
      auto num_at = doc.find("<PartNumber>", at) + 12;
      auto etag_at = doc.find("<ETag>", at) + 6;
      int n = 0;
      std::from_chars(doc.data() + num_at, doc.data() + doc.size(), n);
      std::string etag(doc.substr(etag_at, doc.find("</ETag>", etag_at) - etag_at));
      // A client may write the quotes of an ETag as entities or as plain characters; both are
      // brought to the plain form in which the tag was stored.
      for (std::string::size_type p; (p = etag.find("&quot;")) != std::string::npos;) etag.replace(p, 6, "\"");
      auto part = up->second.parts.find(n);
      // A refusal leaves the upload and the object map as they were, because the object is stored
      // only after the whole list has been accepted. The client can therefore send a corrected
      // list.
      if (n != expect++ || part == up->second.parts.end() || part->second.first != etag)
        return ErrorReply(400, "InvalidPart", "One or more of the specified parts could not be found.");
      data += part->second.second;
    }
    objects_[up->second.key] = std::move(data);
    uploads_.erase(up);
    ++completed_;
    return HttpResponse{200, {{"Content-Type", "application/xml"}},
                        "<CompleteMultipartUploadResult><Key>" + XmlText(key) + "</Key></CompleteMultipartUploadResult>"};
  }
  return ErrorReply(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

// ---- GCS ----

GcsSim::GcsSim(const std::filesystem::path& dir, std::string private_key_pem, std::string client_email)
    : PeerBase(dir, "gcssim"), private_key_(std::move(private_key_pem)), email_(std::move(client_email)) {
  // Derives the public half from the private key once, so that Token and CheckSignedUrl verify
  // with the public key alone. If the key cannot be read, public_key_ stays empty and VerifyRsa
  // returns false for every signature.
  PKey key = ReadKey(private_key_, true);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (key) PEM_write_bio_PUBKEY(out.get(), key.get());
  char* data = nullptr;
  // data points into memory owned by the BIO, so it has to be copied before the BIO is freed.
  long n = BIO_get_mem_data(out.get(), &data);
  public_key_.assign(data, static_cast<size_t>(n));
  Start();
}

// token_uri points back at this peer, and Token requires the same URL as the "aud" claim. It
// contains the port, so the server must be running.
std::string GcsSim::ServiceAccountJson() const {
  return "{\"type\":\"service_account\",\"project_id\":\"peer-project\",\"private_key_id\":\"k1\",\"private_key\":" +
         JsonString(private_key_) + ",\"client_email\":" + JsonString(email_) + ",\"token_uri\":" +
         JsonString(url() + "/token") + "}";
}

namespace {
// AuthorizedUserJson hands these three values out and Token expects them back, so both read the
// same constants.
constexpr std::string_view kUserClientID = "sim-client.apps.googleusercontent.com";
constexpr std::string_view kUserClientSecret = "sim-client-secret";
constexpr std::string_view kUserRefreshToken = "1//sim-refresh-token";
}  // namespace

std::string GcsSim::AuthorizedUserJson() const {
  return "{\"type\":\"authorized_user\",\"client_id\":" + JsonString(kUserClientID) +
         ",\"client_secret\":" + JsonString(kUserClientSecret) + ",\"refresh_token\":" +
         JsonString(kUserRefreshToken) + ",\"token_uri\":" + JsonString(url() + "/token") + "}";
}

// Locks mu_, so the caller must not hold it. The token stays valid until RevokeTokens is called;
// the expires_in sent with it is not enforced here.
std::string GcsSim::MintToken() {
  std::lock_guard lock(mu_);
  const std::string token = "ya29.sim-" + std::to_string(++tokens_);
  valid_tokens_.push_back(token);
  return token;
}

int GcsSim::refresh_grants() const {
  std::lock_guard lock(mu_);
  return refresh_grants_;
}

void GcsSim::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}
int GcsSim::tokens_issued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}
void GcsSim::RevokeTokens() {
  std::lock_guard lock(mu_);
  // The counter is left alone, so a token issued later does not repeat the text of a revoked one.
  valid_tokens_.clear();
}

// The JSON error carries only the number and the message, so the code is ignored and calls in this
// class pass "" for it.
HttpResponse GcsSim::ErrorReply(int status, std::string_view, std::string_view message) const {
  return HttpResponse{status,
                      {{"Content-Type", "application/json"}},
                      "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":" + JsonString(message) + "}}"};
}

// Serves two grants: a refresh token compared with fixed values, and a JWT signed with the service
// account key. On success both add a new token to valid_tokens_, which Serve consults.
HttpResponse GcsSim::Token(const HttpRequest& req) {
  const Pairs form = SplitQuery(req.body);
  if (Param(form, "grant_type") == "refresh_token") {
    if (Param(form, "client_id") != kUserClientID || Param(form, "client_secret") != kUserClientSecret ||
        Param(form, "refresh_token") != kUserRefreshToken)
      return HttpResponse{400, {}, "{\"error\":\"invalid_grant\",\"error_description\":\"Bad Request\"}"};
    {
      // This lock has to end with its block, because MintToken takes mu_ again.
      std::lock_guard lock(mu_);
      ++refresh_grants_;
    }
    return HttpResponse{200,
                        {{"Content-Type", "application/json"}},
                        "{\"access_token\":\"" + MintToken() + "\",\"expires_in\":3599,\"token_type\":\"Bearer\"}"};
  }
  if (Param(form, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
    return HttpResponse{400, {}, "{\"error\":\"unsupported_grant_type\"}"};
  const auto parts = Split(Param(form, "assertion"), '.');
  if (parts.size() != 3) return HttpResponse{400, {}, "{\"error\":\"invalid_grant\"}"};
  // A JWT signature covers the first two parts in their encoded form with the dot between them, so
  // the check runs on that text before anything is decoded.
  if (!VerifyRsa(public_key_, parts[0] + "." + parts[1], Base64UrlDecode(parts[2])))
    return HttpResponse{400, {}, "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid JWT Signature.\"}"};
  auto header = vxjson::Parse(Base64UrlDecode(parts[0]));
  auto claims = vxjson::Parse(Base64UrlDecode(parts[1]));
  if (!header || !claims || !header->object_if() || !claims->object_if())
    return HttpResponse{400, {}, "{\"error\":\"invalid_grant\"}"};
  const auto& c = *claims->object_if();
  const int64_t iat = c.AsInt64("iat"), exp = c.AsInt64("exp");
  // The token must not have expired and may last 3600 seconds at most: an iat of 1000 with an exp
  // of 4601 spans 3601 and is refused. "aud" must name this very peer, port included.
  if (header->object_if()->AsString("alg") != "RS256" || c.AsString("iss") != email_ ||
      c.AsString("aud") != url() + "/token" || c.AsString("scope").empty() || exp <= Now() || exp - iat > 3600)
    return HttpResponse{400, {}, "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid JWT claims.\"}"};
  std::lock_guard lock(mu_);
  const std::string token = "ya29.sim-" + std::to_string(++tokens_);
  valid_tokens_.push_back(token);
  return HttpResponse{200,
                      {{"Content-Type", "application/json"}},
                      "{\"access_token\":\"" + token + "\",\"expires_in\":3599,\"token_type\":\"Bearer\"}"};
}

// Checks a V4 signed URL against the service account's public key and returns nullopt or the
// reason for refusal. Unlike the S3 check, it accepts "host" as the only signed header, so the
// canonical text can name that header directly.
std::optional<std::string> GcsSim::CheckSignedUrl(const HttpRequest& req, const std::string& path,
                                                  const std::string& query) const {
  const Pairs q = SplitQuery(query);
  if (Param(q, "X-Goog-Algorithm") != "GOOG4-RSA-SHA256") return "unknown algorithm";
  if (Param(q, "X-Goog-SignedHeaders") != "host") return "only host may be signed";
  const auto scope = Split(Param(q, "X-Goog-Credential"), '/');
  if (scope.size() != 5 || scope[0] != email_ || scope[2] != "auto" || scope[3] != "storage" ||
      scope[4] != "goog4_request")
    return "bad credential";
  const std::string date = Param(q, "X-Goog-Date");
  auto when = ParseStamp(date);
  // As with S3, a missing or unreadable value stays 0 and is refused, and seven days is the limit.
  int64_t expires = 0;
  const std::string e = Param(q, "X-Goog-Expires");
  std::from_chars(e.data(), e.data() + e.size(), expires);
  if (!when || expires <= 0 || expires > 604800) return "bad expiry";
  if (Now() > *when + expires) return "Request has expired";
  const std::string canonical = req.method + "\n" + path + "\n" + SortedEncodedQuery(q, "X-Goog-Signature") +
                                "\nhost:" + req.Header("Host") + "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string to_sign = "GOOG4-RSA-SHA256\n" + date + "\n" + scope[1] + "/auto/storage/goog4_request\n" +
                              Sha256Hex(canonical);
  // The signature arrives as hex, but RSA verification needs the raw bytes; text that is not valid
  // hex is refused like a wrong signature.
  auto sig = util::HexDecode(Param(q, "X-Goog-Signature"));
  if (!sig || !VerifyRsa(public_key_, to_sign, *sig)) return "The request signature we calculated does not match";
  return std::nullopt;
}

// There are three ways in: the token endpoint needs no credentials, a signed URL carries its own
// proof, and everything else needs a bearer token that is still on the list.
HttpResponse GcsSim::Serve(const HttpRequest& req) {
  const Target t = SplitTarget(req.target);
  const Pairs q = SplitQuery(t.query);
  if (req.method == "POST" && t.path == "/token") return Token(req);
  if (HasParam(q, "X-Goog-Signature")) {
    if (auto bad = CheckSignedUrl(req, t.path, t.query))
      return HttpResponse{403, {{"Content-Type", "application/xml"}},
                          "<Error><Code>SignatureDoesNotMatch</Code><Message>" + XmlText(*bad) + "</Message></Error>"};
    // "/bucket/object"
    return Download(req, Decode(t.path.substr(1)), req.Header("Range"));
  }
  {
    // The block ends the lock before the branches below take it again, either directly or through
    // Download.
    std::lock_guard lock(mu_);
    const std::string auth = req.Header("Authorization");
    if (!auth.starts_with("Bearer ") ||
        std::find(valid_tokens_.begin(), valid_tokens_.end(), auth.substr(7)) == valid_tokens_.end())
      return ErrorReply(401, "", "Invalid Credentials");
  }
  static constexpr std::string_view kObjects = "/storage/v1/b/";
  static constexpr std::string_view kUpload = "/upload/storage/v1/b/";
  if (t.path.starts_with(kObjects)) {
    const std::string rest = t.path.substr(kObjects.size());
    // Separates the bucket from the object part. "b1/o" has "/o" at 2 and a size of 4, so it is a
    // listing; "b1/o/a%2Fb" goes on with "/o/" and names object "a/b".
    const auto o = rest.find("/o");
    const std::string bucket = Decode(rest.substr(0, o));
    if (req.method == "GET" && rest.size() == o + 2) {
      // The exact field list is demanded, so a client that asks for more or for less fails its
      // test.
      if (Param(q, "fields") != "items(name),nextPageToken") return ErrorReply(400, "", "unexpected fields");
      const std::string prefix = Param(q, "prefix");
      size_t start = 0;
      if (HasParam(q, "pageToken")) {
        const std::string tok = Param(q, "pageToken");
        if (!tok.starts_with("p+/=")) return ErrorReply(400, "", "Invalid page token");
        // The number after the four characters "p+/=" is an index into the matching names, which
        // are collected anew for each request. Objects added or removed between two pages
        // therefore shift the position. With a page size of 2 and five names the tokens carry 2
        // and then 4, and the third page has none.
        std::from_chars(tok.data() + 4, tok.data() + tok.size(), start);
      }
      std::vector<std::string> names;
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : objects_)
        if (k.starts_with(bucket + "/") && k.substr(bucket.size() + 1).starts_with(prefix))
          names.push_back(k.substr(bucket.size() + 1));
      std::string body = "{";
      const size_t end = std::min(names.size(), start + static_cast<size_t>(page_size_));
      // An empty page leaves out "items" altogether instead of sending an empty array, so clients
      // must cope with the missing field.
      if (end > start) {
        body += "\"items\":[";
        for (size_t i = start; i < end; ++i) body += (i > start ? "," : "") + std::string("{\"name\":") + JsonString(names[i]) + "}";
        body += "]";
      }
      // The comma is needed only when "items" was written before it.
      if (end < names.size()) body += std::string(end > start ? "," : "") + "\"nextPageToken\":\"p+/=" + std::to_string(end) + "\"";
      body += "}";
      return HttpResponse{200, {{"Content-Type", "application/json"}}, body};
    }
    if (req.method == "GET" && rest.compare(o, 3, "/o/") == 0 && Param(q, "alt") == "media")
      return Download(req, bucket + "/" + Decode(rest.substr(o + 3)), req.Header("Range"));
  }
  if (t.path.starts_with(kUpload) && req.method == "POST") {
    const std::string rest = t.path.substr(kUpload.size());
    const std::string bucket = Decode(rest.substr(0, rest.find("/o")));
    const std::string name = Param(q, "name");
    std::lock_guard lock(mu_);
    if (Param(q, "uploadType") == "media") {
      objects_[bucket + "/" + name] = req.body;
      return HttpResponse{200, {{"Content-Type", "application/json"}}, "{\"name\":" + JsonString(name) + "}"};
    }
    if (Param(q, "uploadType") == "resumable") {
      // The session remembers the target, so later chunks are matched by upload_id alone and the
      // name need not be sent again.
      const std::string id = "sess" + std::to_string(next_session_++);
      sessions_[id] = Session{bucket + "/" + name, ""};
      return HttpResponse{200, {{"Location", url() + t.path + "?uploadType=resumable&upload_id=" + id}}, ""};
    }
  }
  if (t.path.starts_with(kUpload) && req.method == "PUT") {
    std::lock_guard lock(mu_);
    auto s = sessions_.find(Param(q, "upload_id"));
    if (s == sessions_.end()) return ErrorReply(404, "", "No such upload session");
    // "bytes a-b/*" or "bytes a-b/total"
    const std::string cr = req.Header("Content-Range");
    // Stays -1 when the header is missing or has no start number, which can equal no stored size
    // and so is refused below.
    int64_t a = -1;
    if (cr.starts_with("bytes ")) std::from_chars(cr.data() + 6, cr.data() + cr.size(), a);
    // Each chunk must begin exactly where the stored data ends: after 262144 bytes the next header
    // has to start with "bytes 262144-".
    if (a != static_cast<int64_t>(s->second.data.size())) return ErrorReply(400, "", "chunk out of order");
    s->second.data += req.body;
    if (cr.ends_with("/*")) {
      if (req.body.size() % (256 * 1024) != 0) return ErrorReply(400, "", "chunk not a multiple of 256 KiB");
      return HttpResponse{308, {{"Range", "bytes=0-" + std::to_string(s->second.data.size() - 1)}}, ""};
    }
    // A stated total marks the last chunk and must equal all the bytes gathered. Only then does
    // the object become visible, and the session is erased after its key and data have been used.
    const std::string total = cr.substr(cr.rfind('/') + 1);
    if (total != std::to_string(s->second.data.size())) return ErrorReply(400, "", "size mismatch");
    objects_[s->second.key] = std::move(s->second.data);
    sessions_.erase(s);
    return HttpResponse{200, {{"Content-Type", "application/json"}}, "{}"};
  }
  return ErrorReply(404, "", "Not Found");
}

// ---- Azure ----

AzurePeer::AzurePeer(const std::filesystem::path& dir) : PeerBase(dir, "azurepeer") {
  // Kept in Base64, the form in which Azure clients take an account key; both checks decode it
  // before the HMAC. It must be set before Start, since the handler reads it without a lock.
  key_ = util::Base64Encode(std::string("tavrin-azure-peer-account-key-64-bytes-long-for-hmac-signing!!"));
  Start();
}

void AzurePeer::SetPageSize(int n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}

HttpResponse AzurePeer::ErrorReply(int status, std::string_view code, std::string_view message) const {
  return HttpResponse{status,
                      {{"Content-Type", "application/xml"}, {"x-ms-error-code", std::string(code)}},
                      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + std::string(code) +
                          "</Code><Message>" + XmlText(message) + "</Message></Error>"};
}

// Rebuilds the SharedKey text from the method, fixed headers, x-ms- headers, path and query, and
// compares the complete Authorization value.
std::optional<std::string> AzurePeer::CheckSharedKey(const HttpRequest& req, const std::string& path,
                                                     const std::string& query) const {
  if (req.Header("x-ms-version").empty()) return "x-ms-version missing";
  std::vector<std::string> lines{req.method};
  // The order of this list is part of the signed text, and a header that was not sent still
  // contributes an empty line. Reordering or dropping an entry would make every signature fail.
  for (const char* h : {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type", "Date",
                        "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string v = req.Header(h);
    // A length of zero is signed as an empty line, not as "0".
    if (std::string_view(h) == "Content-Length" && v == "0") v.clear();
    lines.push_back(v);
  }
  // The map sorts the lower-cased names, which is the order the signed text needs.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : req.headers) {
    std::string lower = util::ToLower(k);
    if (lower.starts_with("x-ms-")) ms[lower] = Collapse(v);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  for (const auto& [k, v] : ms) text += k + ":" + v + "\n";
  // The path already begins with the account name, so the account appears twice, as in
  // "/acct/acct/container/blob".
  text += "/" + std::string(kAccount) + path;
  // Parameters are grouped under lower-cased names and sorted, and the values of one name are
  // sorted and joined with commas. A container listing ends in "\ncomp:list\nrestype:container".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : SplitQuery(query)) params[util::ToLower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    text += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) text += (i ? "," : "") + vs[i];
  }
  const std::string want = "SharedKey " + std::string(kAccount) + ":" +
                           util::Base64Encode(Hmac(util::Base64Decode(key_).value_or(""), text));
  if (req.Header("Authorization") != want) return "Server failed to authenticate the request.";
  return std::nullopt;
}

// Accepts only a SAS for a single blob with read permission over https that has not expired, and
// then recomputes its signature.
std::optional<std::string> AzurePeer::CheckSas(const std::string& path, const std::string& query) const {
  const Pairs q = SplitQuery(query);
  if (Param(q, "sr") != "b") return "only blob SAS";
  if (Param(q, "sp").find('r') == std::string::npos) return "read not permitted";
  if (Param(q, "spr") != "https") return "protocol not allowed";
  auto se = ParseIso(Param(q, "se"));
  if (!se || Now() > *se) return "Signed expiry time has passed";
  // "/account/container/blob" -> "/blob/account/container/blob", decoded.
  const std::string resource = "/blob" + Decode(path);
  // The position of each value is part of what is signed, so absent ones stay as empty lines, and
  // so does the fixed empty entry after "sr". The 16 fields are joined by 15 newlines with none at
  // the end.
  const std::vector<std::string> fields{Param(q, "sp"), Param(q, "st"),  Param(q, "se"),  resource,
                                        Param(q, "si"), Param(q, "sip"), Param(q, "spr"), Param(q, "sv"),
                                        Param(q, "sr"), "",              Param(q, "ses"), Param(q, "rscc"),
                                        Param(q, "rscd"), Param(q, "rsce"), Param(q, "rscl"), Param(q, "rsct")};
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) text += (i ? "\n" : "") + fields[i];
  if (util::Base64Encode(Hmac(util::Base64Decode(key_).value_or(""), text)) != Param(q, "sig"))
    return "Signature did not match.";
  return std::nullopt;
}

// Requires the account in the path, then takes the presence of "sig" as the sign of a SAS, which
// may only read; all other requests need SharedKey. Listing and download come before the branches
// that write.
HttpResponse AzurePeer::Serve(const HttpRequest& req) {
  const Target t = SplitTarget(req.target);
  const Pairs q = SplitQuery(t.query);
  const std::string prefix = "/" + std::string(kAccount) + "/";
  if (!t.path.starts_with(prefix)) return ErrorReply(400, "InvalidUri", "unknown account");
  if (HasParam(q, "sig")) {
    if (req.method != "GET") return ErrorReply(403, "AuthorizationPermissionMismatch", "read only");
    if (auto bad = CheckSas(t.path, t.query)) return ErrorReply(403, "AuthenticationFailed", *bad);
  } else if (auto bad = CheckSharedKey(req, t.path, t.query)) {
    return ErrorReply(403, "AuthenticationFailed", *bad);
  }
  const std::string rest = Decode(t.path.substr(prefix.size()));
  const auto slash = rest.find('/');
  const std::string container = rest.substr(0, slash);
  const std::string blob = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (req.method == "GET" && blob.empty() && Param(q, "comp") == "list" && Param(q, "restype") == "container") {
    const std::string pre = Param(q, "prefix");
    const std::string marker = Param(q, "marker");
    std::vector<std::string> names;
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : objects_) {
      if (!k.starts_with(container + "/")) continue;
      std::string n = k.substr(container.size() + 1);
      // The marker is the first name not yet returned, so the comparison includes it; the S3 token
      // names the last one returned and excludes it. With a page size of 2 and names a, b, c, the
      // marker stands for c and the next page starts with c.
      if (n.starts_with(pre) && (marker.empty() || n >= Base64UrlDecode(marker))) names.push_back(n);
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ServiceEndpoint=\"" + url() +
                       "/" + kAccount + "/\" ContainerName=\"" + XmlText(container) + "\"><Prefix>" + XmlText(pre) +
                       "</Prefix><Blobs>";
    const size_t end = std::min(names.size(), static_cast<size_t>(page_size_));
    for (size_t i = 0; i < end; ++i)
      body += "<Blob><Name>" + XmlText(names[i]) + "</Name><Properties><BlobType>BlockBlob</BlobType></Properties></Blob>";
    // NextMarker is written on each page; when it is empty the listing is complete.
    body += "</Blobs><NextMarker>";
    if (end < names.size()) {
      // Markers are opaque; this one needs encoding in the query.
      std::string m = util::Base64Encode(names[end]);
      body += XmlText(m);
    }
    body += "</NextMarker></EnumerationResults>";
    return HttpResponse{200, {{"Content-Type", "application/xml"}}, body};
  }
  if (req.method == "GET" && !blob.empty()) {
    // x-ms-range takes precedence when a client sends both headers.
    std::string range = req.Header("x-ms-range");
    if (range.empty()) range = req.Header("Range");
    return Download(req, container + "/" + blob, range);
  }
  std::lock_guard lock(mu_);
  if (req.method == "PUT" && Param(q, "comp") == "block") {
    // Blocks wait here by blob and id and do not show in objects_ until a block list names them.
    // Sending the same id again replaces its data.
    blocks_[container + "/" + blob][Param(q, "blockid")] = req.body;
    return HttpResponse{201, {}, ""};
  }
  if (req.method == "PUT" && Param(q, "comp") == "blocklist") {
    auto& staged = blocks_[container + "/" + blob];
    std::string data;
    std::string_view doc = req.body;
    // The order of the ids in the document decides the order of the data, whatever order the
    // blocks came in. An unknown id is refused before the object is touched, so the old content
    // and the staged blocks remain.
    for (size_t at = doc.find("<Latest>"); at != std::string_view::npos; at = doc.find("<Latest>", at + 1)) {
      const size_t from = at + 8;
      const std::string id(doc.substr(from, doc.find("</Latest>", from) - from));
      auto b = staged.find(id);
      if (b == staged.end()) return ErrorReply(400, "InvalidBlockList", "The specified block list is invalid.");
      data += b->second;
    }
    objects_[container + "/" + blob] = std::move(data);
    // Staged blocks that the list did not name are dropped as well. staged refers to this entry
    // and must not be used after the erase.
    blocks_.erase(container + "/" + blob);
    return HttpResponse{201, {}, ""};
  }
  if (req.method == "PUT" && !HasParam(q, "comp")) {
    // The reply's message is simply the name of the header that is missing or has another value.
    if (req.Header("x-ms-blob-type") != "BlockBlob") return ErrorReply(400, "MissingRequiredHeader", "x-ms-blob-type");
    objects_[container + "/" + blob] = req.body;
    return HttpResponse{201, {}, ""};
  }
  return ErrorReply(400, "UnsupportedHttpVerb", "The resource doesn't support the specified HTTP verb.");
}

}  // namespace tavrin::zpcapkit::objectstore::testsupport
