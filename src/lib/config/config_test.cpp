/*
 * Checks the configuration search, the log level names and the file tests against real files,
 * environment variables and sockets. Cases that touch files work in a temporary directory, while
 * ScopedEnv and ScopedCwd change process-wide state and put it back at scope end, in reverse order
 * of declaration. A ScopedCwd is therefore declared after the directory it enters, so that the
 * process has left it before the TempDir is destroyed. Environment, working directory, log level
 * and log sink belong to the whole process, so these tests must not run in parallel threads.
 */
#include "lib/config/config.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lib/logctl/logger.h"
#include "testing/testing.h"

namespace tavrin::config {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object, as the
  // literals used here do. The old value is copied, because setenv may invalidate what getenv
  // returned. A variable that was unset is unset again at the end, not set to empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Enters a directory for one scope. The member initialiser records the old directory before the
// body changes it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ConfigSearch, CandidatesInOrder) {
  ScopedEnv root("VANTREL_CONFIG_ROOT", std::nullopt);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(ConfigurationCandidates("vantrel-tavrind.conf"),
            (std::vector<std::string>{"vantrel-tavrind.conf", "/home/u/.vantrel-tavrind.conf",
                                      "/opt/morsk/etc/vantrel-tavrind.conf", "/etc/vantrel-tavrind.conf",
                                      "configs/vantrel-tavrind.conf"}));
  {
    // The inner pair hides the outer settings until the block ends. An empty HOME gives no
    // candidate, just as an unset root does, and the root's doubled slash and "./" are cleaned
    // away.
    ScopedEnv root2("VANTREL_CONFIG_ROOT", "/srv//conf/./");
    ScopedEnv home2("HOME", "");
    EXPECT_EQ(ConfigurationCandidates("x.conf"),
              (std::vector<std::string>{"x.conf", "/srv/conf/x.conf", "/opt/morsk/etc/x.conf", "/etc/x.conf",
                                        "configs/x.conf"}));
  }
  ScopedEnv root3("VANTREL_CONFIG_ROOT", "/srv");
  EXPECT_EQ(ConfigurationCandidates("/abs/x.conf"), std::vector<std::string>{"/abs/x.conf"});
}

TEST(ConfigSearch, FailureListsEveryCandidate) {
  testing::TempDir dir;
  // A fresh working directory keeps the two relative candidates, the bare name and the one under
  // configs, from matching a real file.
  ScopedCwd cwd(dir.path());
  ScopedEnv root("VANTREL_CONFIG_ROOT", std::nullopt);
  ScopedEnv home("HOME", "/nonexistent-home");
  auto r = findConfigurationFile("tavrin-test-missing.conf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Failed to find configuration file in paths tavrin-test-missing.conf "
            "/nonexistent-home/.tavrin-test-missing.conf /opt/morsk/etc/tavrin-test-missing.conf "
            "/etc/tavrin-test-missing.conf configs/tavrin-test-missing.conf");
}

// A directory can be opened read-only, so the search accepts it; the failure comes from reading it
// in ReadJSONConfiguration, with the same message prefix that findConfigurationFile uses.
TEST(ConfigSearch, AFileThatCannotBeReadIsNotCalledMissing) {
  testing::TempDir dir;
  fs::create_directories(dir / "conf.d");
  std::string seen;
  auto st = ReadJSONConfiguration((dir / "conf.d").string(), [&](std::string_view t) {
    seen = std::string(t);
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("cannot read configuration file " + (dir / "conf.d").string() + ": "));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("Is a directory"));
}

TEST(ConfigSearch, FirstReadableCandidateWins) {
  testing::TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.Write("home/.app.conf", R"({"from":"home"})");
  dir.Write("root/app.conf", R"({"from":"root"})");
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv root("VANTREL_CONFIG_ROOT", (dir / "root").string());
  EXPECT_EQ(findConfigurationFile("app.conf").value(), (dir / "root/app.conf").string());

  // configs lies under the working directory and comes last in the list, so with the root's file
  // gone the one in HOME wins.
  dir.Write("configs/app.conf", "{}");
  fs::remove(dir / "root/app.conf");
  EXPECT_EQ(findConfigurationFile("app.conf").value(), (dir / "home/.app.conf").string());

  // The working directory comes first.
  dir.Write("app.conf", R"({"from":"cwd"})");
  std::string seen;
  auto st = ReadJSONConfiguration("app.conf", [&](std::string_view text) {
    seen = text;
    return util::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, R"({"from":"cwd"})");

  vxjson::JSONObject conf;
  ASSERT_TRUE(ReadJSONConfiguration("app.conf", conf));
  EXPECT_EQ(conf.AsString("from"), "cwd");

  // The decoder's error comes back unchanged.
  auto bad =
      ReadJSONConfiguration("app.conf", [](std::string_view) -> util::Status { return util::Fail("decode failed"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "decode failed");
}

TEST(SetLogLevel, NamesInAnyCase) {
  const logctl::Level saved = logctl::GetLevel();
  struct Case {
    std::string name;
    logctl::Level want;
  };
  // The rows build on one another: "verbose" expects OFF because the row before set it, and the
  // empty name expects INFO for the same reason. Reordering them changes the expected levels.
  for (const auto& c : std::vector<Case>{{"warn", logctl::Level::WARN},
                                         {"Debug", logctl::Level::DEBUG},
                                         {"ERROR", logctl::Level::ERROR},
                                         {"off", logctl::Level::OFF},
                                         {"verbose", logctl::Level::OFF},  // unknown: unchanged
                                         {"info", logctl::Level::INFO},
                                         {"", logctl::Level::INFO}}) {
    SetLogLevel(c.name);
    EXPECT_EQ(logctl::GetLevel(), c.want) << c.name;
  }
  SetLogLevel("warn");
  EXPECT_EQ(static_cast<int>(logctl::GetLevel()), 3);
  logctl::SetLevel(saved);
}

TEST(FileTests, GroupOrOtherAccessCounts) {
  testing::TempDir dir;
  auto f = dir.Write("key.pem", "secret");
  struct Case {
    mode_t mode;
    bool want;
  };
  // A private key must be its owner's alone: any group or other bit counts.
  for (const auto& c : std::vector<Case>{{0600, false},
                                         {0400, false},
                                         {0700, false},
                                         {0640, true},
                                         {0610, true},
                                         {0601, true},
                                         {0604, true},
                                         {0644, true}}) {
    // chmod sets the bits exactly, whatever the umask was when the file was created.
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    EXPECT_EQ(IsWorldReadable(f.string()), c.want) << std::oct << c.mode;
  }
  EXPECT_FALSE(IsWorldReadable((dir / "missing").string()));
  // Links are followed to the key itself.
  fs::create_symlink(f, dir / "link.pem");
  // The loop left the file at 0644. A link's own mode is 0777 on Linux, so without following it
  // the answer would be true.
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  EXPECT_FALSE(IsWorldReadable((dir / "link.pem").string()));
}

TEST(FileTests, CanReadFile) {
  testing::TempDir dir;
  auto f = dir.Write("a", "x");
  EXPECT_TRUE(CanReadFile(f.string()));
  auto missing = CanReadFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find((dir / "none").string()), std::string::npos);
  EXPECT_FALSE(CanReadFile(dir.path().string() + "/a/b"));
}

TEST(FileTests, FileExists) {
  testing::TempDir dir;
  auto f = dir.Write("a", "x");
  EXPECT_TRUE(FileExists(f.string()));
  EXPECT_TRUE(FileExists(dir.path().string()));
  EXPECT_FALSE(FileExists((dir / "none").string()));
  EXPECT_FALSE(FileExists((dir / "a/b").string()));  // a is a plain file
  fs::create_symlink(dir / "none", dir / "dangling");
  EXPECT_TRUE(FileExists((dir / "dangling").string()));  // the link itself exists

  if (geteuid() != 0) {  // root searches any directory
    fs::create_directory(dir / "closed");
    dir.Write("closed/inner", "x");
    // Without search permission lstat fails with EACCES for both names, and FileExists answers
    // false just for ENOENT and ENOTDIR.
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
    EXPECT_TRUE(FileExists((dir / "closed/inner").string()));
    EXPECT_TRUE(FileExists((dir / "closed/none").string()));  // cannot tell: counts as existing
    // Gives the owner access again so that the contents can be removed.
    chmod((dir / "closed").c_str(), 0700);
  }
}

TEST(FileTests, IsSocketTestsThePathItself) {
  testing::TempDir dir;
  auto f = dir.Write("plain", "x");
  const std::string sock = (dir / "s.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict comparison leaves room for the terminating zero, which the zero-initialised address
  // supplies.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // bind creates the socket file at the path; lstat sees its type without a listen.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(sock, dir / "link.sock");

  EXPECT_TRUE(IsSocket(sock));
  EXPECT_FALSE(IsSocket(f.string()));
  EXPECT_FALSE(IsSocket((dir / "link.sock").string()));
  EXPECT_FALSE(IsSocket((dir / "none").string()));
  ::close(fd);
}

TEST(FileTests, WriteNewFileIsExclusiveAndPrivate) {
  testing::TempDir dir;
  const std::string p = (dir / "secrets.json").string();
  ASSERT_TRUE(WriteNewFile(p, "first"));
  EXPECT_EQ(testing::ReadFile(p), "first");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string logged;
  logctl::SetSink([](std::string_view line, void* user) { *static_cast<std::string*>(user) += line; }, &logged);
  auto again = WriteNewFile(p, "second");
  // The sink holds a pointer to the local string, so it is reset before the assertions: a failed
  // ASSERT returns from the test at once.
  logctl::ResetSink();
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::ReadFile(p), "first");
  EXPECT_NE(logged.find("Failed to open write only file: open " + p), std::string::npos) << logged;
}

}  // namespace
}  // namespace tavrin::config
