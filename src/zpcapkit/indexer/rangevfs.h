// A read-only SQLite VFS that reads one database file in place through an
// HTTP(S) URL: every read of the engine is one ranged GET, the size comes
// from a "bytes=0-0" probe once per opening (shared by every connection the
// opening's pool makes), locks do nothing and the file
// says it is immutable. Journals and WAL files cannot be opened; temporary
// files (sorting) go to the default VFS.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/httpclient/httpclient.h"
#include "lib/util/error.h"

struct sqlite3_vfs;

namespace tavrin::zpcapkit::index {

// The URL of one index file and the client that reads it.
class RangeSource {
 public:
  RangeSource(httpclient::TransportPtr client, std::string url);
  // The URL without its query (the signature), for errors and logs.
  const std::string& label() const { return label_; }
  // The file's size: probed at the first call, then kept (the file is
  // immutable, and every read checks the total it is told). A failed probe
  // is not kept, so the next call probes again.
  util::Result<int64_t> Size();
  // Exactly `length` bytes from `offset`, which must lie inside the file of
  // `total` bytes.
  util::Status Read(int64_t offset, int64_t length, int64_t total, char* out);
  int64_t gets() const { return gets_.load(); }

 private:
  httpclient::TransportPtr client_;
  std::string url_;
  std::string label_;
  std::atomic<int64_t> gets_{0};
  std::mutex size_mu_;
  std::optional<int64_t> size_;
};

// The text of the last read failure of the VFS on this thread, taken (and
// cleared) by the caller of a statement that failed, so that its error says
// what the store answered instead of only "disk I/O error".
std::optional<std::string> TakeLastReadError();

// One registration of the VFS under a name of its own (a process-wide
// counter); unregistered when destroyed, which must be after every
// connection that uses it has closed.
class RangeVfs {
 public:
  static util::Result<std::unique_ptr<RangeVfs>> Register(std::shared_ptr<RangeSource> source);
  ~RangeVfs();
  RangeVfs(const RangeVfs&) = delete;
  RangeVfs& operator=(const RangeVfs&) = delete;
  const std::string& name() const { return name_; }
  RangeSource& source() { return *source_; }

 private:
  RangeVfs() = default;
  std::string name_;
  std::shared_ptr<RangeSource> source_;
  std::unique_ptr<sqlite3_vfs> vfs_;
};

}  // namespace tavrin::zpcapkit::index
