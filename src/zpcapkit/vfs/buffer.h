// The write buffer in front of every capture file and of the S2 encoder,
// after Go's bufio.Writer: a write that does not fit in the free space fills
// the buffer and writes it onward, an error of the destination stays, and a
// large write into an empty buffer goes straight through.
//
// For direct I/O the memory comes from posix_memalign and the capacity is a
// whole number of blocks, so that a full buffer is always a write the
// system takes. A large write then goes straight through only with its whole
// blocks and only from memory aligned as the device wants; its tail is
// buffered.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::zpcapkit::vfs {

struct Alignment {
  size_t offset = 0;  // lengths and file offsets; 0: no direct I/O
  size_t memory = 0;  // memory addresses
};

class WriteBuffer : public fileapi::Writer {
 public:
  // size is rounded up to a whole number of align.offset blocks.
  WriteBuffer(fileapi::Writer& dst, size_t size, Alignment align = {});
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  size_t Available() const { return cap_ - n_; }
  size_t Buffered() const { return n_; }
  size_t Capacity() const { return cap_; }

  util::Result<size_t> Write(std::string_view p) override;
  // Everything buffered onward, whatever its length.
  util::Status Flush();

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  util::Status Emit(std::string_view p);

  fileapi::Writer& dst_;
  Alignment align_;
  size_t cap_;
  size_t n_ = 0;
  std::unique_ptr<char, Free> buf_;
  std::optional<util::Error> error_;
};

}  // namespace tavrin::zpcapkit::vfs
