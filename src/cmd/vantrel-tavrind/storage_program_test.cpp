// The running program on a full disk: its data directory on a small file
// system of its own (a tmpfs mounted in the server's private user and mount
// namespaces, so that no privilege is needed), filled to the last block
// while the server runs. Every write answers 507 "insufficient storage",
// reads go on, the audit records that cannot be written are logged as lost,
// and once space returns the same writes succeed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "cmd/vantrel-tavrind/testsupport/syslogsink.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Fills the file system of `file` with it until a write is refused for want
// of space; false when it ends otherwise.
bool Fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  ssize_t n = 0;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

TEST(Server, AFullDiskAnswersInsufficientStorageAndRecovers) {
  TAVRIN_REQUIRE_PROGRAM("curl");
  TAVRIN_REQUIRE_PROGRAM("unshare");
  // Mounting the small file system without privileges takes a user
  // namespace; a kernel or container that refuses them leaves nothing to
  // fill but the machine's own disk.
  if (!NamespacesWork()) GTEST_SKIP() << "user and mount namespaces are not available here";
  Site s;
  MakeRoot(s, "Root-pass-1");
  // The data directory made so far is copied onto the small file system,
  // which the server alone sees (and which goes with it); its uploads'
  // temporary files go there too.
  const fs::path seed = s.dir / "seed";
  fs::rename(s.data, seed);
  fs::create_directory(s.data);
  testing::ChildProcess srv(
      {.args = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                "mount -t tmpfs -o size=48m tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && mkdir \"$1\"/tmp && shift 2 && "
                "exec \"$@\"",
                "sh", s.data, seed.string(), Program(), "-c", s.conf, "service-process-exec"},
       .env = {"TMPDIR=" + s.data + "/tmp"}});
  ASSERT_TRUE(srv.WaitForPort(s.port, 90s)) << srv.Describe();
  const std::string token = Login(s, "root", "Root-pass-1");
  ASSERT_FALSE(token.empty()) << srv.Describe();
  APIClient api(s);
  const fs::path data = util::Sprintf("/proc/%d/root%s", srv.pid(), s.data);
  ASSERT_TRUE(fs::exists(data / "tmp")) << "the server's file system is not reachable";
  const fs::path upload = s.dir.Write("upload.bin", std::string(2 << 20, 'u'));

  // The writes, each answering `ok` when there is room.
  struct Write {
    std::string name;
    std::function<CurlReply(int)> run;  // the attempt's number, for names of their own
    int ok;
  };
  const std::vector<Write> writes = {
      {"role",
       [&](int n) {
         return Curl(s, "POST", "/roles", token,
                     util::Sprintf(R"({"name":"role%d","permission_actions":"list_sensors"})", n));
       },
       200},
      {"user",
       [&](int n) {
         return Curl(s, "POST", "/users", token,
                     util::Sprintf(R"({"username":"user%d","password":"User-pass-1","roles":[{"id":1}]})", n));
       },
       201},
      {"sensor",
       [&](int n) {
         return Curl(s, "POST", "/sensor/catalog", token, util::Sprintf(R"({"name":"s%d","provider":"TETHERED"})", n));
       },
       200},
      {"organisation",
       [&](int n) {
         return Curl(s, "POST", "/tenants", token, util::Sprintf(R"({"tenant_id":"org_%d","name":"Org %d"})", n, n));
       },
       200},
      {"intel file upload",
       [&](int n) {
         return Curl(s, "POST", "/filemgr/stores/intel", token, "",
                     {util::Sprintf("name=intel%d.dat", n), "content=@" + upload.string()});
       },
       201},
      // A body past 1 MiB waits for its handler in a file of the data path
      // (its bulk in a key the tag does not know: a description is bounded).
      {"2 MB body",
       [&](int n) {
         auto r = api.Do("POST", "/sensor/tag", token,
                         util::Sprintf(R"({"name":"t%d","color-code":"#ffffff","padding":"%s"})", n,
                                       std::string(2 << 20, 'd')));
         CurlReply out;
         out.status = r.status;
         out.body = r.body;
         return out;
       },
       200},
  };

  ASSERT_TRUE(Fill(data / "filler")) << "the file system did not fill";
  for (const auto& w : writes) {
    auto r = w.run(1);
    EXPECT_EQ(r.status, 507) << w.name << ": " << r.body;
    EXPECT_EQ(r.body, Error("insufficient storage")) << w.name;
  }
  // Reads go on. The audit records of the refused writes are logged as lost
  // once the audit file's last page, which the file system gave it before,
  // has no room left either.
  EXPECT_EQ(Curl(s, "GET", "/roles", token).status, 200);
  bool lost = false;
  for (int i = 3; i < 60 && !lost; ++i) {
    ASSERT_EQ(writes[1].run(i).status, 507);
    lost = srv.Stderr().find("record lost: {\"key\":\"UserCreateFailed\"") != std::string::npos;
  }
  EXPECT_TRUE(lost) << srv.Describe();
  for (const auto& line : LogMessages(srv.Stderr()))
    if (line.find("record lost") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("No space left on device")) << line;
      EXPECT_THAT(line, ::testing::Not(HasSubstr("User-pass-1"))) << line;
    }

  // Space again: the same writes succeed, and are audited.
  fs::remove(data / "filler");
  for (const auto& w : writes) {
    auto r = w.run(2);
    if (w.ok != 0)
      EXPECT_EQ(r.status, w.ok) << w.name << ": " << r.body;
    else
      EXPECT_NE(r.status, 507) << w.name << ": " << r.body;
  }
  EXPECT_THAT(testing::ReadFile(data / "audit" / "audit_log.json"), HasSubstr("SensorCatalogCreateSucceeded"));
  ::kill(srv.pid(), SIGTERM);
  EXPECT_EQ(srv.Wait(), 0) << srv.Describe();
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
