/*
 * Checks that byte vectors, an empty span and text all yield the same marker, so not even
 * emptiness shows in it.
 */
#include "lib/priv/priv.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::priv {
namespace {

TEST(ByteString, NeverShowsTheBytes) {
  std::vector<uint8_t> key = {0x73, 0x65, 0x63, 0x72, 0x65, 0x74};
  EXPECT_EQ(ByteString(key), "**REDACTED**");
  EXPECT_EQ(ByteString(std::span<const uint8_t>()), "**REDACTED**");
  EXPECT_EQ(ByteString(std::string_view("hunter2")), "**REDACTED**");
}

}  // namespace
}  // namespace tavrin::priv
