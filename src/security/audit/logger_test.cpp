#include "security/audit/logger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/vxjson/codec.h"
#include "lib/webctx/testsupport/memorycontext.h"
#include "security/audit/testsupport/fakeclock.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tavrin::security::audit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::FakeClock;

using testsupport::At;

// A file that cannot be opened gives an empty vector, so callers assert the size before they
// index.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// EXPECT_TRUE doesn't end the test: a line that fails to decode is reported with its text, and the
// checks that follow run on whatever the object then holds.
vxjson::JSONObject Parsed(const std::string& line) {
  vxjson::JSONObject o;
  EXPECT_TRUE(vxjson::Decode(line, o).has_value()) << line;
  return o;
}

std::string Msg(const std::string& line) { return Parsed(line).AsString("msg"); }

// The audit directory's file names, sorted.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order. In byte order '-' sorts before '.', and '.' before '_',
  // so rotated names come ahead of "audit_log.json" and "audit_log_20200101.json" after it.
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the message in the builder's record directly, so a test can recognise its own records
// by "msg" whatever the action type.
void WriteMsg(Logger& l, std::string msg) {
  RecordBuilder b;
  b.ActionType(ActionType::TagCreate).Success(true);
  b.record().Msg = std::move(msg);
  l.WriteRecord(b.Build());
}

// A file-mode logger with its own directory and clock. dir is built from tmp and so must be
// declared after it; logger comes last, so its reference is dropped before tmp is destroyed. The
// constructor creates no audit directory: a test that needs files from an earlier run creates it
// before Open, otherwise NewLogger does.
struct FileLogger {
  testing::TempDir tmp;
  fs::path dir = tmp / "audit";
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Logger> logger;

  explicit FileLogger(util::TimePoint start) : clock(std::make_shared<FakeClock>(start)) {}
  // Separate from the constructor so that a test can prepare the directory first. It returns void
  // because ASSERT_TRUE can only be used in such a function; on failure logger stays null.
  void Open(uint64_t max_size = kMaxAuditFileSize) {
    Config c;
    c.DirectoryPath = dir.string();
    c.Clock = clock;
    c.MaxFileSize = max_size;
    auto l = Logger::NewLogger(c);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    logger = *l;
  }
};

TEST(AuditFile, EachRunStartsAFreshFileAndAStopLeavesOnlyRotatedFiles) {
  FileLogger f(At("2026-12-17T10:00:00Z"));
  fs::create_directory(f.dir);
  // Stands for the file of a run that ended without Stop. NewLogger must move it aside under the
  // clock's current time instead of appending to it.
  std::ofstream(f.dir / "audit_log.json") << "{\"msg\":\"earlier run\"}\n";
  ::chmod((f.dir / "audit_log.json").c_str(), 0640);
  f.Open();
  EXPECT_EQ(Files(f.dir), (std::vector<std::string>{"audit_log-2026-12-17T10-00-00.000.json", "audit_log.json"}));
  EXPECT_EQ(Lines(f.dir / "audit_log-2026-12-17T10-00-00.000.json"),
            (std::vector<std::string>{"{\"msg\":\"earlier run\"}"}));
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "audit_log.json").c_str(), &st), 0);
  // 0640 differs from the 0600 of a file created from nothing, so this passes only if the mode was
  // carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the fresh file keeps the mode of the one it replaces";

  WriteMsg(*f.logger, "one");
  // The half second shows up as ".500" in the name: a rotated file is named after the moment of
  // rotation, here Stop, and not after its first record.
  f.clock->Set(At("2026-12-17T11:00:00.5Z"));
  WriteMsg(*f.logger, "two");
  f.logger->Stop(true);
  EXPECT_EQ(Files(f.dir), (std::vector<std::string>{"audit_log-2026-12-17T10-00-00.000.json",
                                                    "audit_log-2026-12-17T11-00-00.500.json"}));
  auto lines = Lines(f.dir / "audit_log-2026-12-17T11-00-00.500.json");
  // "one", "two" and the stop record. The rotation done by Stop adds no "audit_rotate" line of its
  // own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Msg(lines[0]), "one");
  EXPECT_EQ(Msg(lines[2]), "Audit has stopped.");
  auto stop = Parsed(lines[2]);
  EXPECT_EQ(stop.AsString("key"), "AuditStopSucceeded");
  EXPECT_EQ(stop.AsObject("audit_event").AsString("user"), "SYSTEM");
  EXPECT_EQ(stop.AsString("rid").size(), 36u);
}

// A shell command beside a running server: its records join the server's
// file, which it never renames, rotates or removes.
TEST(AuditFile, ASharedFileIsOnlyAppendedTo) {
  FileLogger f(At("2026-12-17T10:00:00Z"));
  fs::create_directory(f.dir);
  std::ofstream(f.dir / "audit_log.json") << "{\"msg\":\"the server's\"}\n";
  struct stat before {};
  ASSERT_EQ(::stat((f.dir / "audit_log.json").c_str(), &before), 0);
  Config c;
  c.DirectoryPath = f.dir.string();
  c.Clock = f.clock;
  c.MaxFileSize = 700;  // a bound the owner keeps; this side does not rotate for it
  c.Shared = true;
  auto l = Logger::NewLogger(c);
  ASSERT_TRUE(l) << l.error().Message();
  WriteMsg(**l, "one");
  // Past midnight, where a logger that owns its file would rotate.
  f.clock->Set(At("2026-12-18T00:00:01Z"));
  WriteMsg(**l, "two");
  (*l)->Stop(true);
  EXPECT_EQ(Files(f.dir), std::vector<std::string>{"audit_log.json"});
  struct stat after {};
  ASSERT_EQ(::stat((f.dir / "audit_log.json").c_str(), &after), 0);
  // A rename followed by a new file would leave the same name in the listing, so the inode is what
  // proves the file was never replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto lines = Lines(f.dir / "audit_log.json");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Msg(lines[0]), "the server's");
  EXPECT_EQ(Msg(lines[1]), "one");
  EXPECT_EQ(Msg(lines[2]), "two");
  EXPECT_EQ(Msg(lines[3]), "Audit has stopped.");
}

// A record the file cannot take (the disk is full: the file here is
// /dev/full) is lost; the log says so and keeps what identifies it.
TEST(AuditFile, ARecordThatCannotBeWrittenIsLoggedAsLost) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  FileLogger f(At("2026-12-17T10:00:00Z"));
  fs::create_directory(f.dir);
  // Through the link the logger opens its usual path, but a write to /dev/full fails with "No
  // space left on device".
  fs::create_symlink("/dev/full", f.dir / "audit_log.json");
  Config c;
  c.DirectoryPath = f.dir.string();
  c.Clock = f.clock;
  c.Shared = true;  // opens the file as it is, each time it has none open
  auto l = Logger::NewLogger(c);
  ASSERT_TRUE(l) << l.error().Message();
  testing::LogCapture logs(logctl::Level::DEBUG);
  webctx::testsupport::MemoryContext ctx("POST", "/tavrin/v1/sensor/tag?x=1");
  // The record's own time is a quarter second ahead of the fake clock, so the "time" checked in
  // the summary can only come from the record.
  RecordBuilder b(At("2026-12-17T10:00:00.25Z"));
  b.ActionType(ActionType::TagCreate).Success(false).Actor("alice").Request(ctx).Response(507);
  b.RequestBodyObj(vxjson::JSONObject{{"name", vxjson::JSONValue("secret-tag")}});
  (*l)->WriteRecord(b.Build());
  auto lost = logs.Matching("record lost");
  ASSERT_EQ(lost.size(), 1u) << ::testing::PrintToString(logs.Lines());
  EXPECT_THAT(lost[0], HasSubstr("Audit logging failed: write " + (f.dir / "audit_log.json").string() +
                                 ": No space left on device; record lost: "));
  // 13 is the length of "record lost: "; what follows it must be one JSON object.
  const auto summary = Parsed(lost[0].substr(lost[0].find("record lost: ") + 13));
  EXPECT_EQ(summary.AsString("key"), "TagCreateFailed");
  EXPECT_EQ(summary.AsString("user"), "alice");
  EXPECT_EQ(summary.AsString("method"), "POST");
  // The query "?x=1" of the request target is not part of the path.
  EXPECT_EQ(summary.AsString("path"), "/tavrin/v1/sensor/tag");
  EXPECT_EQ(summary.AsInt64("status"), 507);
  EXPECT_EQ(summary.AsString("time"), "2026-12-17T10:00:00.25Z");
  EXPECT_EQ(summary.AsString("rid").size(), 36u);
  EXPECT_THAT(lost[0], ::testing::Not(HasSubstr("secret-tag"))) << "the bodies stay out of the log";
  (*l)->Stop(true);
}

TEST(AuditFile, MidnightRotationEndsTheOldFileWithItsRecord) {
  FileLogger f(At("2026-12-31T23:59:59Z"));
  f.Open();
  const auto midnight = At("2027-01-01T00:00:00Z");
  // The task must already be asleep until this midnight before the clock moves. If the clock
  // jumped first, the task would work out its wake-up time from the new day and skip this
  // rotation.
  ASSERT_TRUE(f.clock->WaitForSleeper(midnight));
  WriteMsg(*f.logger, "before");
  f.clock->Set(midnight);
  // Sleeping towards the next midnight also means the rotation is finished, so "after" is sure to
  // go to the new file.
  ASSERT_TRUE(f.clock->WaitForSleeper(At("2027-01-02T00:00:00Z"))) << "the task sleeps on to the next midnight";
  WriteMsg(*f.logger, "after");
  auto old = Lines(f.dir / "audit_log-2027-01-01T00-00-00.000.json");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(Msg(old[0]), "before");
  EXPECT_EQ(Msg(old[1]), "Audit log rotating.");
  EXPECT_EQ(Parsed(old[1]).AsString("key"), "AuditRotateSucceeded");
  auto current = Lines(f.dir / "audit_log.json");
  // The rotation record closes the old file; the new one starts with the next ordinary record.
  ASSERT_EQ(current.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "audit_log.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file created from nothing";
  EXPECT_EQ(Msg(current[0]), "after");
  f.logger->Stop(false);
  EXPECT_FALSE(fs::exists(f.dir / "audit_log.json"));
}

TEST(AuditFile, RotationDropsFilesOlderThanNinetyDaysAndKeepsTheMode) {
  FileLogger f(At("2026-12-17T12:00:00Z"));
  fs::create_directory(f.dir);
  // Ninety days before the start is 2026-09-18T12:00. This name lies 91 days and one minute back
  // and must go; the next lies 89 days back and must stay.
  const std::string old91 = RotatedFileName(At("2026-09-17T11:59:00Z"));
  const std::string old89 = RotatedFileName(At("2026-09-19T12:00:00Z"));
  for (const auto& name : {old91, old89, std::string("audit_log_20200101.json"), std::string("notes.txt")})
    std::ofstream(f.dir / name) << "x\n";
  f.Open();
  // "audit_log.json" is absent too: with no earlier file to replace, it is created by the first
  // record.
  EXPECT_EQ(Files(f.dir), (std::vector<std::string>{old89, "audit_log_20200101.json", "notes.txt"}))
      << "only rotated names are groomed";
  WriteMsg(*f.logger, "first");
  ::chmod((f.dir / "audit_log.json").c_str(), 0640);
  // Two days on, the 89-day-old file is 91 days old.
  f.clock->Set(At("2026-12-19T12:00:00Z"));
  // Passing midnight wakes the daily rotation as well; it must be back asleep
  // before the checks, or its rename leaves no current file for a moment.
  ASSERT_TRUE(f.clock->WaitForSleeper(At("2026-12-20T00:00:00Z")));
  ASSERT_TRUE(f.logger->Rotate().has_value());
  EXPECT_FALSE(fs::exists(f.dir / old89)) << "91 days old by now";
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "audit_log.json").c_str(), &st), 0);
  // The mode set before the clock moved has to survive both the midnight rotation and the explicit
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a rotated-in file keeps the mode of the one it replaces";
  f.logger->Stop(false);
}

// The clock stands still, so every size rotation asks for the same millisecond name, and a logger
// that reused it would overwrite records. Eight writers with 50 records each must leave exactly
// 400 whole lines.
TEST(AuditFile, SizeBoundAndConcurrentWritersKeepWholeLines) {
  FileLogger f(At("2026-12-17T12:00:00Z"));
  f.Open(4096);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) WriteMsg(*f.logger, util::Sprintf("w%d-%d %s", t, i, std::string(100, 'x')));
    });
  // The writers must be done before Stop, which closes the file and would otherwise race with
  // their records.
  for (auto& w : writers) w.join();
  f.logger->Stop(false);
  size_t records = 0;
  for (const auto& name : Files(f.dir)) {
    EXPECT_LE(fs::file_size(f.dir / name), 4096u) << name;
    for (const auto& line : Lines(f.dir / name)) {
      // Holds for each line, so a rotation forced by size writes no "audit_rotate" record.
      EXPECT_THAT(Msg(line), HasSubstr(std::string(100, 'x')));
      ++records;
    }
  }
  EXPECT_EQ(records, 400u) << "rotations within one millisecond keep every file";
  // A message takes at least 105 bytes ("w0-0 " and 100 x), so at most 39 fit into 4096 bytes and
  // 400 records need at least 11 files.
  EXPECT_GT(Files(f.dir).size(), 10u);
}

TEST(AuditFile, AnUnwritableDirectoryStopsStartUp) {
  testing::TempDir tmp;
  Config c;
  // Two levels are missing. The logger creates the audit directory itself, as the other tests rely
  // on, but not its parent.
  c.DirectoryPath = (tmp / "missing" / "audit").string();
  auto l = Logger::NewLogger(c);
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().Message(), HasSubstr("failed to open log file: "));
}

// A local syslog daemon: a datagram socket in a temporary directory.
class SyslogPeer {
 public:
  // Binding creates the socket's path, so the peer must exist before the logger connects. The path
  // has to fit into sun_path with room for the terminating zero that the cleared structure
  // supplies.
  explicit SyslogPeer(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // 300 ms. Without a timeout, a test that expects no message would block in Receive forever.
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SyslogPeer() { ::close(fd_); }
  // The next message, or "" when none comes.
  std::string Receive() {
    char buf[65536];
    // One recv takes one whole datagram, that is one syslog message; a timeout returns -1 and
    // becomes "".
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SingleSensor, RecordsGoToTheAuditServiceAndSyslogWithoutAFile) {
  testing::TempDir tmp;
  SyslogPeer syslog(tmp / "log");
  testing::HttpServer service;
  Config c;
  c.DirectoryPath = (tmp / "audit").string();
  c.SingleSensorEnabled = true;
  c.AuditServiceAddress = service.address();
  // The first path does not exist, so the connection succeeds only if the logger moves on to the
  // second.
  c.SyslogPaths = {(tmp / "absent").string(), syslog.path()};
  auto l = Logger::NewLogger(c);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_FALSE((*l)->WritesFile());

  webctx::testsupport::MemoryContext ctx(
      {.method = "DELETE", .target = "/tavrin/v1/tags/7?force=1", .headers = {{"User-Agent", "ui \"7\""}}});
  RecordBuilder b;
  b.WithEchoContext(ctx).ActionType(ActionType::TagDelete).Request(ctx).RequestIPAddress("192.0.2.4");
  b.RequestID("rq").Actor("alice").AddDetail("id", 7).Response(404);
  (*l)->WriteRecord(b.Build());

  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/audit");
  auto posted = Parsed(reqs[0].body);
  // Unlike a line in the file, the posted record carries no "rid".
  EXPECT_FALSE(posted.Contains("rid"));
  EXPECT_EQ(posted.AsString("key"), "TagDeleteFailed");

  std::string line = syslog.Receive();
  // A syslog priority is facility * 8 + severity: 131 = 16 * 8 + 3, an error, for the failed
  // action. The successful one below gives 134 = 16 * 8 + 6, informational.
  EXPECT_THAT(line, ::testing::StartsWith("<131>"));
  // The query moves from the path into params as JSON, and quotes in the user agent are escaped.
  // The timestamp's value is left out, so the text is matched in two pieces around it.
  EXPECT_THAT(line, HasSubstr(util::Sprintf(" __auditlog__[%d]: Tag delete failed. | details: (source=tavrind "
                                            "remote_host=192.0.2.4 method=DELETE path=/tavrin/v1/tags/7 "
                                            "params={\"force\":\"1\"} user_agent=\"ui \\\"7\\\"\" id=rq user=alice "
                                            "outcome=failure timestamp=",
                                            ::getpid())));
  EXPECT_THAT(line, HasSubstr("Z details={\"id\":7} status=404)\n"));
  EXPECT_FALSE(fs::exists(tmp / "audit"));

  // A background record: severity info, no request part, no status.
  RecordBuilder bg;
  bg.ActionType(ActionType::UserCreate).Actor("TAVRIND").Success(true);
  (*l)->WriteRecord(bg.Build());
  line = syslog.Receive();
  EXPECT_THAT(line, ::testing::StartsWith("<134>"));
  EXPECT_THAT(line, HasSubstr(": User create succeeded. | details: (source=tavrind user=TAVRIND outcome=success "));
  EXPECT_THAT(line, ::testing::EndsWith("Z)\n"));

  // A refused post ends the write before syslog.
  testing::LogCapture logs;
  service.SetHandler([](const testing::HttpRequest&) { return testing::HttpResponse{.status = 500, .body = "down"}; });
  (*l)->WriteRecord(bg.Build());
  // The post comes first, so when it is refused syslog stays silent; this call waits out the full
  // receive timeout.
  EXPECT_EQ(syslog.Receive(), "");
  ASSERT_EQ(logs.Matching("Audit logging failed: PostAuditLog failed: ").size(), 1u);
  EXPECT_THAT(logs.Matching("Audit logging failed")[0], HasSubstr("(down)"));
}

TEST(SingleSensor, NoSyslogStopsStartUp) {
  testing::TempDir tmp;
  Config c;
  c.SingleSensorEnabled = true;
  // A non-empty list replaces the default sockets, which keeps the host's own syslog out of the
  // test.
  c.SyslogPaths = {(tmp / "absent").string()};
  auto l = Logger::NewLogger(c);
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l.error().Message(), ::testing::StartsWith("failed to connect to syslog: "));
}

TEST(SharedLogger, WritersAndStartStop) {
  FileLogger f(At("2026-12-17T12:00:00Z"));
  f.Open();
  SetSharedAuditLogger(f.logger);
  Start(true);
  UserCreateLogf("user %s created by %s", "bob", "cli");
  UserDeleteFailf("user %s not deleted", "bob");
  // An empty key list writes nothing, so the eight calls between Start and Stop inclusive of this
  // one leave only seven lines with the start and stop records.
  SensorExceptionsDeleted("uid-1", "policy changed", {});
  SensorExceptionsDeleted("uid-1", "policy changed", {"a.b", "c"});
  SensorExceptionsUpdated("uid-2", "sensor restored", vxjson::JSONObject{{"password", "hunter2"}, {"x", 1}});
  webctx::testsupport::MemoryContext ctx({.method = "POST", .target = "/tavrin/v1/login"});
  UserLockedOutFailure(ctx, "mallory");
  Stop(true);
  // The shared pointer is process-wide. Left set, it would keep this logger alive beyond the test
  // and its temporary directory.
  SetSharedAuditLogger(nullptr);

  auto files = Files(f.dir);
  // The directory was new, so Open had nothing to rotate and the one file comes from Stop.
  ASSERT_EQ(files.size(), 1u);
  auto lines = Lines(f.dir / files[0]);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Msg(lines[0]), "Audit has started.");
  auto created = Parsed(lines[1]);
  EXPECT_EQ(created.AsString("msg"), "user bob created by cli");
  EXPECT_EQ(created.AsString("key"), "UserCreateSucceeded");
  EXPECT_EQ(created.AsObject("audit_event").AsString("user"), "TAVRIND");
  EXPECT_EQ(Parsed(lines[2]).AsString("level"), "error");
  auto deleted = Parsed(lines[3]);
  EXPECT_EQ(deleted.AsString("msg"), "Sensor exceptions automatically deleted: policy changed");
  EXPECT_EQ(vxjson::MustEncode(deleted.AsObject("audit_event").AsObject("details")),
            "{\"UID\":\"uid-1\",\"updatedExceptions\":[\"a.b\",\"c\"]}\n");
  EXPECT_THAT(lines[4], HasSubstr("\"password\":\"**REDACTED**\""));
  // Searched in the raw line rather than one field, so the password must not appear anywhere in
  // the record.
  EXPECT_THAT(lines[4], ::testing::Not(HasSubstr("hunter2")));
  auto locked = Parsed(lines[5]);
  EXPECT_EQ(locked.AsString("msg"), "Maximum authentication attempts exceeded - Account has been locked");
  EXPECT_EQ(locked.AsObject("audit_event").AsString("user"), "mallory");
  EXPECT_EQ(locked.AsObject("audit_event").AsString("path"), "/tavrin/v1/login");
  EXPECT_EQ(locked.AsObject("audit_event").AsString("outcome"), "failure");
  EXPECT_EQ(Msg(lines[6]), "Audit has stopped.");
}

}  // namespace
}  // namespace tavrin::security::audit
