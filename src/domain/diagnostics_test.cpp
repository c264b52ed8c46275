/*
 * Runs Diagnostics on real files in a temporary directory and unpacks the resulting stream with
 * libarchive's reader. WriteLog fixes the time and mode of each file, because the choice of logs
 * and the tar headers depend on them, and ReadBack turns a stream into a list of entries. The
 * failure test alters files between Gather, ExportAsTarGz and Read, so that each stage meets its
 * own error.
 */
#include "domain/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::domain {
namespace {

// One unpacked file. An mtime of 0 also stands for an entry whose header carries no time.
struct TarEntry {
  std::string name;
  std::string data;
  unsigned perm = 0;
  int64_t mtime = 0;
};

// Reads the whole stream and unpacks it with libarchive.
std::vector<TarEntry> ReadBack(ArchiveReader& r) {
  std::string bytes;
  std::vector<char> buf(777);  // odd size: the stream's refills and the reads do not line up
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << (n ? "" : n.error().Message());
    // A read of 0 bytes is the end of the stream. After an error the loop stops as well, and the
    // bytes received so far are still unpacked.
    if (!n || *n == 0) break;
    bytes.append(buf.data(), *n);
  }
  EXPECT_TRUE(r.Close());
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);  // gzip
  std::vector<TarEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t{archive_entry_pathname(e), "", static_cast<unsigned>(archive_entry_perm(e)),
               archive_entry_mtime_is_set(e) ? archive_entry_mtime(e) : 0};
    std::vector<char> data(static_cast<size_t>(archive_entry_size(e)));
    if (!data.empty()) {
      EXPECT_EQ(archive_read_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    t.data.assign(data.begin(), data.end());
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

// Sets the time explicitly, since files written in quick succession would have almost the same one
// and their order would be uncertain. The mode is set after writing, so the process umask has no
// influence on it.
void WriteLog(const testing::TempDir& dir, const std::string& name, const std::string& content, int64_t mtime,
              mode_t mode = 0640) {
  auto p = dir.Write(name, content);
  ::chmod(p.c_str(), mode);
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Diagnostics, ArchiveHoldsInfoAndTheNewestLogs) {
  testing::TempDir dir;
  WriteLog(dir, "audit_log.json", "current\n", 3000);
  WriteLog(dir, "audit_log-2026-12-15.json", std::string(600 * 1024, 'x'), 1000, 0600);  // several refills
  WriteLog(dir, "audit_log-2026-12-16.json", "yesterday\n", 2000);
  // This file and the next are newer than the real logs, so if the name filter let them through
  // they would take the first places and the case with one log would show it.
  WriteLog(dir, "audit_log.json.bak", "backup\n", 4000);
  WriteLog(dir, "other.json", "other\n", 5000);
  // A directory whose name fits the pattern, which must be left out.
  std::filesystem::create_directory(dir / "audit_log_dir.json");

  // The count of 5 exceeds the three matching logs, so that case also shows that a short list is
  // not padded.
  struct Case {
    uint8_t count;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"info.json"}},
      {1, {"info.json", "audit_log.json"}},
      {5, {"info.json", "audit_log.json", "audit_log-2026-12-16.json", "audit_log-2026-12-15.json"}},
  };
  for (const auto& c : cases) {
    Diagnostics d;
    d.AuditLogPath = dir.path().string();
    d.NumberOfAuditLogs = c.count;
    ASSERT_TRUE(d.Gather());
    auto stream = d.ExportAsTarGz();
    ASSERT_TRUE(stream) << stream.error().Message();
    auto entries = ReadBack(**stream);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // The count is cast to int because a uint8_t would be printed as a character.
    EXPECT_EQ(names, c.names) << int(c.count);
    ASSERT_FALSE(entries.empty());
    const TarEntry& info = entries[0];
    EXPECT_EQ(info.perm, 0600u);
    // info.json is written without a modification time, which ReadBack reports as 0.
    EXPECT_EQ(info.mtime, 0);
    auto parsed = vxjson::Parse(info.data);
    ASSERT_TRUE(parsed) << info.data;
    EXPECT_TRUE(parsed->object_if()->Contains("buildInfo"));
    EXPECT_TRUE(parsed->object_if()->Contains("hostInfo"));
    EXPECT_TRUE(info.data.starts_with("{\n    \"buildInfo\": ")) << info.data.substr(0, 40);
    if (c.count == 5) {
      EXPECT_EQ(entries[1].data, "current\n");
      EXPECT_EQ(entries[1].perm, 0640u);
      EXPECT_EQ(entries[1].mtime, 3000);
      EXPECT_EQ(entries[3].data, std::string(600 * 1024, 'x'));
      EXPECT_EQ(entries[3].perm, 0600u);
    }
  }
}

TEST(Diagnostics, Failures) {
  Diagnostics missing;
  missing.AuditLogPath = "/nonexistent/audit";
  missing.NumberOfAuditLogs = 1;
  auto st = missing.Gather();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(R"(unable to read directory "/nonexistent/audit": )"))
      << st.error().Message();
  // The same missing directory is no error once no logs are wanted.
  missing.NumberOfAuditLogs = 0;
  EXPECT_TRUE(missing.Gather());

  // A log removed between choosing and exporting fails the export at once.
  testing::TempDir dir;
  // The order matters here: Gather records the file while it exists, and the export then fails on
  // opening it, before any stream is handed out.
  WriteLog(dir, "audit_log.json", "x", 10);
  Diagnostics d;
  d.AuditLogPath = dir.path().string();
  d.NumberOfAuditLogs = 1;
  ASSERT_TRUE(d.Gather());
  std::filesystem::remove(dir / "audit_log.json");
  auto r = d.ExportAsTarGz();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("unable to open file ")) << r.error().Message();

  // A log cut short while it is archived fails the stream, not silently.
  WriteLog(dir, "audit_log.json", std::string(1000, 'y'), 10);
  // Gather records a size of 1000 bytes and the export opens the file at full length. Only then is
  // it cut to 10 bytes, so the shortage first shows when the stream copies the log.
  ASSERT_TRUE(d.Gather());
  auto stream = d.ExportAsTarGz();
  ASSERT_TRUE(stream);
  ::truncate((dir / "audit_log.json").c_str(), 10);
  std::vector<char> buf(4096);
  util::Status failure = util::Ok();
  // The error need not come with the first read, as bytes of info.json may be delivered before it.
  // The limit of 100 reads keeps a faulty stream from hanging the test, and a normal end leaves
  // failure at Ok, which the assertion below rejects.
  for (int i = 0; i < 100 && failure; ++i) {
    auto n = (*stream)->Read(buf);
    if (!n)
      failure = std::unexpected(n.error());
    else if (*n == 0)
      break;
  }
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().Message().starts_with(R"(unable to write file data for "audit_log.json": )"))
      << failure.error().Message();
}

}  // namespace
}  // namespace tavrin::domain
