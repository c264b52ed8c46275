/*
 * Gathers small writes in one block of memory and passes them on when the next one does not fit.
 * Once the data exceeds the free space, Write either sends it directly through Emit or fills the
 * buffer and calls Flush. Emit records a failure in error_, which Write and Flush both check, so
 * after a failure nothing more reaches the destination.
 */
#include "zpcapkit/vfs/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace tavrin::zpcapkit::vfs {

WriteBuffer::WriteBuffer(fileapi::Writer& dst, size_t size, Alignment align) : dst_(dst), align_(align) {
  cap_ = std::max<size_t>(size, 1);
  void* mem = nullptr;
  if (align_.offset > 0) {
    cap_ = (cap_ + align_.offset - 1) / align_.offset * align_.offset;
    // posix_memalign takes only a power of two that is a multiple of the pointer size, so the
    // largest of the three is used.
    const size_t at = std::max({align_.offset, align_.memory, sizeof(void*)});
    if (posix_memalign(&mem, at, cap_) != 0) throw std::bad_alloc();
  } else {
    mem = std::malloc(cap_);
    if (mem == nullptr) throw std::bad_alloc();
  }
  buf_.reset(static_cast<char*>(mem));
}

util::Status WriteBuffer::Emit(std::string_view p) {
  auto w = dst_.Write(p);
  if (!w) {
    error_ = w.error();
    return util::Fail(*error_);
  }
  if (*w != p.size()) {
    error_ = util::Error("short write");
    return util::Fail(*error_);
  }
  return util::Ok();
}

util::Result<size_t> WriteBuffer::Write(std::string_view p) {
  const size_t total = p.size();
  while (p.size() > Available() && !error_) {
    if (n_ == 0) {
      // Straight through: everything for a plain file; for direct I/O the
      // whole blocks, when the memory is aligned for the device.
      size_t direct = p.size();
      if (align_.offset > 0) {
        const auto addr = reinterpret_cast<uintptr_t>(p.data());
        direct = align_.memory > 0 && addr % align_.memory == 0 ? p.size() / align_.offset * align_.offset : 0;
      }
      if (direct > 0) {
        if (auto st = Emit(p.substr(0, direct)); !st) return util::Fail(st.error());
        p.remove_prefix(direct);
        continue;
      }
    }
    // With a capacity of 4 and abc held, writing defgh copies d, flushes abcd and keeps efgh: a
    // full buffer waits for the next write or Flush.
    const size_t n = Available();
    std::memcpy(buf_.get() + n_, p.data(), n);
    n_ += n;
    p.remove_prefix(n);
    if (auto st = Flush(); !st) return util::Fail(st.error());
  }
  if (error_) return util::Fail(*error_);
  std::memcpy(buf_.get() + n_, p.data(), p.size());
  n_ += p.size();
  return total;
}

util::Status WriteBuffer::Flush() {
  if (error_) return util::Fail(*error_);
  if (n_ == 0) return util::Ok();
  auto st = Emit(std::string_view(buf_.get(), n_));
  if (!st) return st;
  n_ = 0;
  return util::Ok();
}

}  // namespace tavrin::zpcapkit::vfs
