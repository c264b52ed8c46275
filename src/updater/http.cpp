/*
 * Fetches over HTTP with bodies kept in temporary files, and adds a cache for GET requests on top
 * of another client. The network client streams a reply into a fresh Body and returns it with the
 * status and headers. The caching client looks up a key built from the request, answers from the
 * entry while it is fresh, and otherwise asks the base client, with a conditional request when the
 * entry has a validator. Entries are a text head followed by the decoded body. Cached answers and
 * network answers both hand out bodies through BodyPtr.
 */
#include "updater/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "updater/storage/filesystem/cache.h"

namespace tavrin::updater {

namespace lg = ::tavrin::updater::logger;

// ---- bodies ----

util::Result<BodyPtr> Body::Create(const std::filesystem::path& dir) {
  std::string tmpl = ((dir.empty() ? storage::filesystem::TempDirectory() : dir) / "body-XXXXXX").string();
  // mkostemp fills in the X characters in place, so the template must be a mutable string. The
  // name is unlinked soon after, which leaves the descriptor as the only handle: the space is
  // reclaimed when it closes, even if the process dies.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return util::Fail(util::ErrnoError("creating body file in " +
                                       (dir.empty() ? storage::filesystem::TempDirectory() : dir).string()));
  ::fchmod(fd, 0600);
  ::unlink(tmpl.c_str());
  return BodyPtr(new Body(fd, 0));
}

// Takes over the descriptor, which the destructor closes. The size is taken as given; it decides
// where Append writes and how much ReadAll expects.
BodyPtr Body::Adopt(int fd, int64_t size) { return BodyPtr(new Body(fd, size)); }

Body::~Body() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes at size_ rather than at the file position, and advances it by what was really written. If
// 4 of 10 bytes go out, size_ grows by 4 and the remaining 6 are tried again. After an error,
// size_ still counts the bytes that were written before it.
util::Status Body::Append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Fail(util::ErrnoError("writing body"));
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::Ok();
}

// A positional read leaves no shared offset behind, so several readers can work on one body
// independently. The result may be shorter than the buffer, and is 0 at the end of the file.
util::Result<size_t> Body::ReadAt(std::span<char> buf, int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return util::Fail(util::ErrnoError("reading body"));
  }
}

util::Result<std::string> Body::ReadAll(int64_t max) const {
  // The limit is checked before the string is allocated, so an oversized body costs no memory.
  if (size_ > max) return util::Fail(util::Errorf("%w: %d bytes over the limit of %d", ErrBodyTooLarge, size_, max));
  std::string out(static_cast<size_t>(size_), '\0');
  size_t done = 0;
  while (done < out.size()) {
    auto n = ReadAt({out.data() + done, out.size() - done}, static_cast<int64_t>(done));
    if (!n) return util::Fail(n.error());
    // The file can be shorter than size_, for instance when Adopt was given a larger size. The
    // loop then stops, and the resize below trims the unread tail.
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

namespace {
// Keeps its own offset, which moves only after a successful read. It refers to the body without
// owning it, so the body must outlive the reader.
class BodyReader final : public fileapi::Reader {
 public:
  explicit BodyReader(const Body& b) : b_(b) {}
  util::Result<size_t> Read(std::span<char> buf) override {
    auto n = b_.ReadAt(buf, off_);
    if (n) off_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  const Body& b_;
  int64_t off_ = 0;
};
}  // namespace

std::unique_ptr<fileapi::Reader> Body::Reader() const { return std::make_unique<BodyReader>(*this); }

util::Status Body::CopyTo(fileapi::Writer& w) const {
  BodyReader r(*this);
  auto n = fileapi::Copy(w, r);
  if (!n) return util::Fail(n.error());
  return util::Ok();
}

// ---- the network client ----

namespace {

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(TransportOptions o) : o_(std::move(o)), client_(ClientOptions(o_)) {}

  util::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    if (auto e = ctx.Err()) return util::Fail(*e);
    auto body = Body::Create(o_.SpoolDir);
    if (!body) return util::Fail(body.error());
    httpclient::Request r;
    r.method = req.method;
    r.url = req.url;
    r.headers = req.headers;
    // GET and HEAD never pass a body on. POST passes one even when it is empty, while other
    // methods, such as DELETE, do so only when there is something to send.
    if (req.method != "GET" && req.method != "HEAD" && (req.method == "POST" || !req.body.empty())) r.body = req.body;
    r.canceled = [&ctx] { return ctx.Done(); };
    // Data goes to the spool file as it arrives instead of collecting in memory. The raw pointer
    // is enough because body keeps ownership until the transfer is over.
    r.sink = [b = body->get()](std::string_view data) { return b->Append(data); };
    auto reply = client_.Do(r);
    if (!reply) {
      // Only when the scope itself has ended is the error replaced by the scope's own cause, so
      // callers can tell a cancellation with a specific cause from a plain one.
      if (reply.error().Is(httpclient::ErrCanceled) && ctx.Done())
        return util::Fail(util::Errorf("%s %q: %w", req.method, httpclient::RedactURL(req.url),
                                       ctx.Err().value_or(context::ErrCanceled)));
      return util::Fail(reply.error());
    }
    HttpResponse resp;
    resp.status = reply->status;
    resp.headers = std::move(reply->headers);
    resp.body = std::move(*body);
    return resp;
  }

 private:
  static httpclient::Options ClientOptions(const TransportOptions& t) {
    httpclient::Options o;
    o.connect_timeout = t.ConnectTimeout;
    o.timeout = t.Timeout;
    o.low_speed_time = t.LowSpeedTime;
    o.low_speed_bytes = t.LowSpeedLimit;
    o.max_body_bytes = t.MaxBodyBytes;
    o.max_redirects = t.MaxRedirects;
    o.ca_file = t.CAFile;
    o.accept_encoding = "gzip, deflate";
    // Rule sources are fetched the way the platform's default transport
    // does: through the environment's proxy, if any.
    o.proxy_from_environment = true;
    return o;
  }

  // Must stay declared before client_, whose initializer reads it.
  TransportOptions o_;
  httpclient::Client client_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(TransportOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

// ---- caching ----

namespace detail {

// Returns the directives in order with lower-case names and unquoted values, duplicates included.
// The value private="a, b", max-age=60 gives (private; a, b) and (max-age; 60): the comma inside
// the quotes is skipped by searching again from the closing quote.
std::vector<std::pair<std::string, std::string>> ParseCacheControl(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : h.Values("Cache-Control")) {
    size_t i = 0;
    while (i < v.size()) {
      size_t comma = v.find(',', i);
      // A quoted value may hold commas.
      size_t q = v.find('"', i);
      if (q != std::string::npos && q < comma) {
        size_t qe = v.find('"', q + 1);
        // With no closing quote, the rest of the header value is taken as one directive.
        comma = qe == std::string::npos ? std::string::npos : v.find(',', qe);
      }
      std::string_view part =
          util::TrimSpace(std::string_view(v).substr(i, comma == std::string::npos ? std::string::npos : comma - i));
      if (!part.empty()) {
        auto eq = part.find('=');
        // Without an equals sign, eq is npos and the whole part becomes the name, so no-store
        // yields an empty value.
        std::string name = util::ToLower(util::TrimSpace(part.substr(0, eq)));
        std::string value;
        if (eq != std::string_view::npos) {
          value = std::string(util::TrimSpace(part.substr(eq + 1)));
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        }
        out.emplace_back(std::move(name), std::move(value));
      }
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
  }
  return out;
}

// Tries the three date forms that HTTP allows and returns seconds since the epoch in UTC, so "Thu,
// 01 Jan 1970 00:01:00 GMT" gives 60.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(util::TrimSpace(text));
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    // The form must consume the whole text; trailing characters make it fail and the next form is
    // tried with a cleared tm.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// The request headers are part of the key, so requests that differ in one, such as Accept, get
// separate entries. Lower-casing and sorting make the key independent of the spelling and order of
// names, and the stable sort keeps repeated headers in their given order.
std::string CacheKey(const HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : req.headers.Fields()) hs.emplace_back(util::ToLower(k), v);
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key = req.method + " " + req.url;
  for (const auto& [k, v] : hs) {
    key += '\n';
    key += k;
    key += ':';
    key += v;
  }
  return key;
}

std::string RedactURL(std::string_view url) { return httpclient::RedactURL(url); }

}  // namespace detail

namespace detail {

constexpr std::string_view kMagic = "TAVRIN-HTTP-CACHE 1\n";

// Writes the magic line, three numeric lines, one "h Name: value" line per header and an empty
// line. That empty line is how DecodeStored finds where the body begins, and this layout has to
// stay in step with it.
std::string EncodeStored(const Stored& s) {
  std::string out(kMagic);
  out += util::Sprintf("status %d\nrequest %d\nresponse %d\n", s.status, s.request_time, s.response_time);
  for (const auto& [k, v] : s.headers.Fields()) {
    out += "h ";
    out += k;
    out += ": ";
    out += v;
    out += '\n';
  }
  out += '\n';
  return out;
}

// Reads one byte at a time so that the reader stops exactly at the first byte of the body, which
// the caller then copies from the same reader. A short, oversized or malformed head gives nullopt,
// which the caller treats as a miss.
std::optional<Stored> DecodeStored(fileapi::Reader& r) {
  std::string head;
  char c;
  while (true) {
    auto n = r.Read({&c, 1});
    if (!n || *n == 0) return std::nullopt;
    head += c;
    // Caps the head at 1048576 bytes, so an entry without an empty line cannot fill memory.
    if (head.size() > (1 << 20)) return std::nullopt;
    if (head.size() >= 2 && head[head.size() - 1] == '\n' && head[head.size() - 2] == '\n') break;
  }
  if (!head.starts_with(kMagic)) return std::nullopt;
  Stored s;
  std::string_view rest(head);
  rest.remove_prefix(kMagic.size());
  while (!rest.empty()) {
    // The head is known to end in two newlines, so a newline is found on each pass and the loop
    // leaves at the empty line.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.empty()) break;
    try {
      if (line.starts_with("status ")) {
        s.status = std::stoi(std::string(line.substr(7)));
      } else if (line.starts_with("request ")) {
        s.request_time = std::stoll(std::string(line.substr(8)));
      } else if (line.starts_with("response ")) {
        s.response_time = std::stoll(std::string(line.substr(9)));
      } else if (line.starts_with("h ")) {
        // Splits at the first ": ", so a value may contain that sequence itself. In "h ETag: x"
        // the colon is at 6, the name is the 4 characters from 2, and the value starts at 8.
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        s.headers.Add(std::string(line.substr(2, colon - 2)), std::string(line.substr(colon + 2)));
      }
    } catch (...) {
      // Reached when a number does not parse or is out of range; the whole entry is then rejected
      // rather than used with defaults.
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace detail

namespace {

using detail::DecodeStored;
using detail::EncodeStored;
using detail::Stored;

bool HasDirective(const std::vector<std::pair<std::string, std::string>>& cc, std::string_view name) {
  for (const auto& [k, v] : cc)
    if (k == name) return true;
  return false;
}

// Only the first directive of that name counts. A value that is empty or not all digits, such as
// -1, is treated as if the directive were absent.
std::optional<int64_t> DirectiveSeconds(const std::vector<std::pair<std::string, std::string>>& cc,
                                        std::string_view name) {
  for (const auto& [k, v] : cc) {
    if (k != name) continue;
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    try {
      return std::stoll(v);
    } catch (...) {
      // The value is all digits here, so the failure is an overflow, and the largest number stands
      // for a practically unlimited time.
      return INT64_MAX;
    }
  }
  return std::nullopt;
}

// Headers that describe the transfer rather than the stored body (which is
// kept decoded).
bool TransferHeader(std::string_view name) {
  for (std::string_view h :
       {"Content-Encoding", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "X-From-Cache"})
    if (util::EqualFold(name, h)) return true;
  return false;
}

class CachingClient final : public HttpClient {
 public:
  CachingClient(std::shared_ptr<HttpClient> base, std::shared_ptr<storage::filesystem::Cache> cache, lg::Logger log,
                context::Clock* clock)
      : base_(std::move(base)), cache_(std::move(cache)), log_(std::move(log)), clock_(clock) {}

  util::Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    if (req.method != "GET") {
      auto resp = base_->Do(ctx, req);
      // A changing request makes the stored answer for its URL unusable.
      if (resp && req.method != "HEAD") {
        // The key includes the method, so the request is copied and turned into a GET to name the
        // stored entry. Copying keeps the headers, which are part of the key too.
        HttpRequest get = req;
        get.method = "GET";
        cache_->Delete(detail::CacheKey(get));
      }
      return resp;
    }
    const std::string key = detail::CacheKey(req);
    auto req_cc = detail::ParseCacheControl(req.headers);
    // Such a request bypasses the cache in both directions: nothing is looked up and the reply is
    // not saved.
    if (HasDirective(req_cc, "no-store")) return base_->Do(ctx, req);

    std::optional<Stored> stored;
    BodyPtr stored_body;
    if (auto r = cache_->Open(key)) {
      stored = DecodeStored(*r);
      if (stored) {
        // The entry's body is copied into its own spool file. The answer then does not depend on
        // the cache entry, and Save can later rewrite that same entry while reading from this
        // copy.
        auto b = Body::Create({});
        if (!b) return util::Fail(b.error());
        fileapi::Writer* w = nullptr;
        struct BodyWriter final : fileapi::Writer {
          Body& b;
          explicit BodyWriter(Body& body) : b(body) {}
          util::Result<size_t> Write(std::string_view d) override {
            if (auto s = b.Append(d); !s) return util::Fail(s.error());
            return d.size();
          }
        } bw(**b);
        w = &bw;
        if (auto n = fileapi::Copy(*w, *r); !n) {
          log_.Error("reading resource", lg::Err(n.error()));
          // A failed copy only costs the entry, and the request goes on as a miss. From here on, a
          // set stored implies a set stored_body.
          stored.reset();
        } else {
          stored_body = *b;
        }
      }
    }

    const int64_t now = Now();
    // The validators are added to a copy; the key was computed from the caller's request and so
    // does not include them.
    HttpRequest out = req;
    if (stored) {
      if (Fresh(*stored, req_cc, now)) return FromCache(*stored, stored_body);
      std::string etag = stored->headers.Value("ETag"), modified = stored->headers.Value("Last-Modified");
      if (!etag.empty()) out.headers.Set("If-None-Match", etag);
      if (!modified.empty()) out.headers.Set("If-Modified-Since", modified);
      // Without an ETag or Last-Modified the server has nothing to confirm, so the stale entry is
      // set aside and a full reply is requested.
      if (etag.empty() && modified.empty()) stored.reset();
    }

    // The times just before and just after the exchange are stored with the entry; Fresh uses
    // their difference as the delay to add to its age.
    const int64_t request_time = Now();
    auto resp = base_->Do(ctx, out);
    if (!resp) return resp;
    const int64_t response_time = Now();

    // Needs a stored entry: a 304 without one answers a conditional header of the caller's own and
    // is passed on as it came.
    if (stored && resp->status == 304) {
      // Freshen the stored head with the validation's headers.
      for (const auto& [k, v] : resp->headers.Fields())
        if (!TransferHeader(k)) stored->headers.Set(k, v);
      stored->request_time = request_time;
      stored->response_time = response_time;
      // Checked again because the validation's headers may have changed the policy, for instance
      // by adding no-store. The caller still gets the confirmed body in either case.
      if (Storable(*stored, req_cc)) {
        Save(key, *stored, *stored_body);
      } else {
        cache_->Delete(key);
      }
      return FromCache(*stored, stored_body);
    }
    if (resp->status >= 500) return resp;  // the stored entry may serve again later
    Stored fresh;
    fresh.status = resp->status;
    fresh.request_time = request_time;
    fresh.response_time = response_time;
    for (const auto& [k, v] : resp->headers.Fields())
      if (!TransferHeader(k)) fresh.headers.Add(k, v);
    // Only a 200 is saved. Other statuses below 500, such as 404, remove the entry for this key,
    // and so does a 200 that may not be stored when it replaces an entry.
    if (resp->status == 200 && Storable(fresh, req_cc)) {
      Save(key, fresh, *resp->body);
    } else if (stored || resp->status != 200) {
      cache_->Delete(key);
    }
    return resp;
  }

 private:
  // Wall time in whole seconds, because it is compared with the Date and Expires headers and must
  // keep its meaning after a restart.
  int64_t Now() {
    auto t = clock_ ? clock_->WallNow() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  // Worth keeping: not refused by no-store, not varying on everything, and
  // either fresh for a while or revalidatable.
  static bool Storable(const Stored& s, const std::vector<std::pair<std::string, std::string>>& req_cc) {
    auto cc = detail::ParseCacheControl(s.headers);
    if (HasDirective(cc, "no-store") || HasDirective(req_cc, "no-store")) return false;
    // A star in Vary means that no later request can be known to match, so such a reply is not
    // kept.
    if (s.headers.Value("Vary").find('*') != std::string::npos) return false;
    return s.headers.Has("ETag") || s.headers.Has("Last-Modified") || DirectiveSeconds(cc, "max-age") ||
           s.headers.Has("Expires");
  }

  static bool Fresh(const Stored& s, const std::vector<std::pair<std::string, std::string>>& req_cc, int64_t now) {
    auto cc = detail::ParseCacheControl(s.headers);
    if (HasDirective(cc, "no-cache") || HasDirective(req_cc, "no-cache")) return false;
    for (const auto& p : {std::string("Pragma")})
      if (util::ToLower(s.headers.Value(p)).find("no-cache") != std::string::npos && !s.headers.Has("Cache-Control"))
        return false;
    int64_t lifetime = 0;
    auto date = detail::ParseHTTPDate(s.headers.Value("Date"));
    // max-age takes precedence over Expires. With neither, the lifetime stays 0 and the entry is
    // revalidated on each use; no lifetime is guessed.
    if (auto ma = DirectiveSeconds(cc, "max-age")) {
      lifetime = *ma;
    } else if (s.headers.Has("Expires")) {
      // Expires minus Date uses the server's clock on both sides, so a skew against the local
      // clock cancels out: 1300 - 1000 gives 300 seconds. Without a valid Date the local response
      // time takes its place.
      auto exp = detail::ParseHTTPDate(s.headers.Value("Expires"));
      // An invalid Expires (such as "0") means already expired.
      lifetime = exp ? *exp - date.value_or(s.response_time) : 0;
    }
    if (lifetime <= 0) return false;
    // RFC 7234 4.2.3.
    int64_t apparent = date ? std::max<int64_t>(0, s.response_time - *date) : 0;
    int64_t age_value = 0;
    // A missing or unparsable Age counts as 0.
    try {
      std::string a = s.headers.Value("Age");
      if (!a.empty()) age_value = std::stoll(a);
    } catch (...) {
    }
    int64_t corrected = age_value + (s.response_time - s.request_time);
    // With Date 1000, request 1000, response 1002, Age 5 and now 1030, apparent is 2 and corrected
    // is 7, so the current age is 7 + 28 = 35. Under max-age=60 that is fresh; at 1055 the age
    // reaches 60 and the entry is stale, as the final comparison is strict.
    int64_t current = std::max(apparent, corrected) + (now - s.response_time);
    // The request can ask for a younger answer than the server's lifetime allows. An age equal to
    // its limit still passes.
    if (auto req_max = DirectiveSeconds(req_cc, "max-age"); req_max && current > *req_max) return false;
    return lifetime > current;
  }

  // The body is shared rather than copied. The marker header goes on the reply's own headers, and
  // TransferHeader keeps it out of stored entries if a base client sends it.
  HttpResponse FromCache(const Stored& s, const BodyPtr& body) {
    HttpResponse r;
    r.status = s.status;
    r.headers = s.headers;
    r.headers.Set("X-From-Cache", "1");
    r.body = body;
    return r;
  }

  // Writes head and body as one stream, in the order the lookup reads them. CopyTo starts at
  // offset 0, whatever has been read from the body before.
  void Save(const std::string& key, const Stored& s, const Body& body) {
    cache_->Store(key, [&](fileapi::Writer& w) -> util::Status {
      std::string head = EncodeStored(s);
      auto n = w.Write(head);
      if (!n) return util::Fail(n.error());
      return body.CopyTo(w);
    });
  }

  std::shared_ptr<HttpClient> base_;
  std::shared_ptr<storage::filesystem::Cache> cache_;
  lg::Logger log_;
  // Not owned, so it must outlive the client. Null selects the system's wall clock.
  context::Clock* clock_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCachingClient(std::shared_ptr<HttpClient> base,
                                             std::shared_ptr<storage::filesystem::Cache> cache, logger::Logger log,
                                             context::Clock* clock) {
  return std::make_shared<CachingClient>(std::move(base), std::move(cache), std::move(log), clock);
}

}  // namespace tavrin::updater
