/*
 * Forwards file operations to the system through virtual methods, so that a subclass can replace
 * single calls. Callers go through package_syscalls, which starts out pointing at the one instance
 * defined here. Results and errno pass through unchanged.
 */
#include "zpcapkit/vfs/syscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::zpcapkit::vfs {

int SysCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t SysCalls::Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t SysCalls::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
off_t SysCalls::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int SysCalls::SetStatusFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int SysCalls::Close(int fd) { return ::close(fd); }

int SysCalls::DirectIOAlignment(int fd, unsigned* offset_align, unsigned* memory_align) {
  *offset_align = 0;
  *memory_align = 0;
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH makes statx describe fd itself. Success alone does not mean
  // the alignments were filled in, hence the mask check.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0) return -1;
  if ((sx.stx_mask & STATX_DIOALIGN) != 0) {
    *offset_align = sx.stx_dio_offset_align;
    *memory_align = sx.stx_dio_mem_align;
  }
  return 0;
}

namespace {
SysCalls system_calls;
}  // namespace

SysCalls* package_syscalls = &system_calls;

}  // namespace tavrin::zpcapkit::vfs
