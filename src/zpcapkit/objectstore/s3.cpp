// The S3 store: SigV4-signed REST calls (ListObjectsV2, GetObject with
// Range, PutObject and multipart uploads) and presigned GETs.
#include <atomic>
#include <optional>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "zpcapkit/objectstore/awscreds.h"
#include "zpcapkit/objectstore/internal.h"
#include "zpcapkit/objectstore/sign.h"

namespace tavrin::zpcapkit::objectstore {

namespace {

using detail::MakeRequest;

// Uploads and ranged reads both split at this size. S3 refuses a multipart upload in which a part
// other than the last is under 5 MiB, so lowering it would break Upload even though reads would
// still work.
constexpr int64_t kPartSize = 5 * 1024 * 1024;
constexpr size_t kPartsInFlight = 4;
constexpr int kListPageSize = 500;
// 7 × 86400 seconds, the longest X-Amz-Expires that SigV4 allows. The error text in SignedUrl
// spells out the 7 days, so the two have to change together.
constexpr std::chrono::seconds kMaxPresignLifetime{604800};


// Requests share one path: Credentials picks the keys, Signed builds and signs the request, then
// Exchange buffers a small reply or a streaming GET feeds a Sink. No method reassigns a field
// after construction, which lets the part jobs of ReadRangeInto share one instance.
class S3 final : public ObjectStore {
 public:
  S3(const Configuration& c, detail::ParsedEndpoint base, bool path_style)
      : bucket_(c.Bucket),
        region_(c.Region),
        base_(std::move(base)),
        path_style_(path_style),
        transport_(detail::MakeTransport(c)) {
    // An explicit key wins over the ambient chain, so at most one of the two sources is set. With
    // neither, construction still succeeds and Credentials fails on each call instead.
    if (!c.Key.empty()) static_creds_ = sign::AwsCredentials{c.Key, c.Secret, c.Session};
    else if (c.AmbientCredentials) ambient_ = std::make_unique<detail::AwsCredentialChain>(c.Region);
  }

  util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const CallContext& ctx, const std::string& name) override {
    logctl::Debugf("Reading %s", name);
    std::string body;
    // The object is gathered in memory before the caller gets a stream, so a transfer that fails
    // midway returns an error and not a truncated body.
    auto r = GetWhole(ctx, name, [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!r) return util::Fail(util::Errorf("GetObject: %w", r.error()));
    return detail::MemoryStream(std::move(body));
  }

  // Follows continuation tokens page by page: 1200 keys arrive as 500, 500 and 200. No delimiter
  // is sent, so keys at any depth below the prefix are listed. If a later page fails, the names
  // already collected stay in the result beside the error, so check the error before treating the
  // list as complete.
  Listing ReadDir(const CallContext& ctx, const std::string& prefix) override {
    Listing out;
    std::optional<std::string> token;
    for (int page = 1;; ++page) {
      sign::QueryList q{{"list-type", "2"}, {"max-keys", std::to_string(kListPageSize)}, {"prefix", prefix}};
      if (token) q.emplace_back("continuation-token", *token);
      auto reply = SendBucket(ctx, "GET", q);
      // Folds a failed request and an unparsable body into one result, so both are reported below
      // with the page number.
      util::Result<std::vector<std::pair<std::string, std::string>>> leaves =
          reply ? detail::XmlLeaves(reply->body) : util::Result<std::vector<std::pair<std::string, std::string>>>(
                                                        util::Fail(reply.error()));
      if (!leaves) {
        out.error = util::Errorf("Failed to get page %v, %w", page, leaves.error());
        return out;
      }
      // Dropping the old token matters: a last page without one would otherwise request the same
      // page again.
      token.reset();
      bool truncated = false;
      for (const auto& [k, v] : *leaves) {
        if (k == "ListBucketResult/Contents/Key") out.names.push_back(v);
        if (k == "ListBucketResult/NextContinuationToken" && !v.empty()) token = v;
        if (k == "ListBucketResult/IsTruncated") truncated = v == "true";
      }
      if (!token || !truncated) return out;
    }
  }

  util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const CallContext& ctx, const std::string& name,
                                                               int64_t offset, int64_t length) override {
    // HTTP ranges include their last byte, hence the - 1: offset 100 and length 50 give
    // bytes=100-149. This text is only logged; RangedPart builds the header itself.
    const std::string range = util::Sprintf("bytes=%d-%d", offset, offset + length - 1);
    logctl::Debugf("Reading %s range: %s. %d bytes", name, range, length);
    std::string body;
    // Reserves at most 20 MiB up front, so a huge requested length doesn't allocate everything
    // before a byte has arrived. A longer body grows as it is appended.
    body.reserve(static_cast<size_t>(std::min<int64_t>(length, kPartSize * 4)));
    auto n = RangedPart(ctx, name, offset, length, [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!n) return util::Fail(util::Errorf("GetObject: %w", n.error()));
    return detail::MemoryStream(std::move(body));
  }

  util::Result<int64_t> ReadRangeInto(const CallContext& ctx, const std::string& name, int64_t offset, int64_t length,
                                      WriterAt& destination) override {
    const std::string range = util::Sprintf("bytes=%d-%d", offset, offset + length - 1);
    logctl::Debugf("Reading %s range: %s. %d bytes", name, range, length);
    // Without this check a zero length would leave the job list empty, and the code below expects
    // at least one job.
    if (length <= 0) return int64_t{0};
    std::vector<std::function<util::Status()>> jobs;
    // Atomic because the part jobs can add to it from different threads.
    std::atomic<int64_t> written{0};
    for (int64_t at = 0; at < length; at += kPartSize) {
      const int64_t part = std::min(kPartSize, length - at);
      // The loop values are copied because they change with each turn, while the arguments and the
      // counter are held by reference. Those must outlive the jobs, so this method may not return
      // while a job is still running.
      jobs.push_back([this, &ctx, &name, &destination, &written, offset, at, part]() -> util::Status {
        // The destination position counts from the start of the range, not of the object. With
        // offset 1000 and length 12 MiB, the third job reads 2 MiB at object offset 1000 +
        // 10485760 and writes it at 10485760.
        int64_t pos = at;
        auto n = RangedPart(ctx, name, offset + at, part, [&](std::string_view p) -> util::Status {
          auto w = destination.WriteAt(p, pos);
          if (!w) return util::Fail(w.error());
          if (*w != p.size()) return util::Fail("short write");
          pos += static_cast<int64_t>(p.size());
          written += static_cast<int64_t>(p.size());
          return util::Ok();
        });
        if (!n) return util::Fail(util::Errorf("GetObject: %w", n.error()));
        return util::Ok();
      });
    }
    // A range that fits in one part runs directly on the calling thread and skips the pool.
    util::Status s = jobs.size() == 1 ? jobs.front()() : detail::RunParts(detail::PartPool(), kPartsInFlight, std::move(jobs));
    // On failure the byte count is dropped, yet other parts may already have been written to the
    // destination.
    if (!s) return util::Fail(s.error());
    return written.load();
  }

  util::Result<std::string> SignedUrl(const CallContext& ctx, const std::string& name,
                                      std::chrono::seconds lifetime) override {
    if (lifetime.count() < 1 || lifetime > kMaxPresignLifetime)
      return util::Fail(util::Sprintf("presigned URL lifetime must be between 1 second and 7 days, not %d seconds",
                                      lifetime.count()));
    auto creds = Credentials(ctx);
    if (!creds) return util::Fail(creds.error());
    sign::V4Request req;
    req.method = "GET";
    req.path = ObjectPath(name);
    // Host is the only header signed, so the URL works in a plain GET without special headers.
    // Nothing is sent to S3 here, so a missing object goes unnoticed until the URL is used.
    req.headers.Set("host", Host());
    const std::string query =
        sign::SigV4PresignQuery(req, *creds, region_, "s3", std::chrono::system_clock::now(), lifetime);
    return base_.scheme + "://" + Host() + req.path + "?" + query;
  }

  util::Status UploadFile(const CallContext& ctx, const std::string& path, const std::string& name) override {
    // Goes through UploadReader, so a failed file upload carries the same error prefix as a failed
    // stream upload.
    return detail::UploadFileVia(path, "", [&](fileapi::Reader& r) { return UploadReader(ctx, r, name); });
  }

  util::Status UploadReader(const CallContext& ctx, fileapi::Reader& source, const std::string& name) override {
    auto s = Upload(ctx, source, name);
    if (!s) return util::Fail(util::Errorf("Error uploading: %w", s.error()));
    return util::Ok();
  }

  std::string String() const override { return util::Sprintf("s3://%s/", bucket_); }

 private:
  using Sink = std::function<util::Status(std::string_view)>;

  // Must agree with ObjectPath and BucketPath on where the bucket goes: in the host for
  // virtual-hosted style, in the path for path style. Bucket logs and key a/b give either
  // logs.HOST/a/b or HOST/logs/a/b.
  std::string Host() const { return path_style_ ? base_.host : bucket_ + "." + base_.host; }

  // Slashes in the key stay as separators while other special characters are percent-encoded. The
  // result is both signed and sent, so it must not be encoded again.
  std::string ObjectPath(const std::string& key) const {
    const std::string enc = "/" + sign::UriEncode(key, true);
    return path_style_ ? base_.path + "/" + sign::UriEncode(bucket_, false) + enc : enc;
  }
  std::string BucketPath() const { return path_style_ ? base_.path + "/" + sign::UriEncode(bucket_, false) : "/"; }

  util::Result<sign::AwsCredentials> Credentials(const CallContext& ctx) {
    if (static_creds_) return *static_creds_;
    if (ambient_) return ambient_->Get(ctx);
    return util::Fail("key and secret required");
  }

  // A signed request; the body's hash is signed with it (the empty body's
  // for requests without one).
  util::Result<httpclient::Request> Signed(const CallContext& ctx, const std::string& method, const std::string& path,
                                           const sign::QueryList& query, const util::Headers& extra,
                                           std::optional<std::string> body) {
    // Fetched anew for each request, so ambient credentials that are refreshed take effect in the
    // middle of a long upload.
    auto creds = Credentials(ctx);
    if (!creds) return util::Fail(creds.error());
    // One clock reading serves both the x-amz-date header and the signature; two readings could
    // straddle a second and make them disagree.
    const auto now = std::chrono::system_clock::now();
    sign::V4Request v;
    v.method = method;
    v.path = path;
    v.query = query;
    v.headers = extra;
    // Set after the extra headers are copied in, so an extra header can't replace the host that is
    // signed.
    v.headers.Set("host", Host());
    v.headers.Set("x-amz-date", sign::AmzDate(now));
    // The hash has to be taken before the body is moved into the request further down.
    v.payload_hash = body ? sign::SHA256Hex(*body) : sign::kEmptyPayloadHash;
    v.headers.Set("x-amz-content-sha256", v.payload_hash);
    // Temporary credentials need their session token, and it must be in place before signing so
    // that the signature covers it.
    if (!creds->session.empty()) v.headers.Set("x-amz-security-token", creds->session);
    const std::string auth = sign::SigV4Authorization(v, *creds, region_, "s3", now);
    const std::string q = sign::CanonicalQuery(query);
    // Sends the same canonical query text that the signature was computed over, so order and
    // escaping can't differ.
    httpclient::Request r = MakeRequest(ctx, method, base_.scheme + "://" + Host() + path + (q.empty() ? "" : "?" + q));
    r.headers = v.headers;
    // Added only to the outgoing copy after signing, since the signature can't cover itself.
    r.headers.Set("Authorization", auth);
    r.body = std::move(body);
    return r;
  }

  util::Result<httpclient::Reply> Exchange(httpclient::Request r) {
    r.max_body_bytes = detail::kMaxDocumentBytes;
    auto reply = transport_->Do(r);
    if (!reply) return util::Fail(reply.error());
    // Integer division keeps just the class of the status, so 204 passes while a 307 redirect
    // counts as a failure.
    if (reply->status / 100 != 2) return util::Fail(detail::ServiceError(*reply));
    return reply;
  }

  util::Result<httpclient::Reply> SendBucket(const CallContext& ctx, const std::string& method,
                                             const sign::QueryList& q) {
    auto r = Signed(ctx, method, BucketPath(), q, {}, std::nullopt);
    if (!r) return util::Fail(r.error());
    return Exchange(std::move(*r));
  }

  util::Result<httpclient::Reply> SendObject(const CallContext& ctx, const std::string& method, const std::string& key,
                                             const sign::QueryList& q, const util::Headers& extra,
                                             std::optional<std::string> body) {
    auto r = Signed(ctx, method, ObjectPath(key), q, extra, std::move(body));
    if (!r) return util::Fail(r.error());
    return Exchange(std::move(*r));
  }

  // A whole-object GET streamed into the sink.
  util::Result<int64_t> GetWhole(const CallContext& ctx, const std::string& key, const Sink& sink) {
    auto r = Signed(ctx, "GET", ObjectPath(key), {}, {}, std::nullopt);
    if (!r) return util::Fail(r.error());
    return detail::StreamedGet(*transport_, std::move(*r), sink);
  }

  util::Result<int64_t> RangedPart(const CallContext& ctx, const std::string& key, int64_t offset, int64_t length,
                                   const Sink& sink) {
    util::Headers h;
    // The range travels as an extra header and is therefore signed. Offset and length also go to
    // RangedGet as numbers.
    h.Set("range", util::Sprintf("bytes=%d-%d", offset, offset + length - 1));
    auto r = Signed(ctx, "GET", ObjectPath(key), {}, h, std::nullopt);
    if (!r) return util::Fail(r.error());
    return detail::RangedGet(*transport_, std::move(*r), key, offset, length, sink);
  }

  static util::Headers EncryptionHeaders() {
    util::Headers h;
    // Read from the environment on every upload. When it is empty no encryption header is sent and
    // the bucket's own default applies.
    const std::string kms = detail::EnvText("AWS_KMS_KEY_ID");
    if (!kms.empty()) {
      h.Set("x-amz-server-side-encryption", "aws:kms");
      h.Set("x-amz-server-side-encryption-aws-kms-key-id", kms);
    }
    return h;
  }

  // Reads one chunk ahead to choose between a single PUT and a multipart upload. An empty source
  // still creates an empty object through the single PUT.
  util::Status Upload(const CallContext& ctx, fileapi::Reader& source, const std::string& key) {
    const util::Headers sse = EncryptionHeaders();
    auto first = detail::ReadChunk(source, kPartSize);
    if (!first) return util::Fail(first.error());
    std::string next;
    // A short first chunk means the source has ended. A source of exactly 5 MiB is read once more,
    // yields nothing and still goes out as one PUT; one more byte makes it multipart.
    if (first->size() == static_cast<size_t>(kPartSize)) {
      auto more = detail::ReadChunk(source, kPartSize);
      if (!more) return util::Fail(more.error());
      next = std::move(*more);
    }
    if (next.empty()) {
      auto put = SendObject(ctx, "PUT", key, {}, sse, std::move(*first));
      if (!put) return util::Fail(util::Errorf("PutObject: %w", put.error()));
      return util::Ok();
    }
    // Encryption is chosen when the upload is created and holds for all its parts, so the part
    // requests don't repeat those headers.
    auto init = SendObject(ctx, "POST", key, {{"uploads", ""}}, sse, std::string());
    if (!init) return util::Fail(util::Errorf("CreateMultipartUpload: %w", init.error()));
    auto leaves = detail::XmlLeaves(init->body);
    std::string upload_id;
    if (leaves)
      for (const auto& [k, v] : *leaves)
        if (k == "InitiateMultipartUploadResult/UploadId") upload_id = v;
    if (upload_id.empty()) return util::Fail("CreateMultipartUpload: no upload id in the reply");
    // Deletes the parts stored so far, which S3 would otherwise keep. The result of the DELETE is
    // ignored so that the caller sees the original error.
    auto abort = [&](util::Error e) -> util::Status {
      (void)SendObject(ctx, "DELETE", key, {{"uploadId", upload_id}}, {}, std::nullopt);
      return util::Fail(std::move(e));
    };
    std::vector<std::string> etags;
    std::string part = std::move(*first);
    while (!part.empty()) {
      // Part numbers start at 1 and follow the count of stored ETags, so etags[i] belongs to part
      // i + 1, as the completion document assumes.
      const int number = static_cast<int>(etags.size()) + 1;
      auto up = SendObject(ctx, "PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}}, {},
                           std::move(part));
      if (!up) return abort(util::Errorf("UploadPart %d: %w", number, up.error()));
      etags.push_back(up->headers.Value("ETag"));
      // Moves the window on by one chunk. For 12 MiB the parts are 5, 5 and 2 MiB; the read after
      // the 2 MiB chunk returns nothing, and that empty chunk ends the loop.
      part = std::move(next);
      next.clear();
      if (!part.empty()) {
        auto more = detail::ReadChunk(source, kPartSize);
        if (!more) return abort(more.error());
        next = std::move(*more);
      }
    }
    std::string doc = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (size_t i = 0; i < etags.size(); ++i)
      doc += util::Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1, detail::XmlEscape(etags[i]));
    doc += "</CompleteMultipartUpload>";
    util::Headers ct;
    ct.Set("content-type", "application/xml");
    auto done = SendObject(ctx, "POST", key, {{"uploadId", upload_id}}, ct, std::move(doc));
    if (!done) return abort(util::Errorf("CompleteMultipartUpload: %w", done.error()));
    // A completion can fail inside a 200 reply.
    if (auto l = detail::XmlLeaves(done->body); l && !l->empty() && l->front().first.starts_with("Error/"))
      return abort(util::Errorf("CompleteMultipartUpload: %w", detail::ServiceError(*done)));
    return util::Ok();
  }

  std::string bucket_;
  std::string region_;
  // Its path is used only in path style, where it is put before the bucket.
  detail::ParsedEndpoint base_;
  bool path_style_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::optional<sign::AwsCredentials> static_creds_;
  std::unique_ptr<detail::AwsCredentialChain> ambient_;
};

}  // namespace

// Checks without any network access. A key without a secret, or the reverse, is refused even when
// ambient credentials are allowed, so a half-filled configuration doesn't silently fall back to
// them.
util::Status ValidateS3Config(const Configuration& c) {
  if (c.Bucket.empty()) return util::Fail("bucket required");
  if (c.Region.empty()) return util::Fail("region required");
  if (c.Key.empty() != c.Secret.empty())
    return util::Fail("both access key and secret must be provided together or omitted");
  if (c.Key.empty() && !c.AmbientCredentials) return util::Fail("key and secret required");
  if (!c.Endpoint.empty())
    if (auto e = detail::ParseEndpoint(c.Endpoint); !e) return util::Fail(e.error());
  return util::Ok();
}

// A custom endpoint always gets path style, so its host needs no DNS entry per bucket. The default
// endpoint puts the bucket in the host when the name permits.
util::Result<std::unique_ptr<ObjectStore>> NewS3(const Configuration& c) {
  if (auto v = ValidateS3Config(c); !v) return util::Fail(util::Errorf("invalid S3 configuration: %w", v.error()));
  if (!c.Endpoint.empty()) {
    auto e = detail::ParseEndpoint(c.Endpoint);
    return std::unique_ptr<ObjectStore>(std::make_unique<S3>(c, std::move(*e), true));
  }
  detail::ParsedEndpoint def{"https", "s3." + c.Region + ".amazonaws.com", ""};
  // Names that cannot be a host label stay in the path.
  const bool dns_name = c.Bucket.find('.') == std::string::npos && c.Bucket == util::ToLower(c.Bucket);
  return std::unique_ptr<ObjectStore>(std::make_unique<S3>(c, std::move(def), !dns_name));
}

}  // namespace tavrin::zpcapkit::objectstore
