#include "lib/vxdebug/dump.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "testing/testing.h"

namespace tavrin::vxdebug {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

bool WaitForDumps(uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DebugDumpsWritten() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The handler is registered once per process and keeps writing to the
// descriptor it was given, so the file lives as long as the process: a
// repeated run appends to it and reads only what it caused.
struct DumpFile {
  testing::TempDir dir;
  std::filesystem::path path = dir / "dump.txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
};

const DumpFile& TheDumpFile() {
  static const DumpFile file;  // removed at exit; the descriptor stays open until then
  return file;
}

TEST(DebugDump, SignalsWriteTheirSections) {
  const DumpFile& file = TheDumpFile();
  ASSERT_GE(file.fd, 0);
  RegisterDebugHandler(file.fd);
  const auto& path = file.path;
  const size_t start = testing::ReadFile(path).size();

  // A named thread started afterwards inherits the blocked mask and must show
  // up in the thread list.
  std::latch named(1), release(1);
  std::thread probe([&] {
    pthread_setname_np(pthread_self(), "dump-probe");
    named.count_down();
    release.wait();
  });
  named.wait();

  const std::string sep = "\n\n" + std::string(77, '=') + "\n" + std::string(77, '=') + "\n";
  const uint64_t before = DebugDumpsWritten();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitForDumps(before + 1));
  std::string first = testing::ReadFile(path).substr(start);
  EXPECT_EQ(first.rfind("Recv signal user defined signal 1\n" + sep + "thread list: total ", 0), 0u) << first;
  EXPECT_EQ(Count(first, sep), 2u);
  EXPECT_NE(first.find(" \"dump-probe\" "), std::string::npos) << first;
  EXPECT_NE(first.find(" \"debug-dump\" R\n"), std::string::npos) << first;
  EXPECT_NE(first.find(sep + "backtrace of the dumping thread "), std::string::npos);
  EXPECT_EQ(first.find("malloc"), std::string::npos);

  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_TRUE(WaitForDumps(before + 2));
  std::string both = testing::ReadFile(path).substr(start);
  ASSERT_GT(both.size(), first.size());
  std::string second = both.substr(first.size());
  EXPECT_EQ(second.rfind("Recv signal user defined signal 2\n" + sep + "thread list: total ", 0), 0u);
  EXPECT_EQ(Count(second, sep), 3u);
  EXPECT_NE(second.find(sep + "heap statistics (malloc_info):\n<malloc version="), std::string::npos) << second;

  release.count_down();
  probe.join();
}

}  // namespace
}  // namespace tavrin::vxdebug
