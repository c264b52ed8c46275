/*
 * Runs whole builds through Process on real files in a temporary directory, a local HTTP server
 * and archives made in memory, then checks the Output and what is left on disk. A build test makes
 * a Build, fills a storage::Policy with resources that point at its files or the server, calls Run
 * and reads the result. The logger is an observer, so log entries can be asserted as well. The
 * last test calls detail::SourceFileName directly, without a build.
 */
#include "updater/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/fileapi/hash.h"
#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/testing.h"
#include "updater/suricata/parser.h"

namespace tavrin::updater {
namespace {

namespace fs = std::filesystem;
using suricata::ResourceType;
using ::testing::HasSubstr;

// The extra options go between msg and sid, so they must end with their own "; ". Rule(10,
// "flowbits:isset,foo; ") gives a rule ending in (msg:"r10"; flowbits:isset,foo; sid:10; rev:1;).
// No newline is added; callers join the rules themselves.
std::string Rule(int sid, const std::string& extra = "") {
  return "alert tcp any any -> any any (msg:\"r" + std::to_string(sid) + "\"; " + extra + "sid:" + std::to_string(sid) +
         "; rev:1;)";
}

// The id is the key under which errors appear in SourceErrs and ModifierErrs. The URL is taken
// without a check, so it must be one that parses.
suricata::Resource Res(const std::string& id, ResourceType t, const std::string& url) {
  suricata::Resource r;
  r.ID = id;
  r.Type = t;
  r.URL = suricata::URL::Parse(url).value();
  return r;
}

// The surroundings of one build. env holds a bare pointer to the source manager, which sm keeps
// alive, and dir is declared first so that it is destroyed last, after the objects that use its
// files.
struct Build {
  tavrin::testing::TempDir dir;
  std::shared_ptr<logger::Observer> obs;
  std::shared_ptr<SourceManager> sm;
  BuildEnv env;
  Build() {
    auto [lgr, o] = logger::NewObserver();
    obs = o;
    sm = NewSourceManager({LoggerSM(lgr)}).value();
    // The worker directory has to exist because job directories are made inside it. The output
    // directory is left to the build to create.
    fs::create_directories(dir / "worker");
    env = BuildEnv{lgr, sm.get(), dir / "output", dir / "worker", {}};
  }
  // The name matters beyond the test: the last element of the URL's path becomes the Filename of
  // the rules in a plain source.
  std::string File(const std::string& name, const std::string& content) {
    return "file://" + dir.Write("in/" + name, content).string();
  }
  Output Run(const storage::Policy& p) { return Process(Context(), env, p); }
};

// Reads on from the stream's current position, so a second call would find nothing left. A failed
// read ends the loop like the end of the file, and the text so far is returned.
std::string ReadStream(RuleFileStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(BuildJob, MergesSourcesAppliesModifiersAndWritesTheFile) {
  Build b;
  storage::Policy p;
  p.ID = 7;
  // The archive repeats sid 1 from the first source, to be merged away, and carries a text file
  // that extraction must pass over with a debug entry.
  p.Sources = {Res("s1", ResourceType::Source, b.File("emerging.rules", Rule(1) + "\n" + Rule(2) + "\n")),
               Res("s2", ResourceType::Source,
                   b.File("bundle.tar.gz", testing::TarGz({{"docs/readme.txt", "read me"},
                                                           {"rules/extra.rules", Rule(3) + "\n" + Rule(1) + "\n"}})))};
  // The first line disables sid 2, the second changes the action of sid 3 from alert to drop.
  p.Modifiers = {Res("m1", ResourceType::Modifier, b.File("mods.txt", "- 2\n~ 3 action:drop\n"))};
  auto out = b.Run(p);
  EXPECT_TRUE(out.SourceErrs.empty());
  EXPECT_TRUE(out.ModifierErrs.empty());
  EXPECT_TRUE(out.SuricataErrs.empty());
  ASSERT_EQ(out.Rules.size(), 3u);  // sid 1 appears in both sources once
  std::map<std::string, suricata::RulePtr> by_sid;
  for (const auto& r : out.Rules) by_sid[std::string(r->SID())] = r;
  // DeleteDisabled is not set, so the disabled rule stays in the result and is counted among the
  // three.
  EXPECT_TRUE(by_sid["2"]->Disabled);
  EXPECT_EQ(by_sid["3"]->Action(), "drop");
  // A rule from a plain source carries the file name from the URL; one from an archive carries its
  // member's name without the directory, so "rules/extra.rules" becomes "extra.rules".
  EXPECT_EQ(by_sid["2"]->Filename(), "emerging.rules");
  EXPECT_EQ(by_sid["3"]->Filename(), "extra.rules");
  EXPECT_EQ(b.obs->Count(logger::Level::Debug, "skipping non-rules file"), 1u);

  ASSERT_NE(out.Suricata, nullptr);
  const fs::path path = out.Suricata->Path();
  // The directory is the policy's ID padded to three digits, here 7 as "007".
  EXPECT_EQ(path.parent_path(), b.dir / "output" / "007");
  EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("suricata-[0-9]+\\.rules"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text has to be read before Close, which deletes the file.
  std::string text = ReadStream(*out.Suricata);
  EXPECT_FALSE(text.ends_with("\n"));
  // Newlines stand between rules and not after the last, so three rules give two.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  fileapi::StringReader r(text);
  EXPECT_EQ(out.SuricataSHA256, fileapi::HexSHA256(&r).value());
  EXPECT_TRUE(out.Suricata->Close());
  EXPECT_FALSE(fs::exists(path));
  // A second Close must still report success, though the file is already gone.
  EXPECT_TRUE(out.Suricata->Close());
  // Nothing of the job is left in the worker's directory.
  EXPECT_TRUE(fs::is_empty(b.dir / "worker"));
}

// Sources "a" and "c" are good, yet the failure of "b" leaves no rules, file or hash. The
// modifiers are still fetched and parsed, so their errors are reported beside the source's.
TEST(BuildJob, OneFailingSourceLeavesThePolicyWithoutRules) {
  tavrin::testing::HttpServer server([](const tavrin::testing::HttpRequest& req) {
    if (req.target == "/gone.rules") return tavrin::testing::HttpResponse{404, {}, "not found\n"};
    return tavrin::testing::HttpResponse{200, {}, Rule(5)};
  });
  Build b;
  storage::Policy p;
  p.ID = 1234;
  p.Sources = {Res("a", ResourceType::Source, server.url() + "/a.rules"),
               Res("b", ResourceType::Source, server.url() + "/gone.rules"),
               Res("c", ResourceType::Source, b.File("c.rules", Rule(6)))};
  // One modifier file is read but does not parse, the other cannot be read; the two failures must
  // stay under their own ids.
  p.Modifiers = {Res("bad", ResourceType::Modifier, b.File("bad.txt", "? nonsense\n")),
                 Res("missing", ResourceType::Modifier, "file:///nonexistent/mods.txt")};
  auto out = b.Run(p);
  // The size is checked before the lookups because operator[] on a map adds an empty entry for a
  // missing id.
  ASSERT_EQ(out.SourceErrs.size(), 1u);
  ASSERT_EQ(out.SourceErrs["b"].size(), 1u);
  // The message joins the URL, the step, the status and the reply's body without its trailing
  // newline.
  EXPECT_EQ(out.SourceErrs["b"][0].Message(), server.url() + "/gone.rules: retrieving resource: status 404: not found");
  EXPECT_TRUE(out.Rules.empty());
  EXPECT_EQ(out.Suricata, nullptr);
  EXPECT_EQ(out.SuricataSHA256, "");
  ASSERT_EQ(out.ModifierErrs.size(), 2u);
  EXPECT_THAT(out.ModifierErrs["bad"][0].Message(), ::testing::StartsWith("parsing modifiers for file://"));
  EXPECT_THAT(out.ModifierErrs["missing"][0].Message(),
              ::testing::StartsWith("file:///nonexistent/mods.txt: retrieving resource: reading file"));
}

TEST(BuildJob, HostileArchivesAreRefused) {
  struct Case {
    const char* name;
    std::vector<testing::ArchiveMember> members;
    ArchiveLimits limits;
    std::string want;
  };
  ArchiveLimits few;
  // Skipped files count too: the case has three members but a single ".rules" file, and still
  // exceeds two entries.
  few.MaxEntries = 2;
  ArchiveLimits small;
  // The limit is on the sum: one member of 60 bytes fits into 100, the second brings the total to
  // 120.
  small.MaxTotalBytes = 100;
  std::vector<Case> cases = {
      {"parent escape", {{"../../x.rules", Rule(1)}}, {}, "filepath is tainted: \"../../x.rules\""},
      {"escape after a good member",
       {{"ok.rules", Rule(1)}, {"a/../../y.rules", Rule(2)}},
       {},
       "filepath is tainted: \"a/../../y.rules\""},
      {"too many entries", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.rules", Rule(1)}}, few, "more than 2 entries"},
      {"too large",
       {{"a.rules", std::string(60, 'a')}, {"b.rules", std::string(60, 'b')}},
       small,
       "extracted files exceed 100 bytes"},
  };
  for (const auto& c : cases) {
    Build b;
    b.env.limits = c.limits;
    storage::Policy p;
    p.ID = 2;
    p.Sources = {Res("t", ResourceType::Source, b.File("evil.tar.gz", testing::TarGz(c.members)))};
    auto out = b.Run(p);
    ASSERT_EQ(out.SourceErrs["t"].size(), 1u) << c.name;
    EXPECT_THAT(out.SourceErrs["t"][0].Message(), HasSubstr(c.want)) << c.name;
    // Both places checked lie outside the job's own directory, where a member with ".." in its
    // path could otherwise land.
    EXPECT_FALSE(fs::exists(b.dir / "x.rules")) << c.name;
    EXPECT_FALSE(fs::exists(b.dir / "worker" / "y.rules")) << c.name;
    // Good members that came before the refused one must not survive either, as with "ok.rules" in
    // the second case.
    EXPECT_TRUE(out.Rules.empty()) << c.name;
  }
}

// Downloads that begin as gzip but that libarchive cannot read: some of them
// leave its error text unset, and each must still fail only its source.
TEST(BuildJob, UnreadableGzipFailsItsSource) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The length is passed because the bytes contain NUL; without it the string would end after the
  // third byte.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string whole = testing::TarGz({{"a.rules", Rule(1)}});
  const std::vector<Case> cases = {
      {"cut inside the header", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x00\x03\x00", 12),
       "cut.tar.gz: gzip reader: unknown libarchive failure"},
      {"magic only", std::string("\x1f\x8b", 2), "cut.tar.gz: gzip reader: Unrecognized archive format"},
      {"garbage after the header", header + std::string(64, '\xee'),
       "cut.tar.gz: gzip reader: gzip decompression failed"},
      {"cut inside the data", whole.substr(0, whole.size() / 2), "cut.tar.gz: gzip reader: truncated gzip input"},
  };
  for (const auto& c : cases) {
    Build b;
    storage::Policy p;
    p.ID = 4;
    p.Sources = {Res("g", ResourceType::Source, b.File("cut.tar.gz", c.bytes))};
    auto out = b.Run(p);
    ASSERT_EQ(out.SourceErrs["g"].size(), 1u) << c.name;
    // Compares the end alone, since the message begins with a file URL in a temporary directory
    // that differs between runs.
    EXPECT_THAT(out.SourceErrs["g"][0].Message(), ::testing::EndsWith(c.want)) << c.name;
    EXPECT_TRUE(out.Rules.empty()) << c.name;
    // The job's directory must be removed after a failed extraction too.
    EXPECT_TRUE(fs::is_empty(b.dir / "worker")) << c.name;
  }
}

TEST(BuildJob, FlowbitsAndDisabledRules) {
  // A leading "# " makes a rule disabled. Enabled rule 10 tests foo, so rule 11, which sets foo,
  // is the one to bring back. Rule 12 names "foo,bar", which does not count as foo, and rule 14
  // sets baz, tested by rule 13 alone, which is itself disabled.
  const std::string isset = Rule(10, "flowbits:isset,foo; ");
  const std::string set_foo = "# " + Rule(11, "flowbits:set,foo; ");
  const std::string set_foobar = "# " + Rule(12, "flowbits:set,foo,bar; ");
  const std::string disabled_isset = "# " + Rule(13, "flowbits:isset,baz; ");
  const std::string set_baz = "# " + Rule(14, "flowbits:set,baz; ");
  const std::string text = isset + "\n" + set_foo + "\n" + set_foobar + "\n" + disabled_isset + "\n" + set_baz + "\n";
  struct Case {
    bool ensure, delete_disabled;
    std::map<std::string, bool> disabled;  // sid -> disabled (absent: dropped)
  };
  // In the last case the disabled rules are dropped before the flowbits step, so rule 11 is no
  // longer there to be re-enabled and rule 10 remains alone.
  std::vector<Case> cases = {
      {false, false, {{"10", false}, {"11", true}, {"12", true}, {"13", true}, {"14", true}}},
      {true, false, {{"10", false}, {"11", false}, {"12", true}, {"13", true}, {"14", true}}},
      {true, true, {{"10", false}}},
  };
  for (const auto& c : cases) {
    Build b;
    storage::Policy p;
    p.ID = 3;
    p.EnsureFlowbits = c.ensure;
    p.DeleteDisabled = c.delete_disabled;
    p.Sources = {Res("s", ResourceType::Source, b.File("f.rules", text))};
    auto out = b.Run(p);
    std::map<std::string, bool> got;
    // Dropped rules have no key here, so comparing the maps checks both which rules remain and
    // their state.
    for (const auto& r : out.Rules) got[std::string(r->SID())] = r->Disabled;
    EXPECT_EQ(got, c.disabled) << c.ensure << c.delete_disabled;
  }

  // A rule disabled by a modifier can still be re-enabled by flowbits.
  Build b;
  storage::Policy p;
  p.ID = 4;
  // Rules disabled in the source are dropped before the modifiers run. Rule 20 is enabled in the
  // source and disabled later by "- 20", so it is still present when the flowbits step looks for a
  // rule that sets foo.
  p.EnsureFlowbits = p.DeleteDisabled = true;
  p.Sources = {Res("s", ResourceType::Source, b.File("f.rules", isset + "\n" + Rule(20, "flowbits:set,foo; ")))};
  p.Modifiers = {Res("m", ResourceType::Modifier, b.File("m.txt", "- 20\n"))};
  auto out = b.Run(p);
  ASSERT_EQ(out.Rules.size(), 2u);
  for (const auto& r : out.Rules) EXPECT_FALSE(r->Disabled) << r->SID();
}

TEST(BuildJob, SourceFileNameFromTheURL) {
  struct Case {
    std::string url, want;
  };
  // The path is decoded before its last element is taken: "..%2F..%2Fx.rules" becomes
  // "../../x.rules" and gives "x.rules", while "%2E%2E" becomes ".." and gives the fallback. The
  // query is not part of the name.
  for (const auto& c : std::vector<Case>{{"https://h/rules/emerging.rules", "emerging.rules"},
                                         {"https://h/a/b%20c.rules?x=1", "b c.rules"},
                                         {"https://h/", "source.rules"},
                                         {"https://h", "source.rules"},
                                         {"https://h/a/..", "source.rules"},
                                         {"https://h/a/.", "source.rules"},
                                         {"https://h/a/%2E%2E", "source.rules"},
                                         {"https://h/a/..%2F..%2Fx.rules", "x.rules"},
                                         {"https://h/a%00b", "source.rules"},
                                         {"https://h/a\\..\\b", "source.rules"}}) {
    auto u = suricata::URL::Parse(c.url);
    if (!u) continue;  // not a URL the policy could hold
    EXPECT_EQ(detail::SourceFileName(*u), c.want) << c.url;
  }
}

}  // namespace
}  // namespace tavrin::updater
