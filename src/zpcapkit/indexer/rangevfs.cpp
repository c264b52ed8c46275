/*
 * Serves SQLite page reads from one remote file by turning each into an HTTP range request.
 * Register wires a RangeSource into a private sqlite3_vfs; xOpen then ties every main database
 * handle to that registration, and xRead and xFileSize go through it to the source. GetRange is
 * the single gate to the network and rejects a reply that does not match the request exactly.
 * SQLite callbacks can return only an integer code, so the failure text travels beside it in a
 * thread-local slot that TakeLastReadError empties.
 */
#include "zpcapkit/indexer/rangevfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "lib/util/gofmt.h"

namespace tavrin::zpcapkit::index {

namespace {

// One slot per thread, so connections failing at the same time on different threads cannot mix up
// their texts. A later failure replaces the text, but a later success does not clear it, and it
// has to be taken on the thread that ran the statement.
thread_local std::optional<std::string> last_read_error;

void NoteFailure(const util::Error& e) { last_read_error = e.Message(); }

// "bytes <first>-<last>/<total>"; total is -1 when given as "*".
struct ContentRange {
  int64_t first = -1, last = -1, total = -1;
};

// The whole of s must be a non-negative decimal number: "12x", "-5" and an empty string all fail,
// as does a value too large for int64_t. On failure out may already have been changed.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// Offsets are taken after the prefix is cut: "bytes 0-99/4096" becomes "0-99/4096", with the dash
// at 1 and the slash at 4, giving first 0, last 99 and total 4096.
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange r;
  if (!ParseInt(v.substr(0, dash), r.first) || !ParseInt(v.substr(dash + 1, slash - dash - 1), r.last))
    return std::nullopt;
  auto total = v.substr(slash + 1);
  if (total != "*" && !ParseInt(total, r.total)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<std::string> TakeLastReadError() { return std::exchange(last_read_error, std::nullopt); }

// label_ is built from the member url_, as the parameter has been moved from by then; this relies
// on url_ being declared before label_. A URL without '?' is kept whole, because find returns
// npos.
RangeSource::RangeSource(httpclient::TransportPtr client, std::string url)
    : client_(std::move(client)), url_(std::move(url)), label_(url_.substr(0, url_.find('?'))) {}

namespace {

struct RangeReply {
  ContentRange range;
  std::string body;
};

// One GET of [first, last]: only a 206 whose Content-Range is the one asked
// for is taken, and its body must be exactly that long.
util::Result<RangeReply> GetRange(httpclient::Transport& client, const std::string& url, const std::string& label,
                                  int64_t first, int64_t last) {
  httpclient::Request req;
  req.url = url;
  req.label = util::Sprintf("GET %q", label);
  req.headers.Set("Range", util::Sprintf("bytes=%d-%d", first, last));
  // Both ends of the range are inclusive, so 0-0 is one byte and 4096-8191 is 4096.
  req.max_body_bytes = last - first + 1;
  req.deadline = httpclient::Clock::now() + std::chrono::seconds(60);
  std::optional<ContentRange> got;
  // The callback fills got only after status and range have both matched, so a set got stands for
  // an accepted header. It captures locals by reference and must not outlive this call.
  req.on_reply = [&](int status, const util::Headers& h) -> util::Status {
    if (status != 206) return util::Fail(util::Errorf("reading %s: status %d instead of 206", label, status));
    auto cr = ParseContentRange(h.Value("Content-Range"));
    if (!cr || cr->first != first || cr->last != last)
      return util::Fail(util::Errorf("reading %s: Content-Range %q is not the range %d-%d asked for", label,
                                     h.Value("Content-Range"), first, last));
    got = cr;
    return util::Ok();
  };
  auto reply = client.Do(req);
  if (!reply) return util::Fail(reply.error());
  if (reply->status != 206 || !got)
    return util::Fail(util::Errorf("reading %s: status %d instead of 206", label, reply->status));
  // Read copies the whole body into a buffer sized for the requested length, so a longer body
  // would overrun it and a shorter one would leave bytes unset.
  if (static_cast<int64_t>(reply->body.size()) != last - first + 1)
    return util::Fail(util::Errorf("reading %s: %d bytes instead of %d", label, reply->body.size(), last - first + 1));
  return RangeReply{*got, std::move(reply->body)};
}

}  // namespace

util::Result<int64_t> RangeSource::Size() {
  // Connections opening together wait for the one probe.
  std::lock_guard lk(size_mu_);
  if (size_) return *size_;
  // Counted before the request is sent, so failed attempts are included in gets().
  ++gets_;
  auto r = GetRange(*client_, url_, label_, 0, 0);
  if (!r) return util::Fail(r.error());
  // An unknown total ("*", kept as -1) and a total of 0 both fail here, so a stored size is at
  // least 1.
  if (r->range.total < 1) return util::Fail(util::Errorf("reading %s: the reply gives no total size", label_));
  size_ = r->range.total;
  return *size_;
}

// length must be at least 1, since 0 would put the last byte before the first; xRead calls this
// only when have > 0. A reply whose total is "*" carries -1 and so fails the comparison with
// total.
util::Status RangeSource::Read(int64_t offset, int64_t length, int64_t total, char* out) {
  ++gets_;
  auto r = GetRange(*client_, url_, label_, offset, offset + length - 1);
  if (!r) return util::Fail(r.error());
  // A file replaced between the probe and this read is not the file whose
  // pages the engine already holds.
  if (r->range.total != total)
    return util::Fail(util::Errorf("reading %s: the file changed size from %d to %d", label_, total, r->range.total));
  std::memcpy(out, r->body.data(), r->body.size());
  return util::Ok();
}

// ---------------------------------------------------------------------------
// The VFS

namespace {

// base must stay the first member, because SQLite hands back a sqlite3_file* that is cast to this
// type. SQLite supplies the memory and runs no constructor, so xOpen sets the fields itself. owner
// is borrowed, which is why xClose has nothing to release.
struct RangeFile {
  sqlite3_file base;
  RangeVfs* owner;
};

sqlite3_vfs* DefaultVfs() { return sqlite3_vfs_find(nullptr); }

RangeVfs* Owner(sqlite3_file* f) { return reinterpret_cast<RangeFile*>(f)->owner; }

int FileSize(RangeFile* f, int64_t& out) {
  auto n = f->owner->source().Size();
  if (!n) {
    NoteFailure(n.error());
    return SQLITE_IOERR_FSTAT;
  }
  out = *n;
  return SQLITE_OK;
}

int xClose(sqlite3_file*) { return SQLITE_OK; }

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<RangeFile*>(file);
  int64_t size = 0;
  if (int rc = FileSize(f, size); rc != SQLITE_OK) return rc == SQLITE_IOERR_FSTAT ? SQLITE_IOERR_READ : rc;
  char* out = static_cast<char*>(buf);
  // With a size of 100, an offset of 96 and amt 16, have is 4 and the other 12 bytes are zeroed
  // below. An offset at or past the end gives 0, and no range is requested.
  int64_t have = std::clamp<int64_t>(size - offset, 0, amt);
  if (have > 0) {
    if (auto st = Owner(file)->source().Read(offset, have, size, out); !st) {
      NoteFailure(st.error());
      return SQLITE_IOERR_READ;
    }
  }
  if (have < amt) {
    // The engine wants the rest zeroed on a short read.
    std::memset(out + have, 0, static_cast<size_t>(amt - have));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int xWrite(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int xTruncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int xSync(sqlite3_file*, int) { return SQLITE_OK; }
int xFileSize(sqlite3_file* file, sqlite3_int64* out) {
  int64_t n = 0;
  int rc = FileSize(reinterpret_cast<RangeFile*>(file), n);
  *out = n;
  return rc;
}
int xLock(sqlite3_file*, int) { return SQLITE_OK; }
int xUnlock(sqlite3_file*, int) { return SQLITE_OK; }
int xCheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int xFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int xSectorSize(sqlite3_file*) { return 512; }
// Immutable tells SQLite that the file cannot change, so it skips locking and change detection;
// the total checked on every read is what notices a file of another size.
int xDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// The leading 1 is the interface version, which keeps SQLite from calling the shared-memory and
// mapping methods left null at the end.
const sqlite3_io_methods kMethods = {
    1,           xClose,      xRead,           xWrite,       xTruncate, xSync, xFileSize, xLock, xUnlock,
    xCheckReservedLock, xFileControl, xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

constexpr int kTempKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // The default VFS installs its own method table in file, so later calls on a temporary file
  // bypass kMethods altogether.
  if (flags & kTempKinds) {
    sqlite3_vfs* d = DefaultVfs();
    return d->xOpen(d, name, file, flags, out_flags);
  }
  // Journals, WAL and super-journals would be written: never.
  if (!(flags & SQLITE_OPEN_MAIN_DB) || (flags & (SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE))) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  auto* f = reinterpret_cast<RangeFile*>(file);
  f->base.pMethods = &kMethods;
  // The size is probed at the first use, so opening a missing file does not fail.
  f->owner = static_cast<RangeVfs*>(vfs->pAppData);
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
int xAccess(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;  // no journal or WAL is ever there
  return SQLITE_OK;
}
// The name is passed through unchanged. n includes the terminating zero, so with n of 512 a name
// of 511 characters fits and one of 512 is refused.
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}
// The default VFS is passed as its own first argument, since its methods may rely on their own
// structure and not on this one.
int xRandomness(sqlite3_vfs*, int n, char* out) { return DefaultVfs()->xRandomness(DefaultVfs(), n, out); }
int xSleep(sqlite3_vfs*, int us) { return DefaultVfs()->xSleep(DefaultVfs(), us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return DefaultVfs()->xCurrentTime(DefaultVfs(), out); }
int xGetLastError(sqlite3_vfs*, int, char*) { return 0; }

std::atomic<uint64_t> next_registration{1};

}  // namespace

util::Result<std::unique_ptr<RangeVfs>> RangeVfs::Register(std::shared_ptr<RangeSource> source) {
  sqlite3_vfs* d = DefaultVfs();
  if (!d) return util::Fail("no default SQLite VFS");
  std::unique_ptr<RangeVfs> v(new RangeVfs());
  // A counter, not a time or a path: two openings of the same day
  // directory at the same moment must never share a reader.
  v->name_ = util::Sprintf("tavrin-range-%d", next_registration.fetch_add(1));
  v->source_ = std::move(source);
  // SQLite keeps the pointer it is given at registration, so the structure lives on the heap at a
  // fixed address until the destructor unregisters it.
  v->vfs_ = std::make_unique<sqlite3_vfs>();
  sqlite3_vfs& s = *v->vfs_;
  std::memset(&s, 0, sizeof s);
  s.iVersion = 1;
  // SQLite allocates this many bytes per handle, and a handle may hold either a RangeFile or, for
  // temporary files, the default VFS's own larger type.
  s.szOsFile = std::max<int>(sizeof(RangeFile), d->szOsFile);
  s.mxPathname = std::max(d->mxPathname, 512);
  // zName and pAppData point into the RangeVfs itself, so name_ must not change and the object
  // must not move while registered.
  s.zName = v->name_.c_str();
  s.pAppData = v.get();
  s.xOpen = xOpen;
  s.xDelete = xDelete;
  s.xAccess = xAccess;
  s.xFullPathname = xFullPathname;
  s.xDlOpen = d->xDlOpen;
  s.xDlError = d->xDlError;
  s.xDlSym = d->xDlSym;
  s.xDlClose = d->xDlClose;
  s.xRandomness = xRandomness;
  s.xSleep = xSleep;
  s.xCurrentTime = xCurrentTime;
  s.xGetLastError = xGetLastError;
  // The 0 leaves the process default VFS in place; a connection gets this one only by asking for
  // its name.
  if (int rc = sqlite3_vfs_register(&s, 0); rc != SQLITE_OK)
    return util::Fail(util::Errorf("registering the SQLite reader %s: %s", v->name_, sqlite3_errstr(rc)));
  return v;
}

// The destructor body runs before the members are destroyed, so SQLite drops the entry while name_
// and the structure are still valid.
RangeVfs::~RangeVfs() {
  if (vfs_) sqlite3_vfs_unregister(vfs_.get());
}

}  // namespace tavrin::zpcapkit::index
