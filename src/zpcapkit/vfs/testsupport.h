// What the package's tests share: records that compress the way captures
// do (headers that vary a little, text, some random payload), and the check
// of a stream that has no index.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/fileapi/io.h"

namespace tavrin::zpcapkit::vfs::testsupport {

inline std::string Records(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += "GET /items/" + std::to_string(rng() % 1000) + " HTTP/1.1\r\nHost: sensor-" + std::to_string(rng() % 20) +
           "\r\n\r\n";
    if (rng() % 8 == 0)
      for (int k = 0; k < 200; ++k) out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

// Reads the start, refuses to move backwards or from the end, moves forward
// to `forward` and reads the rest.
inline void ExpectForwardOnly(fileapi::ReadSeeker& r, const std::string& source, int64_t forward) {
  std::string head(1000, '\0');
  ASSERT_TRUE(fileapi::ReadFull(r, head));
  EXPECT_EQ(head, source.substr(0, 1000));
  EXPECT_FALSE(r.Seek(10, fileapi::Whence::Start));
  EXPECT_FALSE(r.Seek(-1, fileapi::Whence::Current));
  EXPECT_FALSE(r.Seek(-10, fileapi::Whence::End));
  auto half = r.Seek(forward / 2, fileapi::Whence::Start);
  ASSERT_TRUE(half) << half.error().Message();
  auto at = r.Seek(forward - forward / 2, fileapi::Whence::Current);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(*at, forward);
  auto rest = fileapi::ReadAll(r);
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_TRUE(*rest == source.substr(static_cast<size_t>(forward)));
}

}  // namespace tavrin::zpcapkit::vfs::testsupport
