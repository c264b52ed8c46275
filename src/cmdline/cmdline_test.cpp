#include "cmdline/cmdline.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.h"

namespace tavrin::cmdline {
namespace {

namespace fs = std::filesystem;

struct EnvFixture {
  testing::TempDir dir;
  Config c;
  EnvFixture() { c.EnvPath = (dir / "data/env/vantrel-tavrind").string(); }
  std::string File() const { return testing::ReadFile(c.EnvPath); }
};

TEST(EnvFile, SetWritesTheWholeFileThroughATemporaryOne) {
  EnvFixture f;
  // Directory and file missing: both are made.
  auto r = f.c.SetEnv("TAVRIN_MODE", "sensor");
  ASSERT_FALSE(r.Failed()) << r.GetError().Message;
  EXPECT_EQ(f.File(), "# managed by vantrel-tavrind - do no edit\nTAVRIN_MODE=sensor\n");
  EXPECT_FALSE(fs::exists(f.c.EnvPath + ".new"));

  // Comments, blank and invalid lines vanish at the next write; a later
  // line for the same name wins; values are kept unchanged.
  f.dir.Write("data/env/vantrel-tavrind",
              "# mine\n\nTAVRIN_A=1\nnot a line\nOTHER_X=2\nVANTREL_B=x=y z\nTAVRIN_A=3\nTAVRIN_EMPTY=\n");
  auto listed = f.c.ListEnv();
  ASSERT_FALSE(listed.Failed());
  EXPECT_EQ(listed.GetValues().size(), 2u);
  EXPECT_EQ(listed.GetValues().AsString("TAVRIN_A"), "3");
  EXPECT_EQ(listed.GetValues().AsString("VANTREL_B"), "x=y z");
  ASSERT_FALSE(f.c.SetEnv("VANTREL_C", "c").Failed());
  EXPECT_EQ(f.File(), "# managed by vantrel-tavrind - do no edit\nTAVRIN_A=3\nVANTREL_B=x=y z\nVANTREL_C=c\n");

  ASSERT_FALSE(f.c.DeleteEnv("TAVRIN_A").Failed());
  EXPECT_EQ(f.File(), "# managed by vantrel-tavrind - do no edit\nVANTREL_B=x=y z\nVANTREL_C=c\n");
}

TEST(EnvFile, Refusals) {
  EnvFixture f;
  ASSERT_FALSE(f.c.SetEnv("TAVRIN_KEEP", "1").Failed());
  const std::string before = f.File();
  struct Case {
    std::string name, value;
    std::string message, diagnostic;
  };
  const std::string bad_name =
      "Name must have VANTREL_ or TAVRIN_ prefix and be a correctly formed environment variable name";
  const std::string changed =
      "Value cannot contain a backslash, begin with a quote, or begin or end with a blank: the service manager would "
      "read it changed";
  const Case cases[] = {
      {"PATH", "x", bad_name, "bad name"},
      {"TAVRIN_", "x", bad_name, "bad name"},
      {"TAVRIN_A=B", "x", bad_name, "bad name"},
      {"TAVRIN_A-B", "x", bad_name, "bad name"},
      {"tavrin_lower", "x", bad_name, "bad name"},
      {"TAVRIN_X", "", "Value cannot be empty", "bad value"},
      {"TAVRIN_X", "a\nTAVRIN_INJECTED=1", "Value cannot contain a line break, a NUL or a trailing backslash",
       "bad value"},
      {"TAVRIN_X", "a\rb", "Value cannot contain a line break, a NUL or a trailing backslash", "bad value"},
      {"TAVRIN_X", std::string("a\0b", 3), "Value cannot contain a line break, a NUL or a trailing backslash",
       "bad value"},
      {"TAVRIN_X", "ends\\", "Value cannot contain a line break, a NUL or a trailing backslash", "bad value"},
      // What the service manager would read changed.
      {"TAVRIN_X", "a\\b", changed, "bad value"},
      {"TAVRIN_X", "\"quoted\"", changed, "bad value"},
      {"TAVRIN_X", "'quoted'", changed, "bad value"},
      {"TAVRIN_X", " lead", changed, "bad value"},
      {"TAVRIN_X", "trail\t", changed, "bad value"},
  };
  for (const auto& c : cases) {
    auto r = f.c.SetEnv(c.name, c.value);
    ASSERT_TRUE(r.Failed()) << c.name;
    EXPECT_EQ(r.GetError().Message, c.message) << c.name;
    EXPECT_EQ(r.GetError().Diagnostic, c.diagnostic) << c.name;
  }
  EXPECT_EQ(f.File(), before);
}

TEST(EnvFile, MissingFileAndUnreadableOnes) {
  EnvFixture f;
  auto r = f.c.ListEnv();
  ASSERT_FALSE(r.Failed());
  EXPECT_TRUE(r.GetValues().empty());
  // Deleting a name that is not set fails, naming it, and writes nothing;
  // so does it in a file that holds other names.
  auto none = f.c.DeleteEnv("TAVRIN_NONE");
  ASSERT_TRUE(none.Failed());
  EXPECT_EQ(none.GetError().Message, "TAVRIN_NONE is not set in " + f.c.EnvPath);
  EXPECT_EQ(none.GetError().Diagnostic, "not set");
  EXPECT_FALSE(fs::exists(f.c.EnvPath));
  ASSERT_FALSE(f.c.SetEnv("TAVRIN_KEEP", "1").Failed());
  const std::string kept = f.File();
  EXPECT_TRUE(f.c.DeleteEnv("TAVRIN_NONE").Failed());
  EXPECT_EQ(f.File(), kept);

  // A line over 64 KiB fails the read, and so every command.
  f.dir.Write("data/env/vantrel-tavrind", "TAVRIN_BIG=" + std::string(70000, 'x') + "\n");
  for (auto res : {f.c.ListEnv(), f.c.SetEnv("TAVRIN_A", "1"), f.c.DeleteEnv("TAVRIN_A")}) {
    ASSERT_TRUE(res.Failed());
    EXPECT_EQ(res.GetError().Message, "Unexpected error reading " + f.c.EnvPath);
    EXPECT_FALSE(res.GetError().Diagnostic.empty());
  }
  // A directory where the file should be cannot be read.
  fs::remove(f.c.EnvPath);
  fs::create_directories(f.c.EnvPath + "/sub");
  auto d = f.c.ListEnv();
  ASSERT_TRUE(d.Failed());
  EXPECT_EQ(d.GetError().Message, "Unexpected error reading " + f.c.EnvPath);
}

// What the server checks at start: the file's variables its environment
// lacks or holds with another value (never the values themselves).
TEST(EnvFile, NamesNotAppliedToTheProcess) {
  EnvFixture f;
  auto missing = EnvNotApplied(f.c.EnvPath, [](const std::string&) { return std::string(); });
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
  ASSERT_FALSE(f.c.SetEnv("TAVRIN_A", "1").Failed());
  ASSERT_FALSE(f.c.SetEnv("TAVRIN_B", "2").Failed());
  ASSERT_FALSE(f.c.SetEnv("VANTREL_C", "3").Failed());
  const std::map<std::string, std::string> env = {{"TAVRIN_A", "1"}, {"TAVRIN_B", "other"}};
  auto names = EnvNotApplied(f.c.EnvPath, [&](const std::string& n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  });
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"TAVRIN_B", "VANTREL_C"}));
  EXPECT_EQ(EnvFilePath("/srv/data"), "/srv/data/env/vantrel-tavrind");
  // An unreadable file is an error, not an empty answer.
  fs::remove(f.c.EnvPath);
  fs::create_directories(f.c.EnvPath + "/sub");
  EXPECT_FALSE(EnvNotApplied(f.c.EnvPath, [](const std::string&) { return std::string(); }));
}

TEST(EnvFile, FailedWriteLeavesTheOldFile) {
  EnvFixture f;
  ASSERT_FALSE(f.c.SetEnv("TAVRIN_A", "1").Failed());
  // A directory in the way of the temporary file makes the write fail.
  fs::create_directories(f.c.EnvPath + ".new/x");
  auto r = f.c.SetEnv("TAVRIN_B", "2");
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.GetError().Message, "Unexpected error writing " + f.c.EnvPath);
  EXPECT_EQ(f.File(), "# managed by vantrel-tavrind - do no edit\nTAVRIN_A=1\n");
}

TEST(Results, ErrorResultDefaults) {
  EXPECT_EQ(errorResult("", "cause").GetError().Message, "internal error encountered");
  EXPECT_EQ(errorResult("", "cause", true).GetError().Message, "unable to update user");
  EXPECT_EQ(errorResult("given", "").GetError().Message, "given");
  EXPECT_FALSE(Result::Ok().Failed());
}

}  // namespace
}  // namespace tavrin::cmdline
