// Private to the package: buffers of one TLS record's size, shared by every
// TLS stream of the process. A stream holds one only while a record is on
// its way in or out, so an idle connection holds none: the cost of a
// connection's record buffers follows the traffic, not the connections.
#pragma once

#include <cstddef>

namespace tavrin::netstream::detail {

class RecordPool {
 public:
  // The largest record of any protocol version and suite offered (16 KiB of
  // plain text with its header, padding, nonce and tag), with room to spare.
  static constexpr size_t kSize = 17 * 1024 + 512;
  // Idle buffers kept for reuse; past this a returned one is freed.
  static constexpr size_t kKept = 256;

  // A buffer of kSize bytes; nullptr when memory is exhausted.
  static char* Take() noexcept;
  static void Give(char* p) noexcept;

  // Buffers taken and not given back, process-wide.
  static size_t InUse() noexcept;
};

}  // namespace tavrin::netstream::detail
