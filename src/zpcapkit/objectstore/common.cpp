/*
 * Holds what the object stores share: choosing a provider from options, the file that downloads
 * are written to, building requests, reading replies and running transfers in parallel. A store
 * gets its transport from MakeTransport and its requests from MakeRequest, then passes blob
 * downloads to RangedGet or StreamedGet, which stream good bodies to a sink and collect failed
 * ones for ServiceError. XmlLeaves flattens XML replies into path and text pairs, which the stores
 * and ServiceError search by path.
 */
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "lib/fileapi/fileapi.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "zpcapkit/objectstore/internal.h"

namespace tavrin::zpcapkit::objectstore {

// ---- options ----

bool ProviderValid(std::string_view p) {
  return p == kProviderS3 || p == kProviderGCS || p == kProviderAzure || p == kProviderLocal;
}

// Makes one function per text field. The value is held in the closure and copied at each use, so
// one Option can be applied to several configurations.
#define TAVRIN_OPTION(Name, Field)                                                \
  Option Name(std::string v) {                                                    \
    return Option{[v = std::move(v)](Configuration& c) { c.Field = v; }};         \
  }
TAVRIN_OPTION(WithEndpoint, Endpoint)
TAVRIN_OPTION(WithCredentialJson, CredentialsJson)
TAVRIN_OPTION(WithKey, Key)
TAVRIN_OPTION(WithBucket, Bucket)
TAVRIN_OPTION(WithRegion, Region)
TAVRIN_OPTION(WithPath, Path)
TAVRIN_OPTION(WithSecret, Secret)
TAVRIN_OPTION(WithSession, Session)
TAVRIN_OPTION(WithAccountName, AccountName)
TAVRIN_OPTION(WithCAFile, CAFile)
#undef TAVRIN_OPTION

Option WithoutAmbientCredentials() {
  return Option{[](Configuration& c) { c.AmbientCredentials = false; }};
}
Option WithAllowLoopback(bool allow) {
  return Option{[allow](Configuration& c) { c.AllowLoopback = allow; }};
}

util::Result<std::unique_ptr<ObjectStore>> New(std::string_view provider, const std::vector<Option>& options) {
  if (!ProviderValid(provider)) return util::Fail(util::Sprintf("invalid provider %s", provider));
  Configuration c;
  // Applied in the order given, so of two options for the same field the later one holds.
  for (const auto& o : options) o.Apply(c);
  if (provider == kProviderS3) return NewS3(c);
  if (provider == kProviderGCS) return NewGCS(c);
  if (provider == kProviderAzure) return NewAzure(c);
  // Reached just by the local provider, since the others have returned above. A provider added to
  // ProviderValid needs its own branch here or it ends up as a local store.
  return detail::MakeLocal(c);
}

// ---- file destination ----

util::Result<std::unique_ptr<FileDestination>> FileDestination::Create(const std::string& path) {
  // An existing file is emptied at once, before a byte has arrived, so its old content is gone
  // even if the download fails. The mode is narrowed by the process's umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(util::ErrnoError("open " + path));
  return std::unique_ptr<FileDestination>(new FileDestination(fd));
}

FileDestination::~FileDestination() { ::close(fd_); }

// pwrite takes its position as an argument and does not move the descriptor's own, so parts can be
// written out of order. It may write less than asked, hence the loop: the result is the full size
// or an error, after which some of the bytes may already be in the file.
util::Result<size_t> FileDestination::WriteAt(std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal arrived before anything was written; the same piece is tried again.
      if (errno == EINTR) continue;
      return util::Fail(util::ErrnoError("pwrite"));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Continues at pos_, which WriteAt does not touch. A failure leaves pos_ where it was, so another
// attempt writes over the same place.
util::Result<size_t> FileDestination::Write(std::string_view data) {
  auto n = WriteAt(data, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

namespace detail {

std::shared_ptr<httpclient::Transport> MakeTransport(const Configuration& c) {
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(30);
  // A stalled transfer ends instead of holding its part for ever.
  o.low_speed_time = std::chrono::seconds(60);
  // Together with the line above: a transfer below one byte per second for 60 seconds is ended.
  o.low_speed_bytes = 1;
  o.ca_file = c.CAFile;
  o.protocols = "https";
  o.accept_encoding = std::nullopt;  // ranges are of the stored bytes
  o.user_agent = "tavrin-objectstore";
  o.guard_destinations = true;
  o.guard_allow_loopback = c.AllowLoopback;
  return std::make_shared<httpclient::Client>(std::move(o));
}

util::Result<ParsedEndpoint> ParseEndpoint(std::string_view url) {
  ParsedEndpoint e;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return util::Fail(util::Sprintf("endpoint %q is not a URL", url));
  e.scheme = util::ToLower(url.substr(0, sep));
  if (e.scheme != "https") return util::Fail(util::Sprintf("endpoint %q must use https", url));
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  // The message shows the URL through LabelOf, which cuts the user information; with an empty
  // method the label begins with a blank, and substr(1) drops it.
  if (authority.find('@') != std::string_view::npos)
    return util::Fail(util::Sprintf("endpoint %q must not carry user information", LabelOf("", url).substr(1)));
  if (authority.empty()) return util::Fail(util::Sprintf("endpoint %q has no host", url));
  e.host = util::ToLower(authority);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (path.find_first_of("?#") != std::string_view::npos)
      return util::Fail(util::Sprintf("endpoint %q must not carry a query", url));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    e.path = std::string(path);
  }
  return e;
}

// Makes the text that stands for a request in messages. The query is cut because signed URLs carry
// their signature there.
std::string LabelOf(std::string_view method, std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  // User information never shows either.
  std::string clean(u);
  if (auto sep = clean.find("://"); sep != std::string::npos) {
    auto at = clean.find('@', sep);
    auto slash = clean.find('/', sep + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) clean.erase(sep + 3, at - sep - 2);
  }
  return std::string(method) + " " + clean;
}

httpclient::Request MakeRequest(const CallContext& ctx, std::string method, std::string url) {
  httpclient::Request r;
  // Must come before the moves below, which empty both strings.
  r.label = LabelOf(method, url);
  r.method = std::move(method);
  r.url = std::move(url);
  r.deadline = ctx.deadline;
  r.canceled = ctx.canceled;
  return r;
}

namespace {

// Walks the siblings from `node` and goes down into elements that have child elements; others are
// leaves. "<Error><Code>X</Code></Error>" gives the pair "Error/Code" and "X". Repeated elements
// give repeated pairs in document order, which is how a listing's many names come through.
// Attributes are not reported.
void CollectLeaves(xmlNode* node, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    std::string here = path.empty() ? reinterpret_cast<const char*>(n->name)
                                    : path + "/" + reinterpret_cast<const char*>(n->name);
    bool has_child = false;
    for (xmlNode* c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) has_child = true;
    if (has_child) {
      CollectLeaves(n->children, here, out);
    } else {
      // Returns a copy that the caller has to free; an element without text gives an empty value,
      // not a missing pair.
      xmlChar* text = xmlNodeGetContent(n);
      out.emplace_back(here, text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    }
  }
}

}  // namespace

util::Result<std::vector<std::pair<std::string, std::string>>> XmlLeaves(std::string_view body) {
  if (static_cast<int64_t>(body.size()) > kMaxDocumentBytes) return util::Fail("XML document too large");
  // No entity substitution, DTD loading or network: entities stay
  // references and a DTD is refused below.
  xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "reply.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return util::Fail("malformed XML reply");
  // Owns the document from here on, so the refusal below frees it as well.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> hold(doc, &xmlFreeDoc);
  // A document type is where a document declares its own entities, and service replies have no
  // need of one.
  if (doc->intSubset || doc->extSubset) return util::Fail("XML reply with a document type is refused");
  std::vector<std::pair<std::string, std::string>> out;
  CollectLeaves(xmlDocGetRootElement(doc), "", out);
  return out;
}

// Covers the five characters XML reserves, so the result fits both element text and quoted
// attributes.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Makes one line out of a failed reply: the status, then the code and message if the body has
// them, as in ", AccessDenied: no entry". A body that is neither XML nor JSON, or does not parse,
// leaves the status alone. The numeric status travels as the payload, so callers need not read it
// out of the text.
util::Error ServiceError(const httpclient::Reply& reply) {
  std::string code, message;
  std::string_view body = reply.body;
  // A longer body is cut, which as a rule leaves it unparseable; the error then has just the
  // status.
  if (body.size() > 65536) body = body.substr(0, 65536);
  if (auto first = body.find_first_not_of(" \t\r\n"); first != std::string_view::npos && body[first] == '<') {
    if (auto leaves = XmlLeaves(body)) {
      for (const auto& [k, v] : *leaves) {
        // S3's "Error", STS's "ErrorResponse/Error".
        if (k == "Error/Code" || k == "ErrorResponse/Error/Code") code = v;
        if (k == "Error/Message" || k == "ErrorResponse/Error/Message") message = v;
      }
    }
  } else if (first != std::string_view::npos && body[first] == '{') {
    if (auto doc = vxjson::Parse(body); doc && doc->object_if()) {
      const auto& obj = *doc->object_if();
      // Two JSON forms are known: "error" as an object with a message, and the OAuth form with
      // "error" as a code and the text in "error_description".
      if (auto e = obj.Find("error"); e && e->object_if()) {
        if (auto m = e->object_if()->Find("message"); m && m->string_if()) message = *m->string_if();
      } else if (e && e->string_if()) {
        code = *e->string_if();
        if (auto d = obj.Find("error_description"); d && d->string_if()) message = *d->string_if();
      }
    }
  }
  // Messages are kept short and one line; a service may echo a request.
  if (message.size() > 300) message = message.substr(0, 300);
  for (char& ch : message)
    if (ch == '\n' || ch == '\r') ch = ' ';
  std::string text = "status " + reply.status_line;
  if (!code.empty()) text += ", " + code;
  if (!message.empty()) text += ": " + message;
  return util::Error::WithPayload(text, reply.status);
}

util::Result<int64_t> RangedGet(httpclient::Transport& transport, httpclient::Request req, const std::string& name,
                                int64_t offset, int64_t length,
                                const std::function<util::Status(std::string_view)>& sink) {
  // Nothing is sent for an empty range, because a range header cannot express one: offset 100 and
  // length 0 would read 100-99.
  if (length <= 0) return int64_t{0};
  const int64_t last = offset + length - 1;
  int64_t taken = 0;
  bool error_reply = false;
  std::string error_body;
  // Runs before the body arrives and decides where it goes. For offset 100 and length 50 the reply
  // must be 206 with "bytes 100-149/". A 200 would bring the object from its start, and a range
  // cut short at the object's end does not match either, so both fail before the sink sees a byte.
  req.on_reply = [&](int status, const util::Headers& h) -> util::Status {
    if (status >= 300) {
      error_reply = true;
      return util::Ok();
    }
    const std::string want = util::Sprintf("bytes %d-%d/", offset, last);
    if (status != 206 || !h.Value("Content-Range").starts_with(want))
      return util::Fail(util::Sprintf("range not honoured for %s", name));
    return util::Ok();
  };
  req.sink = [&](std::string_view piece) -> util::Status {
    if (error_reply) {
      // Kept for the message up to 64 KiB; the rest is read and dropped.
      if (error_body.size() < 65536) error_body.append(piece.substr(0, 65536 - error_body.size()));
      return util::Ok();
    }
    // Bytes beyond the asked length do not reach the sink, so it cannot be made to write past its
    // part.
    if (taken + static_cast<int64_t>(piece.size()) > length) piece = piece.substr(0, static_cast<size_t>(length - taken));
    if (piece.empty()) return util::Ok();
    if (auto s = sink(piece); !s) return s;
    taken += static_cast<int64_t>(piece.size());
    return util::Ok();
  };
  auto reply = transport.Do(req);
  if (!reply) return util::Fail(reply.error());
  if (error_reply) {
    // The sink took the body away from the reply; it is put back for ServiceError to read.
    reply->body = std::move(error_body);
    return util::Fail(ServiceError(*reply));
  }
  // A connection closed early can look like a normal end, so the count is what proves the part
  // complete.
  if (taken != length)
    return util::Fail(util::Sprintf("%s: short body for %s: %d of %d bytes", req.label, name, taken, length));
  return taken;
}

// The same without a range: the body's length is not known beforehand, so there is no count to
// check, and the number of bytes received is returned. A failed reply's body is kept from the
// sink, which would otherwise store an error page as content.
util::Result<int64_t> StreamedGet(httpclient::Transport& transport, httpclient::Request req,
                                  const std::function<util::Status(std::string_view)>& sink) {
  bool failed = false;
  std::string error_body;
  int64_t n = 0;
  req.on_reply = [&](int status, const util::Headers&) {
    failed = status / 100 != 2;
    return util::Ok();
  };
  req.sink = [&](std::string_view piece) -> util::Status {
    if (failed) {
      if (error_body.size() < 65536) error_body.append(piece.substr(0, 65536 - error_body.size()));
      return util::Ok();
    }
    n += static_cast<int64_t>(piece.size());
    return sink(piece);
  };
  auto reply = transport.Do(req);
  if (!reply) return util::Fail(reply.error());
  if (failed) {
    reply->body = std::move(error_body);
    return util::Fail(ServiceError(*reply));
  }
  return n;
}

namespace {

// Lets a body already held in memory be returned where a stream is expected; there is nothing to
// release on Close.
class Memory final : public fileapi::ReadCloser {
 public:
  explicit Memory(std::string data) : r_(std::move(data)) {}
  util::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  util::Status Close() override { return util::Ok(); }

 private:
  fileapi::StringReader r_;
};

}  // namespace

std::unique_ptr<fileapi::ReadCloser> MemoryStream(std::string data) { return std::make_unique<Memory>(std::move(data)); }

vxsync::BlockingPool& PartPool() {
  // One pool for the whole process, made at the first call, so several transfers at once share its
  // threads instead of adding their own.
  static vxsync::BlockingPool pool(8, 1024, "objectstore");
  return pool;
}

// Runs the jobs on the pool with at most `in_flight` of them posted and unfinished, and returns
// the first error. That number must be at least 1, or the first wait would not end. After an error
// no further job is started, but those under way are waited for, so jobs may refer to the caller's
// locals.
util::Status RunParts(vxsync::BlockingPool& pool, size_t in_flight, std::vector<std::function<util::Status()>> jobs) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0;
    size_t running = 0;
    std::optional<util::Error> error;
  };
  // Shared with the jobs, because the last one may still be releasing the mutex when this function
  // wakes and returns.
  auto st = std::make_shared<State>();
  auto shared_jobs = std::make_shared<std::vector<std::function<util::Status()>>>(std::move(jobs));
  std::unique_lock lock(st->mu);
  while (true) {
    st->cv.wait(lock, [&] { return st->running < in_flight; });
    // Looked at after the wait, so an error from the job that just made room stops the next one.
    if (st->error || st->next == shared_jobs->size()) break;
    const size_t i = st->next++;
    ++st->running;
    // Released while posting, since a job needs the same mutex to report that it has finished.
    lock.unlock();
    auto posted = pool.Post([st, shared_jobs, i] {
      util::Status s = (*shared_jobs)[i]();
      std::lock_guard l(st->mu);
      if (!s && !st->error) st->error = s.error();
      --st->running;
      st->cv.notify_all();
    });
    lock.lock();
    // A job that was not accepted will not count itself down, so it is done here; otherwise the
    // last wait would hang.
    if (!posted) {
      --st->running;
      if (!st->error) st->error = posted.error();
    }
  }
  st->cv.wait(lock, [&] { return st->running == 0; });
  if (st->error) return util::Fail(*st->error);
  return util::Ok();
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers.
  return v ? v : "";
}

util::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::Sprintf("open %s: cannot read the file", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads until `size` bytes are there or the source ends, since one Read may return less. A result
// shorter than `size` therefore means the end, and an empty one that nothing was left; Azure's
// Upload ends its loop on that.
util::Result<std::string> ReadChunk(fileapi::Reader& r, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    auto n = r.Read(std::span<char>(out.data() + got, size - got));
    if (!n) return util::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Opens the file, lends the reader to `upload` and closes it whatever the outcome. The result is
// the upload's own; the prefix goes just to the error of a failed open.
util::Status UploadFileVia(const std::string& path, const std::string& open_prefix,
                           const std::function<util::Status(fileapi::Reader&)>& upload) {
  auto f = fileapi::Default()->Open(path);
  if (!f) return util::Fail(util::Errorf("%sFailed to open source: %w", open_prefix, f.error()));
  util::Status s = upload(**f);
  (void)(*f)->Close();
  return s;
}

}  // namespace detail
}  // namespace tavrin::zpcapkit::objectstore
