// The Google Cloud Storage store: the JSON API with an access token of its
// credentials (googlecreds.h), media downloads with Range, simple and
// resumable uploads, V4 signed URLs.
#include <mutex>
#include <thread>

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "zpcapkit/objectstore/googlecreds.h"
#include "zpcapkit/objectstore/internal.h"
#include "zpcapkit/objectstore/sign.h"

namespace tavrin::zpcapkit::objectstore {

namespace {

using detail::MakeRequest;

constexpr std::string_view kDefaultBase = "https://storage.googleapis.com";
// Objects up to this size go out in one request, larger ones through a resumable session.
// UploadReader reads one byte past the limit to tell them apart, and that same read supplies the
// first resumable chunk, so cutting this limit far below kResumableChunk would leave that chunk
// undersized.
constexpr size_t kSimpleUploadMax = 8 * 1024 * 1024;
constexpr size_t kResumableChunk = 8 * 1024 * 1024;  // a multiple of 256 KiB
// Seven days of 86400 seconds each, the longest validity V4 signing permits.
constexpr std::chrono::seconds kMaxSignedLifetime{604800};

// Requests take one of three routes. Api buffers a reply and Media streams an object into a sink,
// both under WithRetries; Session sends a single upload chunk and does not repeat it. All three
// take their bearer token from Token, which caches it in the store, so concurrent calls share it
// under token_mu_. SignedUrl uses none of these routes and works from the credentials' signing
// key.
class GCS final : public ObjectStore {
 public:
  GCS(const Configuration& c, std::unique_ptr<detail::GoogleCredentials> creds, detail::ParsedEndpoint base,
      std::shared_ptr<httpclient::Transport> transport)
      : bucket_(c.Bucket), creds_(std::move(creds)), base_(std::move(base)), transport_(std::move(transport)) {}

  util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const CallContext& ctx, const std::string& name) override {
    std::string body;
    // The whole object is gathered in memory before the caller gets a stream. The body is not
    // cleared between attempts, which works because Media refuses to start again once the sink has
    // received bytes.
    auto r = Media(ctx, name, std::nullopt, [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!r) return util::Fail(r.error());
    return detail::MemoryStream(std::move(body));
  }

  // Follows nextPageToken until a reply carries none. On failure, names from earlier pages stay in
  // the listing beside the error, so a caller must check error before taking the list as complete.
  // No delimiter is sent, so names at any depth below the prefix are included.
  Listing ReadDir(const CallContext& ctx, const std::string& prefix) override {
    Listing out;
    std::string token;
    for (;;) {
      // The fields parameter trims each reply to what the loop reads; using another property here
      // means naming it there as well.
      sign::QueryList q{{"prefix", prefix}, {"fields", "items(name),nextPageToken"}};
      if (!token.empty()) q.emplace_back("pageToken", token);
      auto reply = Api(ctx, "GET", "/storage/v1/b/" + sign::UriEncode(bucket_, false) + "/o", q, std::nullopt, {});
      if (!reply) {
        out.error = reply.error();
        return out;
      }
      auto json = vxjson::Parse(reply->body);
      if (!json || !json->object_if()) {
        out.error = util::Error("object listing: reply is not a JSON object");
        return out;
      }
      const auto& o = *json->object_if();
      // A page without items counts as an empty page, not as an error, and the loop still goes on
      // if it carries a token. Entries without a string name are passed over.
      if (auto items = o.Find("items"); items && items->array_if())
        for (const auto& item : *items->array_if())
          if (auto* io = item.object_if())
            if (auto n = io->Find("name"); n && n->string_if()) out.names.push_back(*n->string_if());
      token = o.AsString("nextPageToken");
      if (token.empty()) return out;
    }
  }

  util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const CallContext& ctx, const std::string& name,
                                                               int64_t offset, int64_t length) override {
    std::string body;
    auto r = Media(ctx, name, std::make_pair(offset, length), [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!r) return util::Fail(r.error());
    return detail::MemoryStream(std::move(body));
  }

  util::Result<int64_t> ReadRangeInto(const CallContext& ctx, const std::string& name, int64_t offset, int64_t length,
                                      WriterAt& destination) override {
    // The offset counts within the object, not the destination. Bytes are handed on through Write
    // in the order they arrive, so the destination must implement Writer too. If the download
    // fails midway, what was already written stays there.
    auto* w = dynamic_cast<fileapi::Writer*>(&destination);
    if (!w) return util::Fail("ReadRangeInto called with a WriterAt that is not also a Writer");
    return Media(ctx, name, std::make_pair(offset, length), [&](std::string_view p) -> util::Status {
      auto n = w->Write(p);
      if (!n) return util::Fail(n.error());
      if (*n != p.size()) return util::Fail("short write");
      return util::Ok();
    });
  }

  util::Result<std::string> SignedUrl(const CallContext&, const std::string& name,
                                      std::chrono::seconds lifetime) override {
    // Both ends are inclusive: 1 and 604800 seconds pass, 0 and 604801 are refused.
    if (lifetime.count() < 1 || lifetime > kMaxSignedLifetime)
      return util::Fail(util::Sprintf("signed URL lifetime must be between 1 second and 7 days, not %d seconds",
                                      lifetime.count()));
    // The key is owned by creds_, which lives as long as the store, so the pointer holds
    // throughout this call.
    const detail::GoogleSigningKey* key = creds_->SigningKey();
    if (!key) return util::Fail("signing a URL needs a service account's private key, which these credentials lack");
    sign::GoogleV4Url u;
    u.scheme_host = base_.Origin();
    u.bucket = bucket_;
    u.object = name;
    u.client_email = key->client_email;
    u.private_key = key->private_key;
    u.now = std::chrono::system_clock::now();
    u.expires = lifetime;
    return sign::GoogleV4SignedUrl(u);
  }

  util::Status UploadFile(const CallContext& ctx, const std::string& path, const std::string& name) override {
    return detail::UploadFileVia(path, "", [&](fileapi::Reader& r) { return UploadReader(ctx, r, name); });
  }

  // Small objects are sent in one request, which can be repeated because the data is in memory.
  // Larger ones are sent chunk by chunk, holding about two chunks in memory at most, so the
  // source's length need not be known in advance.
  util::Status UploadReader(const CallContext& ctx, fileapi::Reader& source, const std::string& name) override {
    // The extra byte settles the choice: exactly 8388608 bytes come back as such and use the
    // simple upload, while 8388609 bytes exceed the limit and open a session.
    auto first = detail::ReadChunk(source, kSimpleUploadMax + 1);
    if (!first) return util::Fail(util::Errorf("write: %w", first.error()));
    const std::string path = "/upload/storage/v1/b/" + sign::UriEncode(bucket_, false) + "/o";
    util::Headers ct;
    ct.Set("Content-Type", "application/octet-stream");
    if (first->size() <= kSimpleUploadMax) {
      auto r = Api(ctx, "POST", path, {{"uploadType", "media"}, {"name", name}}, std::move(*first), ct);
      if (!r) return util::Fail(util::Errorf("close: %w", r.error()));
      return util::Ok();
    }
    // Resumable: a session, then chunks; the last one names the total.
    util::Headers start;
    start.Set("X-Upload-Content-Type", "application/octet-stream");
    start.Set("Content-Type", "application/json; charset=UTF-8");
    // Opening the session goes through Api and so gets its retries; the chunks go through Session
    // and do not.
    auto session = Api(ctx, "POST", path, {{"uploadType", "resumable"}, {"name", name}}, std::string("{}"), start);
    if (!session) return util::Fail(util::Errorf("write: %w", session.error()));
    // An empty Location fails the check below as well. The slash added to the origin matters:
    // without it, a host whose name merely begins with the service's host name would match, and
    // the bearer token would be sent there with each chunk.
    const std::string location = session->headers.Value("Location");
    // The session URL comes from the reply: it must stay on the service.
    if (!location.starts_with(base_.Origin() + "/"))
      return util::Fail(util::Errorf("write: %w", util::Error("resumable session on another origin")));
    std::string chunk = first->substr(0, kResumableChunk);
    std::string rest = first->substr(chunk.size());
    int64_t sent = 0;
    for (;;) {
      // Read ahead so the chunk that ends the object says so.
      if (rest.size() < kResumableChunk) {
        auto more = detail::ReadChunk(source, kResumableChunk - rest.size());
        if (!more) return util::Fail(util::Errorf("write: %w", more.error()));
        rest += *more;
      }
      // Nothing read ahead means that the current chunk ends the object, so its size fixes the
      // total.
      const bool last = rest.empty();
      // Content-Range names the last byte inclusively, hence the minus one here and end + 1 for
      // the total.
      const int64_t end = sent + static_cast<int64_t>(chunk.size()) - 1;
      util::Headers h;
      h.Set("Content-Range", last ? util::Sprintf("bytes %d-%d/%d", sent, end, end + 1)
                                  : util::Sprintf("bytes %d-%d/*", sent, end));
      // Taken before the move below, because sent still needs the size afterwards.
      const size_t chunk_size = chunk.size();
      auto put = Session(ctx, location, std::move(chunk), h);
      if (!put) return util::Fail(util::Errorf(last ? "close: %w" : "write: %w", put.error()));
      // Session lets both 2xx and 308 through, so the distinction is made here: the final chunk
      // must get a 2xx, as a 308 would mean that the service still expects data.
      if (last) {
        if (put->status / 100 != 2) return util::Fail(util::Errorf("close: %w", detail::ServiceError(*put)));
        return util::Ok();
      }
      // Before the final chunk only 308 will do; even a 2xx is an error, because it would declare
      // the object complete while data remains.
      if (put->status != 308) return util::Fail(util::Errorf("write: %w", detail::ServiceError(*put)));
      sent += static_cast<int64_t>(chunk_size);
      chunk = rest.substr(0, kResumableChunk);
      rest = rest.substr(chunk.size());
    }
  }

  std::string String() const override { return util::Sprintf("gcs://%s/", bucket_); }

 private:
  using Sink = std::function<util::Status(std::string_view)>;

  // Returns the cached token until 60 seconds before its expiry, so that a request does not set
  // out with one about to lapse. The lock is held during Fetch, so threads that find the token
  // stale wait for one renewal instead of each starting their own.
  util::Result<std::string> Token(const CallContext& ctx) {
    std::lock_guard lock(token_mu_);
    const auto now = std::chrono::system_clock::now();
    if (!token_.empty() && now < token_expiry_ - std::chrono::seconds(60)) return token_;
    auto fresh = creds_->Fetch(ctx);
    if (!fresh) return util::Fail(fresh.error());
    token_ = std::move(fresh->token);
    token_expiry_ = fresh->expiry;
    return token_;
  }

  // Compares before clearing: if two calls are refused with the same token and one has already
  // stored a new one, the later call must not discard it.
  void DropToken(const std::string& token) {
    std::lock_guard lock(token_mu_);
    if (token_ == token) token_.clear();
  }

  // The library's default retries: a refused token is fetched once more,
  // and 429 and 5xx are tried again twice with a growing pause.
  template <class F>
  auto WithRetries(const CallContext& ctx, F attempt) -> decltype(attempt(std::string())) {
    // Limits token renewal to one per call, so credentials that keep being refused end in an error
    // and not in a loop.
    bool refreshed = false;
    std::chrono::milliseconds pause(200);
    for (int tries = 0;; ++tries) {
      auto token = Token(ctx);
      if (!token) return util::Fail(token.error());
      auto r = attempt(*token);
      if (r) return r;
      // Only an error that carries an int, the HTTP status, can lead to another attempt; others
      // are returned at once.
      const int* status = r.error().template As<int>();
      if (status && *status == 401 && !refreshed) {
        refreshed = true;
        DropToken(*token);
        continue;
      }
      // The waits are 200 ms and then 400 ms, and they block the calling thread. The counter also
      // advances on the round spent on a 401.
      if (status && (*status == 429 || *status >= 500) && tries < 2) {
        std::this_thread::sleep_for(pause);
        pause *= 2;
        continue;
      }
      return r;
    }
  }

  util::Result<httpclient::Reply> Api(const CallContext& ctx, const std::string& method, const std::string& path,
                                      const sign::QueryList& q, std::optional<std::string> body,
                                      const util::Headers& extra) {
    const std::string query = sign::CanonicalQuery(q);
    const std::string url = base_.Origin() + base_.path + path + (query.empty() ? "" : "?" + query);
    return WithRetries(ctx, [&](const std::string& token) -> util::Result<httpclient::Reply> {
      httpclient::Request r = MakeRequest(ctx, method, url);
      // This assignment replaces the whole header set, so Authorization has to be set after it.
      r.headers = extra;
      r.headers.Set("Authorization", "Bearer " + token);
      // Copied, not moved, because a later attempt sends the same body again.
      r.body = body;
      r.max_body_bytes = detail::kMaxDocumentBytes;
      auto reply = transport_->Do(r);
      if (!reply) return util::Fail(reply.error());
      if (reply->status / 100 != 2) return util::Fail(detail::ServiceError(*reply));
      return reply;
    });
  }

  // Unlike Api, takes a full URL, accepts 308 as success and makes one attempt, so the body can be
  // moved into the request.
  util::Result<httpclient::Reply> Session(const CallContext& ctx, const std::string& url, std::string body,
                                          const util::Headers& extra) {
    auto token = Token(ctx);
    if (!token) return util::Fail(token.error());
    httpclient::Request r = MakeRequest(ctx, "PUT", url);
    r.headers = extra;
    r.headers.Set("Authorization", "Bearer " + *token);
    r.body = std::move(body);
    r.max_body_bytes = detail::kMaxDocumentBytes;
    auto reply = transport_->Do(r);
    if (!reply) return util::Fail(reply.error());
    if (reply->status / 100 != 2 && reply->status != 308) return util::Fail(detail::ServiceError(*reply));
    return reply;
  }

  // Passes the object, or the given range of it, to the sink as it arrives and returns the byte
  // count. The range is an offset and a length.
  util::Result<int64_t> Media(const CallContext& ctx, const std::string& name,
                              std::optional<std::pair<int64_t, int64_t>> range, const Sink& sink) {
    const std::string url = base_.Origin() + base_.path + "/storage/v1/b/" + sign::UriEncode(bucket_, false) + "/o/" +
                            sign::UriEncode(name, false) + "?alt=media";
    int64_t delivered = 0;
    // A retry after bytes reached the sink would write them twice.
    return WithRetries(ctx, [&](const std::string& token) -> util::Result<int64_t> {
      if (delivered > 0) return util::Fail("download broke off after data was written");
      httpclient::Request r = MakeRequest(ctx, "GET", url);
      r.headers.Set("Authorization", "Bearer " + token);
      auto counting = [&](std::string_view p) -> util::Status {
        // Counted before the sink runs, so even a sink that fails on its first piece rules out
        // another attempt.
        delivered += static_cast<int64_t>(p.size());
        return sink(p);
      };
      if (range) {
        // The Range header includes its last byte: offset 100 with length 50 gives
        // "bytes=100-149".
        r.headers.Set("Range", util::Sprintf("bytes=%d-%d", range->first, range->first + range->second - 1));
        return detail::RangedGet(*transport_, std::move(r), name, range->first, range->second, counting);
      }
      auto n = detail::StreamedGet(*transport_, std::move(r), counting);
      if (!n) return util::Fail(n.error());
      return delivered;
    });
  }

  std::string bucket_;
  std::unique_ptr<detail::GoogleCredentials> creds_;
  detail::ParsedEndpoint base_;
  std::shared_ptr<httpclient::Transport> transport_;
  // Guards token_ and token_expiry_, which change together; an empty token_ means that one must be
  // fetched.
  std::mutex token_mu_;
  std::string token_;
  std::chrono::system_clock::time_point token_expiry_;
};

}  // namespace

util::Status ValidateGCSConfig(const Configuration& c) {
  if (c.Bucket.empty()) return util::Fail("bucket required");
  if (!c.Endpoint.empty())
    if (auto e = detail::ParseEndpoint(c.Endpoint); !e) return util::Fail(e.error());
  return util::Ok();
}

// Credentials are taken from the inline JSON, then the file, then the environment. The first
// source configured decides: if it fails, the next is not tried.
util::Result<std::unique_ptr<ObjectStore>> NewGCS(const Configuration& c) {
  // Must come first, because the endpoint is parsed again below and dereferenced without a check.
  if (auto v = ValidateGCSConfig(c); !v) return util::Fail(util::Errorf("gcs store, invalid configuration: %w", v.error()));
  auto refuse = [](util::Error e) -> util::Result<std::unique_ptr<ObjectStore>> {
    logctl::Errorf("unable to initialize GCS: %v", e);
    return util::Fail(util::Errorf("unable to initialize GCS: %w", e));
  };
  detail::ParsedEndpoint base;
  if (c.Endpoint.empty()) {
    base = *detail::ParseEndpoint(kDefaultBase);
  } else {
    base = *detail::ParseEndpoint(c.Endpoint);
    // The JSON API's own path is added per request.
    for (std::string_view tail : {"/storage/v1", "/upload/storage/v1"})
      if (base.path.ends_with(tail)) base.path.resize(base.path.size() - tail.size());
  }
  auto transport = detail::MakeTransport(c);
  // A document's assertion or refresh token goes only to Google's token
  // host or the store's own endpoint.
  const detail::GoogleTokenHosts hosts{c.Endpoint.empty() ? "" : base.Origin()};
  util::Result<std::unique_ptr<detail::GoogleCredentials>> creds = util::Fail("no credentials");
  if (!c.CredentialsJson.empty()) {
    // The transport is shared, not moved, since the store itself needs it below.
    creds = detail::GoogleCredentialsFromDocument(c.CredentialsJson, transport, hosts);
  } else if (!c.CredentialsFile.empty()) {
    creds = detail::GoogleCredentialsFromFile(c.CredentialsFile, transport, hosts);
  } else if (c.AmbientCredentials) {
    creds = detail::GoogleDefaultCredentials(transport, hosts);
  } else {
    return refuse(util::Error("no service-account credentials"));
  }
  if (!creds) return refuse(creds.error());
  return std::unique_ptr<ObjectStore>(std::make_unique<GCS>(c, std::move(*creds), std::move(base), std::move(transport)));
}

}  // namespace tavrin::zpcapkit::objectstore
