/*
 * Exercises the cache against real temporary directories: file names and permissions, replacement,
 * deletion, damaged entries, failed writes and directory setup. Some tests change or inspect the
 * files directly and read the log through an observer, because Get reports a failure only as a
 * miss.
 */
#include "updater/storage/filesystem/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testing/testing.h"

namespace tavrin::updater::storage::filesystem {
namespace {

namespace fs = std::filesystem;
using logger::Level;

using testing::Gunzip;

// Looks at the top level only and skips directories, so ".tmp" in the base path is not counted.
size_t Files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Cache, EntryIsNamedBySHA256OfTheKeyAndCompressedOrNot) {
  for (bool compress : {true, false}) {
    tavrin::testing::TempDir dir;
    auto [cache, st] = NewCache(dir.path(), compress);
    ASSERT_TRUE(st);
    cache->Set("abc", "stored bytes");
    // Written out in full rather than taken from KeyHash, so that a change in the hashing is
    // caught.
    auto file = dir / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ASSERT_TRUE(fs::exists(file)) << compress;
    auto raw = tavrin::testing::ReadFile(file);
    EXPECT_EQ(compress ? Gunzip(raw) : raw, "stored bytes");
    EXPECT_EQ(cache->Get("abc"), "stored bytes");
    // Licensed rule sets: private to the process's user.
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(dir / ".tmp"), 0700u);
  }
}

TEST(Cache, ReplaceDeleteAndMisses) {
  tavrin::testing::TempDir dir;
  auto [lg, obs] = logger::NewObserver();
  auto [cache, st] = NewCache(dir.path(), true, lg);
  ASSERT_TRUE(st);
  EXPECT_FALSE(cache->Get("never stored"));
  EXPECT_EQ(obs->Count(Level::Debug, "resource not found in cache"), 1u);

  cache->Set("k", "first");
  cache->Set("k", "second");
  EXPECT_EQ(Files(dir.path()), 1u);
  EXPECT_EQ(cache->Get("k"), "second");

  cache->Delete("k");
  cache->Delete("k");  // missing: no failure
  EXPECT_FALSE(cache->Get("k"));
  // Neither a miss nor the second Delete may be logged as an error.
  for (const auto& e : obs->Entries()) EXPECT_NE(e.level, Level::Error) << e.message;
}

TEST(Cache, DamagedEntryIsAMissAndStays) {
  tavrin::testing::TempDir dir;
  auto [lg, obs] = logger::NewObserver();
  auto [cache, st] = NewCache(dir.path(), true, lg);
  // Written past the cache: Open still succeeds, and the failure comes from the first
  // decompression inside Get.
  dir.Write(KeyHash("k"), "this is not gzip");
  EXPECT_FALSE(cache->Get("k"));
  EXPECT_EQ(obs->Count(Level::Error, "reading resource"), 1u);
  EXPECT_TRUE(fs::exists(cache->EntryPath("k")));

  // A gzip stream cut short is damaged too.
  cache->Set("cut", std::string(100000, 'x'));
  auto raw = tavrin::testing::ReadFile(cache->EntryPath("cut"));
  // Half a stream starts as valid gzip and then runs out, which takes the unexpected-EOF path of
  // GzipReader.
  dir.Write(KeyHash("cut"), raw.substr(0, raw.size() / 2));
  EXPECT_FALSE(cache->Get("cut"));
}

TEST(Cache, FailedWriteKeepsOldEntryAndLeavesNoTemporaryFile) {
  tavrin::testing::TempDir dir;
  auto [lg, obs] = logger::NewObserver();
  auto [cache, st] = NewCache(dir.path(), true, lg);
  cache->Set("k", "old");
  bool ok = cache->Store("k", [](fileapi::Writer& w) -> util::Status {
    (void)w.Write("partial");
    return util::Fail("source broke");
  });
  // The callback's failure stops Store before the rename, though bytes had already gone into the
  // gzip writer.
  EXPECT_FALSE(ok);
  EXPECT_EQ(obs->Count(Level::Error, "writing resource to cache"), 1u);
  EXPECT_EQ(cache->Get("k"), "old");
  EXPECT_EQ(Files(dir / ".tmp"), 0u);
}

TEST(Cache, EmptyBasePathUsesTMPDIR) {
  tavrin::testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned. The checks below are
  // EXPECTs, so the restore at the end still runs when one fails.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto [cache, st] = NewCache("", false);
  EXPECT_TRUE(st);
  EXPECT_EQ(cache->BasePath(), dir.path());
  EXPECT_TRUE(fs::is_directory(dir / ".tmp"));
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDirectory(), "/tmp");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(Cache, UncreatableDirectoryStillGivesACache) {
  tavrin::testing::TempDir dir;
  dir.Write("file", "x");
  // MakeDirs climbs from "file/cache/.tmp" to "file", finds a regular file there and fails.
  auto [cache, st] = NewCache(dir / "file" / "cache", true);
  EXPECT_FALSE(st);
  ASSERT_NE(cache, nullptr);
  EXPECT_FALSE(cache->Get("k"));
}

}  // namespace
}  // namespace tavrin::updater::storage::filesystem
