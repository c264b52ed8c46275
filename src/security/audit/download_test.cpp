/*
 * Runs the audit download from request to unpacked archive: a GET passes through the audit
 * middleware into the endpoint, and the zip in the reply is opened again with libzip. Logger and
 * endpoint share one configuration, one directory and one fake clock, so the names of rotated
 * files can be worked out beforehand. Files meant to be there at start-up have to be put in place
 * before Open, because creating the logger already rotates a current file that it finds.
 */
#include "security/audit/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/middleware.h"
#include "security/audit/testsupport/fakeclock.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::security::audit {
namespace {

namespace fs = std::filesystem;
using testsupport::At;
using testsupport::FakeClock;

struct Entry {
  std::string name, content;
  uint32_t perm = 0;
  time_t mtime = 0;
};

// The archive's entries through libzip, in archive order.
std::vector<Entry> ReadZip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the bytes with the caller: libzip reads them in place, so they must outlive `z`.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
  std::vector<Entry> out;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Entry e{st.name, std::string(st.size, '\0')};
    e.mtime = st.mtime;
    zip_uint8_t opsys;
    zip_uint32_t attr;
    zip_file_get_external_attributes(z, i, 0, &opsys, &attr);
    // The upper 16 bits hold the Unix mode: 0100640 for a regular file becomes 0640 once the type
    // bits are masked off.
    e.perm = (attr >> 16) & 07777;
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << e.name;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Points TMPDIR somewhere else while it lives.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const fs::path& p) {
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // the variable was unset and has to be unset again.
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    ::setenv("TMPDIR", p.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_);
    config_.DirectoryPath = dir_.string();
    config_.Clock = clock_;
  }
  // Not part of SetUp, so that a test can first place the files the logger should find.
  void Open() {
    logger_ = Logger::NewLogger(config_).value();
    endpoints_ = std::make_unique<Endpoints>(config_, logger_);
  }
  void TearDown() override {
    // Ends the rotation thread and makes the last rotation while the directory still exists; false
    // leaves out the stop record.
    if (logger_) logger_->Stop(false);
  }
  // GET through the audit middleware, as the route table mounts it.
  std::unique_ptr<webctx::testsupport::MemoryContext> Download() {
    auto c = std::make_unique<webctx::testsupport::MemoryContext>("GET", "/tavrin/v1/audit/logs");
    // The status is expected to be good even for a 400: the handler writes that reply itself and
    // returns no error.
    auto st = Middleware(logger_)([this](webctx::Context& ctx) { return endpoints_->GETAuditLogs(ctx); })(*c);
    EXPECT_TRUE(st.has_value());
    return c;
  }
  void Put(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::ofstream(dir_ / name) << content;
    ::chmod((dir_ / name).c_str(), mode);
  }

  // Declared first because dir_ is built from it, and so destroyed last, after the logger.
  testing::TempDir tmp_;
  fs::path dir_ = tmp_ / "audit";
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At("2026-12-17T12:00:00Z"));
  Config config_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<Endpoints> endpoints_;
};

TEST_F(DownloadTest, TheLastSevenDaysInNameOrderWithTheCurrentFileRotatedIn) {
  // The window starts at 2026-12-10T12:00:00Z: the names of the 11th, 14th and 16th fall inside
  // it, that of the 9th outside.
  const std::string six = RotatedFileName(At("2026-12-11T12:00:01Z"));
  const std::string one = RotatedFileName(At("2026-12-16T00:00:00Z"));
  const std::string eight = RotatedFileName(At("2026-12-09T00:00:00Z"));
  Put(six, "six\n", 0640);
  Put(one, "one\n");
  Put(eight, "eight\n");
  Put("audit_log_20261214.json", "older naming\n");
  Put("audit_log_20261314.json", "month 13\n");
  Put("audit_log-2026-13-01T00-00-00.000.json", "month 13\n");
  Put("other.json", "x\n");
  // A file time in 2023 lies far outside the window. Files are chosen by the time in their name;
  // this one only travels into the archive entry.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / six).c_str(), times, 0), 0);
  Open();
  RecordBuilder b;
  b.ActionType(ActionType::TagCreate).Success(true);
  logger_->WriteRecord(b.Build());

  testing::LogCapture logs;
  fs::create_directory(tmp_ / "tmp");
  ScopedTmpDir scoped(tmp_ / "tmp");
  auto c = Download();
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp")) << "the temporary archive is removed";
  EXPECT_EQ(c->ResponseStatus(), 200);
  EXPECT_EQ(c->SentHeaders().Get("Content-Type").value_or(""), "application/zip");
  EXPECT_FALSE(c->SentHeaders().Has("Content-Disposition"));
  auto entries = ReadZip(c->Body());
  const std::string rotated = RotatedFileName(At("2026-12-17T12:00:00Z"));
  // '-' sorts before '_', so the file of the older naming comes last although its day is the 14th.
  // The freshly rotated file's time equals the upper limit, which still counts as inside.
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"audit/" + six, "audit/" + one, "audit/" + rotated,
                                                      "audit/audit_log_20261214.json"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].content, "six\n");
  EXPECT_EQ(entries[0].perm, 0640u);
  EXPECT_EQ(entries[0].mtime, 1700000000);
  EXPECT_EQ(entries[1].perm, 0600u);
  EXPECT_THAT(entries[2].content, ::testing::HasSubstr("\"key\":\"TagCreateSucceeded\""));
  EXPECT_THAT(entries[2].content, ::testing::HasSubstr("\"msg\":\"Audit log rotating.\""));
  // The clean-up after the rotation also meets the rotated name with month 13 but skips it
  // silently, so the one message comes from the download.
  EXPECT_EQ(logs.Matching("failed to parse old time 20261314").size(), 1u);
  EXPECT_EQ(logs.Matching("failed to parse new time 2026-13-01T00-00-00.000").size(), 1u);

  // The download's own record lands in the new current file and so in the
  // next download.
  clock_->Set(At("2026-12-17T12:00:05Z"));
  auto second = ReadZip(Download()->Body());
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[3].name, "audit/" + RotatedFileName(At("2026-12-17T12:00:05Z")));
  EXPECT_THAT(second[3].content, ::testing::HasSubstr("\"msg\":\"Audit download was requested.\""));
  EXPECT_THAT(second[3].content, ::testing::HasSubstr("\"key\":\"AuditViewSucceeded\""));
  EXPECT_THAT(second[3].content, ::testing::HasSubstr("\"path\":\"/tavrin/v1/audit/logs\""));
}

// Start-up moves the leftover file aside at 12:00 without adding a record, so its content comes
// back unchanged. The download at 12:30 rotates a second file, which holds at least the rotation
// record.
TEST_F(DownloadTest, RightAfterStartTheStartUpRotationIsIncluded) {
  Put("audit_log.json", "from the last run\n");
  Open();
  clock_->Set(At("2026-12-17T12:30:00Z"));
  auto entries = ReadZip(Download()->Body());
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"audit/" + RotatedFileName(At("2026-12-17T12:00:00Z")),
                                                      "audit/" + RotatedFileName(At("2026-12-17T12:30:00Z"))}));
  EXPECT_EQ(entries[0].content, "from the last run\n");
}

TEST_F(DownloadTest, NoTemporaryFileIsABadRequest) {
  Open();
  ScopedTmpDir scoped(tmp_ / "missing");
  auto c = Download();
  EXPECT_EQ(c->ResponseStatus(), 400);
  vxjson::JSONObject body;
  ASSERT_TRUE(vxjson::Decode(c->Body(), body).has_value()) << c->Body();
  EXPECT_EQ(body.AsString("message"), "Retrieval of audit logs failed");
  EXPECT_EQ(body.AsString("title"), "Retrieval of audit logs failed");
}

}  // namespace
}  // namespace tavrin::security::audit
