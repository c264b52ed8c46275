// A copy between two blocking streams whose reads and writes overlap: while
// one buffer is written by a task on an executor, the next is read in the
// caller. For a large stream where both sides wait (a request body read
// through the connection's thread, written to a file): the copy then takes
// about the longer side's time instead of the sum of both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/vxsync/pool.h"

namespace tavrin::vxsync {

// Copies until the end of src through two buffers of buf_size bytes (0 is
// taken as 256 KiB), one write at a time, in order; dst is never used by two
// threads at once. Returns the number of bytes written. A read error, a
// write error or a short write ends the copy once the write in flight has
// ended, and is returned (the read's when both failed); after a failed
// write nothing more is written, and the read that overlapped it is the
// last. Writes the executor refuses (stopped) run in the caller.
util::Result<int64_t> CopyOverlapped(fileapi::Writer& dst, fileapi::Reader& src, Executor& writes,
                                     size_t buf_size = 0);

}  // namespace tavrin::vxsync
