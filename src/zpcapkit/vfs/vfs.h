// The capture kit's local file kinds, for writing packet-capture files to
// disk and reading them back: a plain buffered file ("direct"), the same
// with direct I/O ("dio_direct"), an S2-compressed file with a seek index
// ("s2"), and the same with direct I/O ("dio_s2"). The writing side picks a
// kind by its name from a table that never changes.
//
// Files are created with mode 0640 (less the umask), close-on-exec and
// without following a symbolic link at the path: capture files hold network
// traffic, and a planted link must not redirect or truncate another file.
// The direct-I/O kinds create exclusively and refuse an existing file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::zpcapkit::vfs {

// A buffered capture-file writer. One task owns it: no two operations run at
// once. Write's error is the buffer's and stays: every later Write, Flush and
// Close gives it again (what reached the file stays there).
class WriteFlushCloser : public fileapi::Writer, public fileapi::Closer {
 public:
  // Writes out what is buffered and closes the file. The file is closed
  // whatever the outcome.
  util::Status Close() override = 0;
  // The buffered bytes onward to the file; nothing for the direct-I/O kinds,
  // whose data reaches the file only in whole buffers and at Close.
  virtual util::Status Flush() = 0;
  // When the buffer was last written out: by Flush, or by a Write that did
  // not fit. The zero time for a new "direct" writer, else its creation time.
  virtual std::chrono::system_clock::time_point GetLastFlush() const = 0;
  util::Result<size_t> Write(std::string_view data) override = 0;
};

// One file kind.
class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // A writer on a new file at path with a buffer of buffer_size bytes (4096
  // for a value below 1).
  virtual util::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& path,
                                                                int64_t buffer_size) const = 0;
  // The file-name extension of the kind's files: "" or ".s2".
  virtual std::string_view Extension() const = 0;
  // The file's uncompressed content, to read and position.
  virtual util::Result<std::unique_ptr<fileapi::ReadSeekCloser>> Open(const std::string& path) const = 0;
};

inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kDioDirect = "dio_direct";
inline constexpr std::string_view kS2 = "s2";
inline constexpr std::string_view kDioS2 = "dio_s2";

// The kind registered under the name, or nullptr.
const Filesystem* Lookup(std::string_view name);
// The registered names, in the table's order.
std::span<const std::string_view> Names();

}  // namespace tavrin::zpcapkit::vfs
