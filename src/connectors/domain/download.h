// The streamed download of one file to disk: the body of a 2xx reply goes
// straight into a new file and a SHA-256 state as it arrives, so a file of
// the whole download limit never sits in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connectors/domain/helpers.h"
#include "connectors/ui/models/http.h"
#include "lib/util/error.h"

namespace tavrin::fileapi {
class Writer;
class HashWriter;
}  // namespace tavrin::fileapi

namespace tavrin::connectors::domain {

// A new file for one download, made exclusively (O_EXCL, O_NOFOLLOW) with
// mode 0600 under a name of the pattern whose "*" is replaced by random
// text from the secure source. Writes pass through a SHA-256 state; Begin
// empties the file and restarts the state (a retried try). Until Keep is
// called, the destructor removes the file: every way out of a failed
// download leaves nothing behind. Belongs to one task at a time.
class FileSink final : public ui::models::BodySink {
 public:
  // Failures are the system's, naming the pattern's path.
  static util::Result<std::unique_ptr<FileSink>> Create(const std::string& dir, std::string_view pattern);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  util::Status Begin() override;
  util::Status Write(std::string_view piece) override;
  // Writes out what is buffered and waits until the file is on disk.
  util::Status Sync();
  // Syncs and closes the file and leaves it in place; from here on it is the
  // caller's (or the output processor's) to remove.
  util::Status Keep();

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  // The lower-case hex digest of every byte written since the last Begin.
  std::string Sha256() const;

 private:
  FileSink(int fd, std::string path);
  util::Status Flush();

  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
  int64_t size_ = 0;
  int64_t written_back_ = 0;  // bytes whose write-back to the disk was started
  std::string buffer_;
  std::unique_ptr<fileapi::Writer> out_;
  std::unique_ptr<fileapi::HashWriter> hash_;
};

// GETs the URL through the client into the sink, with DownloadFile's rules
// and texts: a status outside 200 to 299 fails with "api returned status %d
// for %s: %s"; a body over `limit` with ErrDownloadLimitExceeded ("%w: file
// size exceeds %d bytes"), its transfer ended one byte past the limit. The
// sink is synced before the call returns. An address whose scheme is not
// http or https is refused before any request. Request errors come back as
// the client gives them.
util::Status DownloadFileTo(const ui::models::Context& ctx, const ui::models::HttpClient& client,
                            const std::string& url, FileSink& sink, size_t limit = DownloadLimit);

}  // namespace tavrin::connectors::domain
