/*
 * Writes a file into a fresh temporary directory and expects ReadWholeFile to return it byte for
 * byte, then checks the messages for a missing path and for a directory.
 */
#include "lib/util/file.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::util {
namespace {

TEST(ReadWholeFile, ReadsEveryByteAndNamesThePathOnFailure) {
  char dir[] = "/tmp/tavrin-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data";
  // Larger than one read, with a NUL inside.
  std::string bytes(20000, 'x');
  // Handling the content as a C string would cut it off here.
  bytes[100] = '\0';
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  EXPECT_EQ(ReadWholeFile(path).value(), bytes);

  auto missing = ReadWholeFile(std::string(dir) + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + std::string(dir) + "/none: No such file or directory");
  // A directory can be opened read-only and fails at the read, which reaches the second form of
  // message.
  auto directory = ReadWholeFile(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + std::string(dir) + ": Is a directory");

  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tavrin::util
