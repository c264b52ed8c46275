/*
 * Fills buffers with random bytes and turns them into text tokens. All requests pass through
 * SecureRandomBytes, which picks the test replacement if one is set and getrandom otherwise.
 * RandHex returns a failure as an error, while RandStr throws it.
 */
#include "lib/util/random.h"

#include "lib/util/base64.h"
#include "lib/util/hex.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrin::util {

namespace {

std::atomic<RandomSource> replacement{nullptr};

Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // One call may deliver fewer bytes than asked, so the loop continues after those already
    // filled.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

RandomSource SetRandomSourceForTesting(RandomSource source) { return replacement.exchange(source); }

Status SecureRandomBytes(std::span<uint8_t> out) {
  if (RandomSource r = replacement.load()) return r(out);
  return SystemRandom(out);
}

void MustSecureRandomBytes(std::span<uint8_t> out) {
  if (auto st = SecureRandomBytes(out); !st) throw RandomSourceError(st.error());
}

Result<std::string> RandHex(size_t n) {
  std::string bytes(n, '\0');
  if (auto st = SecureRandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), n}); !st) return Fail(st.error());
  return HexEncode(bytes);
}

std::string RandStr(size_t n) {
  std::vector<uint8_t> bytes(n);
  MustSecureRandomBytes(bytes);
  std::string out = Base64Encode(bytes);
  // Base64 of n bytes is never shorter than n, so this only cuts: 8 bytes give 12 characters, of
  // which 8 stay.
  out.resize(n);
  return out;
}

}  // namespace tavrin::util
