/*
 * Answers requests for captured packets and tests storage settings by listing their path. Retrieve
 * chooses a uid or a range lookup; both pass through WithFinder, which checks the settings, builds
 * a store and a finder for that one call, loads the indexes and hands back a reader for Retrieve
 * to copy into the response. The connectivity checks share Connectivity, which runs the provider's
 * input check before it builds a store. Stores and finder options come from the process-wide
 * seams(), so a change there affects the calls that follow.
 */
#include "zpcapkit/adapter/adapter.h"

#include <ctime>

#include "lib/util/gofmt.h"

namespace tavrin::zpcapkit::adapter {

namespace os = objectstore;

namespace {

// The highest 14-digit time key: an open upper bound of a range. Any key
// at all would sweep in every connection uid of the index.
constexpr std::string_view kOpenEnd = "99999999999999";

// Retrieve may already have set the headers of a capture when its copy fails before anything is
// sent. The old Content-Length would not fit the error text, and the disposition would make a
// browser save that text as a capture.
void PlainError(webctx::Context& c, int status, std::string_view text) {
  auto& h = c.ResponseHeaders();
  h.Del("Content-Length");
  h.Del("Content-Disposition");
  h.Set("X-Content-Type-Options", "nosniff");
  (void)c.Blob(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// The server's clock in its own zone, RFC 3339 to the second.
std::string LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Seconds east of UTC: 19800 gives "+05:30". For -12600 the sign is taken first and the value
  // negated, so the divisions work on 12600 and give "-03:30", not a negative minute count.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + util::Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

// The nine settings as store options, in the store's order, then the
// operator's reach when it widens the default (a replaced store builder
// may add its own after them).
std::vector<os::Option> StoreOptions(const Storage& s) {
  std::vector<os::Option> o = {os::WithBucket(s.Bucket),         os::WithPath(s.Path),
                               os::WithRegion(s.Region),         os::WithKey(s.Key),
                               os::WithSecret(s.Secret),         os::WithCredentialJson(s.CredentialsJson),
                               os::WithEndpoint(s.Endpoint),     os::WithSession(s.Session),
                               os::WithAccountName(s.AccountName)};
  if (s.AllowLoopback) o.push_back(os::WithAllowLoopback(true));
  if (!s.CAFile.empty()) o.push_back(os::WithCAFile(s.CAFile));
  return o;
}

// The finder's options with the operator's reach for the indexes' signed
// URLs, which lead to the same store.
finder::Options FinderOptions(const Storage& s) {
  // Works on a copy, so one request's settings do not leak into the next. The fields are only ever
  // widened: a Storage without loopback or CA file leaves what the seams already grant.
  finder::Options o = seams().finderOptions;
  if (s.AllowLoopback) o.index.allow_loopback = true;
  if (!s.CAFile.empty()) o.index.ca_file = s.CAFile;
  return o;
}

// The extra options go after those taken from the settings. The store is returned as a shared
// pointer because the capture reader goes on using it after WithFinder has closed the finder.
util::Result<std::shared_ptr<os::ObjectStore>> BuildStore(const Storage& s, std::vector<os::Option> extra) {
  std::vector<os::Option> opts = StoreOptions(s);
  for (auto& o : extra) opts.push_back(std::move(o));
  auto store = seams().newObjectStore(s.Provider, opts);
  if (!store) return util::Fail(store.error());
  return std::shared_ptr<os::ObjectStore>(std::move(*store));
}

// Runs one lookup on a finder of its own. The lookup is called at most once, and only after the
// settings, the store and the index listing have succeeded; an earlier failure is returned as it
// came.
template <class Lookup>
util::Result<std::unique_ptr<pcap::Reader>> WithFinder(const Storage& s, std::shared_ptr<index::Logger> logger,
                                                       Lookup lookup) {
  // Comes before the store is built, so a bad setting is reported in isValid's own words and not
  // as some later store error.
  if (auto st = s.isValid(); !st) return util::Fail(st.error());
  auto store = BuildStore(s, {});
  if (!store) return util::Fail(store.error());
  finder::DirectFinder f(*store, s.Path, std::move(logger), FinderOptions(s));
  // One lookup needs one listing, and a listing that fails must fail the
  // lookup: read as "nothing found" it would tell the operator there is no
  // capture. No refresh runs beside the single search.
  std::stop_source request;
  if (auto st = f.UpdateIndexes(request.get_token()); !st) {
    f.Close();
    return util::Fail(st.error());
  }
  // The result is kept in a local so that the token can be stopped and the finder closed before
  // returning; the reader inside has to work without the finder.
  auto r = lookup(f);
  request.request_stop();
  f.Close();
  return r;
}

// The check runs first and needs no store, so settings it refuses never lead to a listing.
template <class Check>
util::Status Connectivity(std::stop_token stop, const Storage& s, Check check) {
  if (auto st = check(s); !st) return st;
  os::CallContext ctx;
  // Set before the store is built, so time spent on building counts against the same limit as the
  // listing.
  ctx.deadline = std::chrono::steady_clock::now() + kConnectivityTimeout;
  ctx.canceled = [stop] { return stop.stop_requested(); };
  // If the listing could fall back on the server's own credentials, the check would pass for
  // settings that do not work by themselves.
  auto store = BuildStore(s, {os::WithoutAmbientCredentials()});
  if (!store) return util::Fail(store.error());
  // Only the error matters: a path that lists without entries passes, as a new store has no
  // captures yet.
  auto listing = (*store)->ReadDir(ctx, s.Path);
  if (listing.error) return util::Fail(*listing.error);
  return util::Ok();
}

}  // namespace

// One instance for the process, created on first use. It is handed out as a plain reference with
// no lock, so its fields should be replaced only while no call is running.
Seams& seams() {
  static Seams s;
  return s;
}

// The order decides which text an operator sees when several settings are wrong: an S3 storage
// with only a bucket reports the region, not the missing key. "local" is a known provider and so
// passes the first check, then is refused by the second.
util::Status Storage::isValid() const {
  if (!os::ProviderValid(Provider)) return util::Fail(util::Sprintf("invalid provider %s", Provider));
  if (Provider == os::kProviderLocal) return util::Fail("local storage not implemented");
  if (Provider == os::kProviderS3 && Region.empty()) return util::Fail("region required for s3 storage");
  if (Provider == os::kProviderGCS && CredentialsJson.empty()) return util::Fail("credentials required for gcs storage");
  if (Provider == os::kProviderS3 && (Key.empty() || Secret.empty())) return util::Fail("key and secret required");
  if (Bucket.empty()) return util::Fail("bucket required");
  return util::Ok();
}

// Does not call isValid; a caller that wants those messages has to ask for them first.
util::Result<std::unique_ptr<os::ObjectStore>> Storage::objectStore() const {
  return seams().newObjectStore(Provider, StoreOptions(*this));
}

util::Result<std::unique_ptr<pcap::Reader>> RetrieveUid(const std::string& uid, std::shared_ptr<index::Logger> logger,
                                                        const Storage& s) {
  return WithFinder(s, std::move(logger), [&](finder::DirectFinder& f) { return f.GetFile(uid); });
}

util::Result<std::unique_ptr<pcap::Reader>> RetrieveRange(const std::string& first, const std::string& last,
                                                          std::shared_ptr<index::Logger> logger, const Storage& s) {
  // An empty start is passed on as it is. With an empty end, a range from "20240501100000" still
  // reaches "20240501113000" but not the uid "C1", because "C" sorts after "9".
  const std::string end = last.empty() ? std::string(kOpenEnd) : last;
  return WithFinder(s, std::move(logger), [&](finder::DirectFinder& f) { return f.GetRange(first, end); });
}

// A uid takes precedence over a range when both are given. Missing parameters and "file not found"
// return no error, since the reply itself is complete; failures return the error together with the
// body bytes of the capture that were written.
RetrieveResult Retrieve(webctx::Context& c, const Request& req) {
  if (req.Uid.empty() && req.Start.empty() && req.End.empty()) {
    PlainError(c, 400, "uid or range required");
    return {};
  }
  const std::string now = LocalNow();
  util::Result<std::unique_ptr<pcap::Reader>> reader = std::unique_ptr<pcap::Reader>();
  std::string name;
  if (!req.Uid.empty()) {
    reader = RetrieveUid(req.Uid, req.Logger, req);
    name = util::Sprintf("uid_%s-%s", req.Uid, now);
  } else {
    reader = RetrieveRange(req.Start, req.End, req.Logger, req);
    name = util::Sprintf("range_%s_%s-%s", req.Start, req.End, now);
  }
  if (!reader) {
    PlainError(c, 500, PublicText(reader.error().Message()));
    return {0, reader.error()};
  }
  // No reader and a reader of zero bytes both mean that nothing matched.
  if (!*reader || (*reader)->Size() == 0) {
    PlainError(c, 404, "file not found");
    return {};
  }
  // Opened before the capture's headers are set, so a failure here can still choose its own
  // status.
  auto stream = (*reader)->Open();
  if (!stream) {
    if (stream.error().Is(pcap::ErrTooManyAssemblies))
      PlainError(c, 503, stream.error().Message());
    else
      PlainError(c, 500, PublicText(stream.error().Message()));
    return {0, stream.error()};
  }
  int64_t length = (*reader)->Size();
  // With a size of 5000, a limit of 100 gives 100, while 9000, 0 or a negative limit leaves 5000.
  // The announced length and the copy loop both use the result, so they agree.
  if (req.Limit && *req.Limit >= 1 && *req.Limit < length) length = *req.Limit;

  auto& h = c.ResponseHeaders();
  h.Set("Content-Length", util::Sprintf("%d", length));
  h.Set("Content-Type", "application/vnd.tcpdump.pcap");
  // The file name is not quoted in the header, so SafeName has to remove blanks, quotes,
  // semicolons and line breaks from a uid or bound that came with the request.
  h.Set("Content-Disposition", util::Sprintf("attachment; filename=%s.pcap", SafeName(name)));

  std::string buf(kCopyBuffer, '\0');
  int64_t copied = 0;
  std::optional<util::Error> failure;
  while (copied < length) {
    // A length of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. When a limit applies, the rest of
    // the stream is left unread.
    size_t want = static_cast<size_t>(std::min<int64_t>(length - copied, static_cast<int64_t>(buf.size())));
    auto st = fileapi::ReadFull(**stream, std::span<char>(buf.data(), want));
    if (!st) {
      // The stream ended before the size its reader had stated. As a plain EOF this could be taken
      // for a normal end, so it is turned into an error of its own.
      failure = st.error().Is(fileapi::ErrEOF) ? util::Error(fileapi::ErrUnexpectedEOF) : st.error();
      break;
    }
    if (auto w = c.Write(std::string_view(buf.data(), want)); !w) {
      failure = w.error();
      break;
    }
    // Counted only after the write succeeded; a buffer that was only partly read is dropped and
    // not counted.
    copied += static_cast<int64_t>(want);
  }
  (void)(*stream)->Close();
  if (failure) {
    // While nothing has been sent, the reply can still become a 500. After that the status is
    // gone, and only the missing bytes tell the client.
    if (!c.Committed()) PlainError(c, 500, PublicText(failure->Message()));
    return {copied, failure};
  }
  return {copied, std::nullopt};
}

// Copies just the fields that S3 uses, so leftovers of another provider in the same Storage play
// no part in the verdict. The GCS and Azure versions below do the same with their own fields.
util::Status validateS3ConfigInput(const Storage& s) {
  if (s.Provider != os::kProviderS3) return util::Fail("provider must be s3");
  os::Configuration c;
  c.Endpoint = s.Endpoint;
  c.Key = s.Key;
  c.Bucket = s.Bucket;
  c.Region = s.Region;
  c.Secret = s.Secret;
  c.Session = s.Session;
  return os::ValidateS3Config(c);
}

util::Status validateGCSConfigInput(const Storage& s) {
  if (s.Provider != os::kProviderGCS) return util::Fail("provider must be gcs");
  os::Configuration c;
  c.Endpoint = s.Endpoint;
  c.CredentialsJson = s.CredentialsJson;
  c.Bucket = s.Bucket;
  return os::ValidateGCSConfig(c);
}

util::Status validateAzureConfigInput(const Storage& s) {
  if (s.Provider != os::kProviderAzure) return util::Fail("provider must be azure");
  os::Configuration c;
  c.Endpoint = s.Endpoint;
  c.Key = s.Key;
  c.Bucket = s.Bucket;
  c.AccountName = s.AccountName;
  return os::ValidateAzureConfig(c);
}

util::Status ValidateS3Connectivity(std::stop_token stop, const Storage& s) {
  return Connectivity(std::move(stop), s, validateS3ConfigInput);
}
util::Status ValidateGCSConnectivity(std::stop_token stop, const Storage& s) {
  return Connectivity(std::move(stop), s, validateGCSConfigInput);
}
util::Status ValidateAzureConnectivity(std::stop_token stop, const Storage& s) {
  return Connectivity(std::move(stop), s, validateAzureConfigInput);
}

std::string PublicText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The URL runs to the next blank or quote; its query is dropped.
    size_t end = text.find_first_of(" \t\r\n\"'<>", scheme);
    if (end == std::string_view::npos) end = text.size();
    // "GET <url>: <cause>": the colon ends the URL, not its query.
    while (end > scheme + 3 && (text[end - 1] == ':' || text[end - 1] == ',' || text[end - 1] == ';')) --end;
    std::string_view url = text.substr(scheme, end - scheme);
    out.append(text.substr(i, scheme - i));
    size_t q = url.find('?');
    // Without a "?" the position is npos, and substr keeps the whole URL.
    out.append(url.substr(0, q));
    i = end;
  }
  constexpr size_t kMax = 1024;
  if (out.size() > kMax) {
    // If a two-byte character occupies bytes 1023 and 1024, the cut moves back to 1023 and the
    // character goes as a whole. The dots come on top, so the result can have 1027 bytes.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out.resize(cut);
    out += "...";
  }
  return out;
}

// Works byte by byte and keeps the length: a character of two UTF-8 bytes becomes two underscores.
std::string SafeName(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == ':' || ch == '+' || ch == '-';
    if (!ok) ch = '_';
  }
  return out;
}

}  // namespace tavrin::zpcapkit::adapter
