/*
 * Sends HTTP requests through libcurl one hop at a time and follows redirects in its own loop.
 * Client::Do works on copies of the method, URL, headers and body: Exchange runs one hop,
 * FollowRedirect rewrites the copies, and the loop goes on until a reply is final or something
 * fails. During a hop libcurl calls the On... callbacks, which write into that hop's Transfer;
 * Exchange then reads its flags to tell why the transfer stopped. Requests of one Client share a
 * pool of idle easy handles and a libcurl share with connections and DNS results.
 */
#include "lib/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::httpclient {

namespace {

// Runs curl_global_init once per process, also when several threads build clients at the same
// time. If it throws, call_once leaves the flag unset and the next caller tries again.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

// libcurl's URL parser, for schemes it has no protocol of (socks5) too.
class ParsedURL {
 public:
  explicit ParsedURL(std::string_view text) : h_(curl_url()) {
    if (!h_) throw std::bad_alloc();
    rc_ = curl_url_set(h_, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  ~ParsedURL() { curl_url_cleanup(h_); }
  ParsedURL(const ParsedURL&) = delete;
  ParsedURL& operator=(const ParsedURL&) = delete;

  // Tells the outcome of the latest parse, the constructor's or that of Resolve; error() describes
  // the same code.
  bool ok() const { return rc_ == CURLUE_OK; }
  std::string error() const { return curl_url_strerror(rc_); }
  // "" when the part is absent.
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    // libcurl allocates the part, so it is copied and then released with curl_free.
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
  // Resolves `ref` against this URL; false when it does not parse.
  bool Resolve(std::string_view ref) {
    rc_ = curl_url_set(h_, CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME);
    return ok();
  }

 private:
  CURLU* h_;
  CURLUcode rc_ = CURLUE_OK;
};

// The proxy URL as libcurl takes it, or why it is refused.
util::Result<std::string> CurlProxy(const std::string& proxy) {
  if (proxy.empty()) return std::string();
  ParsedURL u(proxy);
  if (!u.ok()) return util::Fail(util::Sprintf("invalid proxy URL %q: %s", RedactURL(proxy), u.error()));
  std::string scheme = util::ToLower(u.Part(CURLUPART_SCHEME));
  if (u.Part(CURLUPART_HOST).empty())
    return util::Fail(util::Sprintf("invalid proxy URL %q: no host", RedactURL(proxy)));
  if (scheme == "http" || scheme == "https") return proxy;
  // Names are resolved by the proxy, as the peers behind it expect.
  if (scheme == "socks5" || scheme == "socks5h") return "socks5h" + proxy.substr(scheme.size());
  return util::Fail(util::Sprintf("proxy URL %q: unsupported proxy scheme %q", RedactURL(proxy), scheme));
}

std::string TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// What one exchange (one hop) collects.
struct Transfer {
  // Borrowed from the caller of Do, which waits until the transfer is over.
  const Request* req = nullptr;
  int64_t max_body = 0;
  bool truncate = false;
  // Redirect replies that will be followed keep no body.
  bool follow = false;
  // Set by OnHeader at the end of the headers, read by OnBody for each piece.
  bool discard = false;
  int status = 0;
  std::string status_line;
  util::Headers headers;
  std::string body;
  // Body bytes accepted so far, counted after a piece is cut to the limit and also when they went
  // to a sink.
  int64_t received = 0;
  bool truncated = false;
  bool too_large = false;
  bool canceled = false;
  bool reply_seen = false;
  std::optional<util::Error> sink_error;
  // The destination guard of the options (null: none) and the address it
  // refused.
  const Options* guard = nullptr;
  std::string refused_address;
};

// Leaves a description of the address in `text` whatever the answer. It must not be empty on a
// refusal, because Exchange recognises a refusal by a non-empty refused_address.
bool AddressAllowed(const sockaddr* sa, bool allow_loopback, std::string& text) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  } else {
    text = "of family " + std::to_string(sa->sa_family);
    return false;
  }
  text = buf;
  return DestinationAllowed(text, allow_loopback);
}

// Called by libcurl after name resolution with the very address it is about to connect to, so a
// name cannot resolve to one address for the check and another for the connection. A reused
// connection opens no socket and is not checked again; it comes from this client's own pool and
// was opened under the same options.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->guard && purpose == CURLSOCKTYPE_IPCXN) {
    std::string text;
    if (!AddressAllowed(&address->addr, t->guard->guard_allow_loopback, text)) {
      t->refused_address = text;
      return CURL_SOCKET_BAD;
    }
  }
  // With this callback installed libcurl no longer creates the socket itself. Close-on-exec keeps
  // child programs from inheriting it.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Gets one header line per call, the blank line that ends a block included. Returning anything but
// the full size makes libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply: after an interim one (100 Continue).
    t->headers.Clear();
    auto sp = line.find(' ');
    t->status_line = sp == std::string_view::npos ? "" : std::string(util::TrimSpace(line.substr(sp + 1)));
    t->status = 0;
    // Reads the leading digits and stops at the space: "HTTP/1.1 404 Not Found" leaves the status
    // line "404 Not Found" and the status 404. Without a number the status stays 0.
    std::from_chars(t->status_line.data(), t->status_line.data() + t->status_line.size(), t->status);
  } else if (line.empty()) {
    // A redirect's body is dropped only when Do will go on to the next hop; a redirect returned to
    // the caller keeps its body.
    t->discard = t->follow && IsRedirect(t->status) && t->headers.Has("Location");
    // Interim 1xx blocks are passed over. reply_seen keeps the callback to one call per hop, since
    // trailers after a chunked body can end in a blank line too.
    if (!t->discard && t->status >= 200 && !t->reply_seen && t->req->on_reply) {
      t->reply_seen = true;
      if (auto s = t->req->on_reply(t->status, t->headers); !s) {
        t->sink_error = s.error();
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = util::TrimSpace(line.substr(0, colon));
    if (!name.empty()) t->headers.Add(name, util::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Room for the whole announced body when its first piece comes, so that a
// large download is not copied again at every growth of the string. The
// length is only the peer's word (and under a content coding the coded
// size), so the room stays within the body limit the caller accepted, or
// without one within 8 MiB: a peer that announces much and sends little
// must not make each request hold more than that.
void ReserveForBody(Transfer& t) {
  constexpr int64_t kMaxReserveWithoutLimit = int64_t{8} << 20;
  const std::string text = t.headers.Value("Content-Length");
  int64_t length = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, length);
  // The whole value must be one positive number that fits. Otherwise nothing is reserved and the
  // string grows as the pieces come.
  if (ec != std::errc() || at != end || length <= 0) return;
  // With a limit of 1 MiB and 5 MiB announced, 1 MiB is reserved; with no limit and 5 MiB
  // announced, 5 MiB.
  const int64_t room = std::min(length, t.max_body > 0 ? t.max_body : kMaxReserveWithoutLimit);
  t.body.reserve(static_cast<size_t>(room));
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Claims the piece as handled, so the redirect reply is read to its end without counting against
  // the body limit.
  if (t->discard) return len;
  std::string_view piece(data, len);
  bool over = false;
  // A body of exactly the limit passes. With a limit of 10, 8 bytes received and a piece of 5, the
  // sum 13 is over: either the request fails before any of this piece is handed on, or its first 2
  // bytes are kept and the transfer ends.
  if (t->max_body > 0 && t->received + static_cast<int64_t>(len) > t->max_body) {
    if (!t->truncate) {
      t->too_large = true;
      return 0;
    }
    piece = piece.substr(0, static_cast<size_t>(t->max_body - t->received));
    over = true;
  }
  t->received += static_cast<int64_t>(piece.size());
  if (t->req->sink) {
    if (auto s = t->req->sink(piece); !s) {
      t->sink_error = s.error();
      return 0;
    }
  } else {
    if (t->body.empty()) ReserveForBody(*t);
    t->body.append(piece);
  }
  if (over) {
    t->truncated = true;
    // Returning 0 makes libcurl report CURLE_WRITE_ERROR, which Exchange turns back into success
    // because `truncated` is set. The flag must therefore be set before returning.
    return 0;  // the rest is not read
  }
  return len;
}

// libcurl calls this repeatedly during a transfer, also while no data moves, and aborts on a
// non-zero result. Exchange must switch CURLOPT_NOPROGRESS off for it to be called at all.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->canceled && t->req->canceled()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

// Owns a libcurl string list. curl_slist_append copies the text, so temporaries may be passed, but
// libcurl does not copy a list set as an option: the Slist has to outlive the transfer.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                                                   "Proxy-Authorization"};

}  // namespace

// State shared by the requests of one client. The options and the checked proxy are set at
// construction and only read afterwards; the handle pool is guarded by `mu`, the libcurl share by
// `locks`.
struct Client::Impl {
  Options o;
  // Computed from `o.proxy` in the constructor's initializer list, so it must stay declared after
  // `o`. An error is kept here and returned by Do, instead of making construction fail.
  util::Result<std::string> proxy;
  CURLSH* share = nullptr;
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  // One mutex per kind of shared data, as libcurl requires: it may ask for one kind while it holds
  // another.
  std::array<std::mutex, kLocks> locks;
  std::mutex mu;
  std::vector<CURL*> idle;

  explicit Impl(Options options) : o(std::move(options)), proxy(CurlProxy(o.proxy)) {
    GlobalInit();
    share = curl_share_init();
    if (!share) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    // libcurl hands this pointer back to Lock and Unlock, so the Impl must stay at its address;
    // Client keeps it behind a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // TLS sessions are not shared: libcurl before 8.10 hands one OpenSSL
    // session object to handshakes on several threads at once, which change
    // it (a data race ThreadSanitizer shows when threads share a client).
    // Open connections, and the sessions each one resumes, still are.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  // The handles go first: a share cannot be cleaned up while easy handles are still attached to
  // it.
  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % kLocks].unlock();
  }

  // Gives the caller sole use of a handle until Give; null when libcurl cannot create one.
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        // Clears the options of the previous request, among them its callbacks and the pointers to
        // its finished Transfer. Live connections and the attached share survive a reset.
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* c) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < o.max_idle_connections) {
        idle.push_back(c);
        return;
      }
    }
    // Reached when the pool is full. The cleanup runs after the lock is released, so other
    // requests do not wait for it.
    curl_easy_cleanup(c);
  }

  // One hop: the request as it is, no redirect followed.
  util::Result<Transfer> Exchange(const Request& req, const std::string& method, const std::string& url,
                                  const util::Headers& headers, const std::optional<std::string>& body,
                                  std::optional<Clock::time_point> deadline, bool follow, const std::string& what);

  util::Result<Reply> Do(const Request& req);
};

util::Result<Transfer> Client::Impl::Exchange(const Request& req, const std::string& method, const std::string& url,
                                              const util::Headers& headers, const std::optional<std::string>& body,
                                              std::optional<Clock::time_point> deadline, bool follow,
                                              const std::string& what) {
  Transfer t;
  t.req = &req;
  // A limit set on the request replaces the client's, and a set 0 lifts it, since OnBody checks
  // only limits above 0.
  t.max_body = req.max_body_bytes.value_or(o.max_body_bytes);
  t.truncate = o.truncate_body;
  t.follow = follow;

  Slist lines;
  // "Name;" is how libcurl is told to send a header with an empty value; "Name:" would remove the
  // header instead.
  for (const auto& [k, v] : headers.Fields()) lines.Add(v.empty() ? k + ";" : k + ": " + v);
  // libcurl would announce bodies with "Expect: 100-continue" on its own;
  // only a request that asks for it waits for the answer.
  if (!headers.Has("Expect")) lines.Add("Expect:");
  if (!headers.Has("Accept")) lines.Add("Accept:");

  Slist connect_to;
  for (const auto& entry : o.connect_to) connect_to.Add(entry);

  CURL* c = Take();
  if (!c) return util::Fail(what + ": cannot create HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Do follows redirects itself, because between hops it has to drop credentials and rewrite the
  // method and body.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines.list);
  if (connect_to.list) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.list);
  if (!headers.Has("User-Agent") && !o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (!headers.Has("Accept-Encoding") && o.accept_encoding)
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, o.accept_encoding->c_str());

  // "" keeps libcurl from taking a proxy, or proxy exceptions, from the
  // environment.
  if (!proxy->empty() || !o.proxy_from_environment) {
    // Reading `proxy` relies on Do having returned early when it holds an error.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }

  const long verify = o.insecure_skip_verify ? 0L : 1L;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify);
  // 2 makes libcurl require that the certificate matches the host name, 0 turns that check off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!o.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, o.ca_file.c_str());
  }

  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // Each hop gets what is left of the common deadline. libcurl reads 0 as no time-out, so a
    // deadline that passed 40 ms ago is given as 1 ms and ends the hop almost at once.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  if (o.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle_time.count()));
  const bool expect = util::EqualFold(headers.Value("Expect"), "100-continue") && o.expect_continue_timeout.count() > 0;
  if (expect) curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect_continue_timeout.count()));

  if (method == "HEAD") {
    // HEAD needs this option and not just the method name, or libcurl would wait for the body that
    // Content-Length announces. A body in the request is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl keeps only the pointer to the
    // data, so `body` must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // CURLOPT_POST makes libcurl send the body; the custom request then changes only the verb, as
    // for PUT or PATCH.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (o.guard_destinations) {
    t.guard = &o;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // Blocks until the hop ends; the callbacks run on this thread, so Transfer needs no lock.
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Must be read before Give, after which another thread may take and reset the handle.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may stay on the handle that goes back.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  Give(c);

  // A body cut at the limit was stopped on purpose by OnBody and counts as a complete reply.
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // The causes recorded by the callbacks come before libcurl's own message, which would only say
    // that a callback stopped the transfer. Cancellation is asked once more, so a request canceled
    // just as it failed otherwise still reports ErrCanceled.
    if (t.canceled || (req.canceled && req.canceled())) return util::Fail(util::Errorf("%s: %w", what, ErrCanceled));
    if (t.too_large) return util::Fail(util::Errorf("%s: %w: more than %d bytes", what, ErrBodyTooLarge, t.max_body));
    if (t.sink_error) return util::Fail(util::Errorf("%s: %w", what, *t.sink_error));
    if (!t.refused_address.empty())
      return util::Fail(util::Sprintf("%s: destination address %s is not allowed", what, t.refused_address));
    // The error buffer has the more specific text but may be empty; the general text for the code
    // then stands in.
    std::string detail = TrimLineEnd(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return util::Fail(util::Errorf("%s: %w: %s", what, ErrTimeout, detail));
    return util::Fail(what + ": " + detail);
  }
  t.status = static_cast<int>(status);
  return t;
}

util::Result<Reply> Client::Impl::Do(const Request& req) {
  std::string what = req.label.empty() ? util::Sprintf("%s %q", req.method, RedactURL(req.url)) : req.label;
  if (req.canceled && req.canceled()) return util::Fail(util::Errorf("%s: %w", what, ErrCanceled));
  if (!proxy) return util::Fail(util::Errorf("%s: %w", what, proxy.error()));
  std::optional<Clock::time_point> deadline = req.deadline;
  // The earlier end wins: with a request deadline in 5 s and a time-out of 30 s it is 5 s. It is
  // fixed once before the loop, so redirects do not extend it.
  if (o.timeout.count() > 0) deadline = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + o.timeout);

  std::string method = req.method, url = req.url;
  util::Headers headers = req.headers;
  std::optional<std::string> body = req.body;
  std::string origin;
  // Taken from the first URL and not updated on later hops. An unparsable URL leaves it empty,
  // which equals no real origin, so a redirect would then drop the credential headers.
  if (o.max_redirects > 0) origin = Origin(url).value_or("");
  for (int hop = 0;; ++hop) {
    // With max_redirects 2, hops 0 and 1 may be followed; a redirect on hop 2 is an error, so at
    // most three requests go out.
    const bool follow = hop < o.max_redirects;
    auto t = Exchange(req, method, url, headers, body, deadline, follow, what);
    if (!t) return util::Fail(t.error());
    if (o.max_redirects > 0 && IsRedirect(t->status) && t->headers.Has("Location")) {
      if (!follow) return util::Fail(util::Sprintf("%s: stopped after %d redirects", what, o.max_redirects));
      // Changes the working copies in place. Headers dropped here stay dropped, even if a later
      // hop returns to the first origin.
      auto left = FollowRedirect(t->status, t->headers.Value("Location"), origin, method, url, headers, body);
      if (!left) return util::Fail(util::Errorf("%s: %w", what, left.error()));
      continue;
    }
    Reply r;
    r.status = t->status;
    r.status_line = std::move(t->status_line);
    // Falls back to the standard text when the server's line does not begin with the status, for
    // instance when it was empty.
    if (!r.status_line.starts_with(std::to_string(r.status)))
      r.status_line = std::to_string(r.status) + " " + std::string(util::StatusText(r.status));
    r.headers = std::move(t->headers);
    r.body = std::move(t->body);
    r.body_truncated = t->truncated;
    r.url = std::move(url);
    return r;
  }
}

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
util::Result<Reply> Client::Do(const Request& req) { return impl_->Do(req); }
const Options& Client::options() const { return impl_->o; }

std::string LibraryUserAgent() {
  GlobalInit();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info && info->version ? info->version : "");
}

bool DestinationAllowed(std::string_view address, bool allow_loopback) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return allow_loopback;
    if (a == 0 || (a >> 24) == 0) return false;             // unspecified, "this network"
    if ((a >> 16) == 0xA9FE) return false;                  // 169.254.0.0/16, the metadata address among them
    if ((a >> 28) == 0xE || a == 0xFFFFFFFFu) return false;  // multicast, broadcast
    if (a == 0x64640064u) return false;                     // 100.100.100.100, a cloud metadata address
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return DestinationAllowed(buf, allow_loopback);
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return allow_loopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return false;
  // fd00:ec2::254, the IPv6 metadata address.
  static const uint8_t kMetadata6[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::equal(b, b + 16, kMetadata6)) return false;
  return true;
}

// ---- redirects ----

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

util::Result<std::string> Origin(std::string_view url) {
  ParsedURL u(url);
  if (!u.ok()) return util::Fail(util::Sprintf("invalid URL %q: %s", RedactURL(url), u.error()));
  std::string scheme = util::ToLower(u.Part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return util::Fail(util::Sprintf("unsupported address %q", RedactURL(url)));
  return scheme + "://" + util::ToLower(u.Part(CURLUPART_HOST)) + ":" + u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// On failure it returns before any of the in-out arguments is changed.
util::Result<bool> FollowRedirect(int status, std::string_view location, std::string_view origin, std::string& method,
                                  std::string& url, util::Headers& headers, std::optional<std::string>& body) {
  ParsedURL u(url);
  if (!u.ok() || !u.Resolve(location))
    return util::Fail(util::Sprintf("failed to follow redirect to %q: %s", RedactURL(location), u.error()));
  std::string next = u.Part(CURLUPART_URL);
  auto next_origin = Origin(next);
  if (!next_origin) return util::Fail(util::Sprintf("redirect to unsupported address %q", RedactURL(next)));
  url = std::move(next);
  // A POST answered with 302 becomes a GET without a body, while after 307 or 308 it stays a POST
  // with its body. A PUT answered with 301 also stays as it is.
  if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
    if (method != "HEAD") method = "GET";
    body.reset();
    // These two describe the body that was just dropped.
    headers.Del("Content-Type");
    headers.Del("Content-Length");
  }
  if (*next_origin == origin) return false;
  for (auto h : kCredentialHeaders) headers.Del(h);
  return true;
}

// ---- redaction ----

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is not taken
  // for user information.
  const size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The user information may hold a secret in a text that is no URL.
  if (!ParsedURL(url).ok()) return "<unparsable URL>";
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  std::string out(url.substr(0, start));
  // A lone user part is often a token: masked like a password.
  out += colon == std::string_view::npos ? "xxxxx" : std::string(userinfo.substr(0, colon)) + ":xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace tavrin::httpclient
