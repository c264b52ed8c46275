// The Azure Blob Storage store: Blob REST calls signed with Shared Key at a
// pinned service version, flat listing with markers, Get Blob with
// x-ms-range, Put Blob or Put Block plus Put Block List, service SAS URLs.
#include <ctime>

#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "zpcapkit/objectstore/internal.h"
#include "zpcapkit/objectstore/sign.h"

namespace tavrin::zpcapkit::objectstore {

namespace {

using detail::MakeRequest;

// Sent as x-ms-version and written into the SAS. The layout of the text to sign depends on the
// service version, so this value and the functions in sign have to change together.
constexpr std::string_view kVersion = "2021-08-06";
// The largest content sent as a single Put Blob; one byte more switches Upload to blocks.
constexpr size_t kSingleUploadMax = 8 * 1024 * 1024;
constexpr size_t kBlockSize = 8 * 1024 * 1024;

// The date form x-ms-date needs, in GMT. gmtime_r fills a local struct where gmtime would share
// one between threads, and strftime's return value is the length of the text.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
}

// UTC to the whole second, the form a SAS expiry takes; fractions of a second are dropped.
std::string IsoSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// Turns store operations into signed Blob REST requests. Signed builds each request; Send runs
// those whose reply is a small document, and Get those that return blob bytes, which it hands
// piece by piece to a sink. The members are set in the constructor and not changed by the methods.
class Azure final : public ObjectStore {
 public:
  Azure(const Configuration& c, detail::ParsedEndpoint service)
      : account_(c.AccountName),
        key_(c.Key),
        container_(c.Bucket),
        service_(std::move(service)),
        transport_(detail::MakeTransport(c)) {}

  // The whole blob is gathered in memory before a stream is returned, so a transfer that breaks
  // halfway gives an error and no partial stream.
  util::Result<std::unique_ptr<fileapi::ReadCloser>> Read(const CallContext& ctx, const std::string& name) override {
    std::string body;
    auto r = Get(ctx, name, std::nullopt, [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!r) return util::Fail(util::Errorf("Failed to get block blob client, %w", r.error()));
    return detail::MemoryStream(std::move(body));
  }

  // A failure on a later page leaves the names of the earlier pages in the listing beside the
  // error, so a caller has to look at the error before it takes the list as complete.
  Listing ReadDir(const CallContext& ctx, const std::string& prefix) override {
    Listing out;
    std::string marker;
    for (;;) {
      // No delimiter is sent, so the service lists the names below the prefix in full instead of
      // grouping them by folder.
      sign::QueryList q{{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}};
      if (!marker.empty()) q.emplace_back("marker", marker);
      auto reply = Send(ctx, "GET", ContainerPath(), q, {}, std::nullopt);
      if (!reply) {
        out.error = reply.error();
        return out;
      }
      auto leaves = detail::XmlLeaves(reply->body);
      if (!leaves) {
        out.error = leaves.error();
        return out;
      }
      // Cleared before the scan because the last page has an empty NextMarker or none; a marker
      // left over from the page before would fetch the same page without end.
      marker.clear();
      for (const auto& [k, v] : *leaves) {
        if (k == "EnumerationResults/Blobs/Blob/Name") out.names.push_back(v);
        if (k == "EnumerationResults/NextMarker") marker = v;
      }
      if (marker.empty()) return out;
    }
  }

  // A length of zero or less gives an empty stream, since RangedGet then returns without sending
  // anything.
  util::Result<std::unique_ptr<fileapi::ReadCloser>> ReadRange(const CallContext& ctx, const std::string& name,
                                                               int64_t offset, int64_t length) override {
    std::string body;
    auto r = Get(ctx, name, std::make_pair(offset, length), [&](std::string_view p) {
      body.append(p);
      return util::Ok();
    });
    if (!r) return util::Fail(util::Errorf("Failed to get download response, %w", r.error()));
    return detail::MemoryStream(std::move(body));
  }

  util::Result<int64_t> ReadRangeInto(const CallContext& ctx, const std::string& name, int64_t offset, int64_t length,
                                      WriterAt& destination) override {
    // The bytes arrive in order and go through Write, so they land at the writer's own position;
    // `offset` is the place in the blob, not in the destination. A destination without Write is
    // refused before any request is made.
    auto* w = dynamic_cast<fileapi::Writer*>(&destination);
    if (!w) return util::Fail("ReadRangeInto called with a WriterAt that is not also a Writer");
    auto r = Get(ctx, name, std::make_pair(offset, length), [&](std::string_view p) -> util::Status {
      auto n = w->Write(p);
      if (!n) return util::Fail(n.error());
      // The count returned in the end is of bytes received, so a writer that took fewer has to
      // fail here or the count would be wrong.
      if (*n != p.size()) return util::Fail("short write");
      return util::Ok();
    });
    if (!r) return util::Fail(util::Errorf("Failed to get download response, %w", r.error()));
    return r;
  }

  // Works from the key alone and sends no request, so a URL is made for a blob that does not exist
  // as well.
  util::Result<std::string> SignedUrl(const CallContext&, const std::string& name,
                                      std::chrono::seconds lifetime) override {
    sign::BlobSas sas;
    sas.account = account_;
    sas.container = container_;
    // The SAS gets the plain name, while the URL below uses the encoded one from BlobPath.
    sas.blob = name;
    sas.expiry = IsoSeconds(std::chrono::system_clock::now() + lifetime);
    sas.version = std::string(kVersion);
    auto q = sign::BlobSasQuery(sas, key_);
    if (!q) return util::Fail(util::Errorf("Failed to sign with shared key, %w", q.error()));
    return service_.Origin() + BlobPath(name) + "?" + *q;
  }

  util::Status UploadFile(const CallContext& ctx, const std::string& path, const std::string& name) override {
    return detail::UploadFileVia(path, "Azure store, ", [&](fileapi::Reader& r) -> util::Status {
      auto s = Upload(ctx, r, name);
      if (!s) return util::Fail(util::Errorf("Azure store, Failed to get block blob client, %w", s.error()));
      return util::Ok();
    });
  }

  util::Status UploadReader(const CallContext& ctx, fileapi::Reader& source, const std::string& name) override {
    auto s = Upload(ctx, source, name);
    if (!s) return util::Fail(util::Errorf("Failed to get block blob client, %w", s.error()));
    return util::Ok();
  }

  std::string String() const override { return ""; }

 private:
  using Sink = std::function<util::Status(std::string_view)>;

  // Starts with the endpoint's own path, which holds the account name when an endpoint is
  // configured. The encoded text made here is both signed and sent, so the two cannot differ.
  std::string ContainerPath() const { return service_.path + "/" + sign::UriEncode(container_, false); }
  std::string BlobPath(const std::string& name) const { return ContainerPath() + "/" + sign::UriEncode(name, true); }

  // Builds a complete request whose signature covers its method, headers, path and query. Whatever
  // has to be signed must be in `headers` or `q` before the call; changing it afterwards makes the
  // service refuse the request.
  util::Result<httpclient::Request> Signed(const CallContext& ctx, const std::string& method, const std::string& path,
                                           const sign::QueryList& q, util::Headers headers,
                                           std::optional<std::string> body) {
    headers.Set("x-ms-date", HttpDate(std::chrono::system_clock::now()));
    headers.Set("x-ms-version", kVersion);
    // The signature needs the body's length, but the header itself is left out of the request's
    // own headers, so it goes into this copy alone.
    util::Headers signing = headers;
    if (body) {
      signing.Set("Content-Length", std::to_string(body->size()));
      // The default type is set in both copies, because the service checks the signature against
      // the type it receives.
      if (!headers.Has("Content-Type")) {
        headers.Set("Content-Type", "application/octet-stream");
        signing.Set("Content-Type", "application/octet-stream");
      }
    }
    auto auth = sign::SharedKeyAuthorization(account_, key_,
                                             sign::SharedKeyStringToSign(method, signing, account_, path, q));
    if (!auth) return util::Fail(auth.error());
    const std::string query = sign::CanonicalQuery(q);
    httpclient::Request r = MakeRequest(ctx, method, service_.Origin() + path + (query.empty() ? "" : "?" + query));
    r.headers = std::move(headers);
    // Added after signing, for the signature cannot cover itself.
    r.headers.Set("Authorization", *auth);
    r.body = std::move(body);
    return r;
  }

  // For requests whose reply is a document or empty: the body is held in memory up to
  // kMaxDocumentBytes, and a status outside 2xx becomes an error.
  util::Result<httpclient::Reply> Send(const CallContext& ctx, const std::string& method, const std::string& path,
                                       const sign::QueryList& q, util::Headers headers, std::optional<std::string> body) {
    auto r = Signed(ctx, method, path, q, std::move(headers), std::move(body));
    if (!r) return util::Fail(r.error());
    r->max_body_bytes = detail::kMaxDocumentBytes;
    auto reply = transport_->Do(*r);
    if (!reply) return util::Fail(reply.error());
    if (reply->status / 100 != 2) return util::Fail(detail::ServiceError(*reply));
    return reply;
  }

  util::Result<int64_t> Get(const CallContext& ctx, const std::string& name,
                            std::optional<std::pair<int64_t, int64_t>> range, const Sink& sink) {
    util::Headers h;
    // Both ends are inclusive: offset 100 and length 50 give "bytes=100-149".
    if (range) h.Set("x-ms-range", util::Sprintf("bytes=%d-%d", range->first, range->first + range->second - 1));
    auto r = Signed(ctx, "GET", BlobPath(name), {}, h, std::nullopt);
    if (!r) return util::Fail(r.error());
    if (range) return detail::RangedGet(*transport_, std::move(*r), name, range->first, range->second, sink);
    return detail::StreamedGet(*transport_, std::move(*r), sink);
  }

  // Sends small content in one request and larger content as blocks that a final list joins. A
  // source of 20 MiB becomes blocks of 8, 8 and 4 MiB. Until the list is accepted the blob keeps
  // its former content, so a failure partway does not leave half a blob under the name.
  util::Status Upload(const CallContext& ctx, fileapi::Reader& source, const std::string& name) {
    // The extra byte tells a source of exactly 8 MiB, which still fits one request, from a longer
    // one, without knowing the size beforehand.
    auto first = detail::ReadChunk(source, kSingleUploadMax + 1);
    if (!first) return util::Fail(first.error());
    if (first->size() <= kSingleUploadMax) {
      util::Headers h;
      h.Set("x-ms-blob-type", "BlockBlob");
      auto r = Send(ctx, "PUT", BlobPath(name), {}, h, std::move(*first));
      if (!r) return util::Fail(r.error());
      return util::Ok();
    }
    std::vector<std::string> ids;
    std::string block = first->substr(0, kBlockSize);
    std::string rest = first->substr(block.size());
    while (!block.empty()) {
      // The service wants the ids of one blob to be equally long before encoding; the padding to
      // eight digits keeps "block-00000009" and "block-00000010" so.
      const std::string id = util::Base64Encode(util::Sprintf("block-%08d", ids.size()));
      auto r = Send(ctx, "PUT", BlobPath(name), {{"comp", "block"}, {"blockid", id}}, {}, std::move(block));
      if (!r) return util::Fail(util::Errorf("Put Block: %w", r.error()));
      ids.push_back(id);
      // After the first block `rest` holds the one extra byte, so 8 MiB less one are read to fill
      // the next. At the end of the source both stay empty and the loop ends.
      if (rest.size() < kBlockSize) {
        auto more = detail::ReadChunk(source, kBlockSize - rest.size());
        if (!more) return util::Fail(more.error());
        rest += *more;
      }
      // Gives `block` a new value before the loop tests it; its old content was moved into the
      // request.
      block = rest.substr(0, kBlockSize);
      rest = rest.substr(block.size());
    }
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The order of the ids is the order of the bytes in the blob. Base64 has no character that XML
    // would need escaped.
    for (const auto& id : ids) doc += "<Latest>" + id + "</Latest>";
    doc += "</BlockList>";
    util::Headers h;
    h.Set("Content-Type", "application/xml");
    auto r = Send(ctx, "PUT", BlobPath(name), {{"comp", "blocklist"}}, h, std::move(doc));
    if (!r) return util::Fail(util::Errorf("Put Block List: %w", r.error()));
    return util::Ok();
  }

  std::string account_;
  std::string key_;
  std::string container_;
  detail::ParsedEndpoint service_;
  std::shared_ptr<httpclient::Transport> transport_;
};

}  // namespace

// Checks presence alone; whether the key decodes is left to NewAzure.
util::Status ValidateAzureConfig(const Configuration& c) {
  if (c.Bucket.empty()) return util::Fail("container required");
  if (c.AccountName.empty()) return util::Fail("account name required");
  if (c.Key.empty()) return util::Fail("account key required");
  return util::Ok();
}

util::Result<std::unique_ptr<ObjectStore>> NewAzure(const Configuration& c) {
  if (auto v = ValidateAzureConfig(c); !v)
    return util::Fail(util::Errorf("azure store, invalid configuration: %w", v.error()));
  // Tested here so that a mistyped key fails when the store is made and not at its first request.
  // An empty result is refused as well.
  if (auto key = util::Base64Decode(c.Key); !key || key->empty())
    return util::Fail(util::Errorf("azure store, Cannot initialze azure creds: %w",
                                   util::Error("the account key is not base64")));
  detail::ParsedEndpoint service;
  if (c.Endpoint.empty()) {
    service = detail::ParsedEndpoint{"https", util::ToLower(c.AccountName) + ".blob.core.windows.net", ""};
  } else {
    std::string root = c.Endpoint;
    while (root.ends_with('/')) root.pop_back();
    auto e = detail::ParseEndpoint(root + "/" + c.AccountName);
    if (!e)
      return util::Fail(util::Errorf("unable to initialize azure client: %w",
                                     util::Errorf("Azure store, Cannot open azure service client: %w", e.error())));
    service = std::move(*e);
  }
  return std::unique_ptr<ObjectStore>(std::make_unique<Azure>(c, std::move(service)));
}

}  // namespace tavrin::zpcapkit::objectstore
