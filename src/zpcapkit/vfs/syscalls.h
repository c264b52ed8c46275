// The system calls the file kinds make, behind one package-level pointer so
// that a test can put calls in their place that fail on cue (a write with
// ENOSPC, an fcntl with EBADF) while the rest still reach the real file.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tavrin::zpcapkit::vfs {

// Each call has the system's contract: -1 and errno on failure.
class SysCalls {
 public:
  virtual ~SysCalls() = default;
  virtual int Open(const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t n);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  // fcntl(F_SETFL): the status flags (O_DIRECT among them).
  virtual int SetStatusFlags(int fd, int flags);
  // The direct-I/O alignment of the open file's device: file offsets and
  // lengths (offset_align) and memory (memory_align); 0 when the system does
  // not tell.
  virtual int DirectIOAlignment(int fd, unsigned* offset_align, unsigned* memory_align);
  virtual int Close(int fd);
};

// The calls in use; the system's own unless a test has put others here.
extern SysCalls* package_syscalls;

}  // namespace tavrin::zpcapkit::vfs
