/*
 * Builds bundles with the installed git and tar, parses them and compares the revisions with what
 * git itself reports. The fixture keeps a scratch root: Repo adds a package clone, the test writes
 * the manifest, and Pack makes a new archive of the current state, so each change to the root
 * needs another Pack. Other tests feed in files that are no bundles, lower the size limits one by
 * one, and call the name and revision parsers directly without git.
 */
#include "lib/bundlereader/bundlereader.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/webctx/webctx.h"
#include "testing/testing.h"

namespace tavrin::bundlereader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Stripping the trailing newlines lets the output of rev-parse be compared directly with a parsed
// revision. A failing command marks the test as failed but does not stop it.
std::string Sh(const std::string& cmd) {
  auto r = testing::RunShell("set -e; " + cmd + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << cmd << "\n" << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// Real git repositories laid out as the package manager bundles them: the
// manifest at the root and a clone per package directory.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* prog : {"git", "tar"}) {
      if (testing::FindProgram(prog).empty()) {
        // A missing program normally skips the test; where peers are required it fails instead, so
        // a run cannot pass without having tested anything.
        if (testing::PeersRequired()) FAIL() << "required peer program not found: " << prog;
        GTEST_SKIP() << "peer program not found: " << prog;
      }
    }
    root_ = tmp_ / "root";
    fs::create_directories(root_);
  }

  // A repository with one commit of the metadata file; returns its directory.
  std::string Repo(const std::string& dir, const std::string& meta_name, const std::string& meta) {
    const std::string d = (root_ / dir).string();
    tmp_.Write("root/" + dir + "/" + meta_name, meta);
    // The branch name and identity are given on the command line, so the result does not depend on
    // the git settings of the machine.
    Sh("cd '" + d +
       "' && git init -q -b main . && git -c user.name=T -c user.email=t@example.org add -A && "
       "git -c user.name=T -c user.email=t@example.org commit -q -m first");
    return d;
  }
  static std::string Git(const std::string& dir, const std::string& args) {
    return Sh("cd '" + dir + "' && git -c user.name=T -c user.email=t@example.org " + args);
  }
  // Packs the root; `dot` names members "./...".
  std::string Pack(const std::string& name = "custom.bundle", bool dot = false) {
    const std::string out = (tmp_ / name).string();
    // The archive is written beside the root, not into it, so it never contains itself or an
    // earlier bundle. "ls -A" also lists hidden names and gives members without the leading "./".
    Sh("tar czf '" + out + "' -C '" + root_.string() + "' " + (dot ? "." : "$(cd '" + root_.string() + "' && ls -A)"));
    return out;
  }

  testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(BundleTest, RevisionsFromLooseAndPackedReferencesAndAnnotatedTags) {
  // alpha: an annotated tag as a loose reference.
  std::string alpha = Repo("alpha", "zkg.meta", "[package]\ndescription = Alpha things\ntags = a, b\n");
  Git(alpha, "tag -a rel-2 -m 'release 2'");
  const std::string alpha_tag_object = Git(alpha, "rev-parse rel-2");
  const std::string alpha_commit = Git(alpha, "rev-parse 'rel-2^{commit}'");
  // If both ids were equal, the check on Revision further down could not tell whether the tag had
  // been resolved.
  ASSERT_NE(alpha_tag_object, alpha_commit);
  // beta: branch and annotated tag only in packed-refs.
  std::string beta =
      Repo("beta", "zkg.meta", "[package]\ndescription = Beta\nscript_dir = zeek\ntest_command = btest -d\n");
  Git(beta, "commit -q --allow-empty -m second");
  Git(beta, "tag -a v1 -m v1");
  Git(beta, "pack-refs --all");
  // Makes sure that packing removed the loose file; otherwise the revision of "main" might not
  // come from packed-refs.
  ASSERT_FALSE(fs::exists(root_ / "beta/.git/refs/heads/main"));
  const std::string beta_main = Git(beta, "rev-parse main");
  const std::string beta_v1 = Git(beta, "rev-parse 'v1^{commit}'");
  // gamma: an unqualified manifest key; delta: a version that names nothing.
  Repo("gamma", "zkg.meta", "[package]\ndescription = Gamma\n");
  Repo("delta", "zkg.meta", "[package]\n");
  // Each entry takes another path: "tags/rel-2" matches a loose reference, "main" a packed one,
  // "gamma" has no repository, and "rel-9" does not exist in delta.
  tmp_.Write("root/manifest.txt",
             "[bundle]\n"
             "https://github.com/zeek/alpha = tags/rel-2\n"
             "https://packages.vantrel.com/curated-bundles/tools/beta = main\n"
             "gamma = 1.0\n"
             "/srv/git/delta = rel-9\n");

  auto info = ParseCustomerBundleByPath(Pack("custom.bundle", true), false);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "custom.bundle");
  std::vector<std::string> names;
  for (const auto& [n, p] : info->Packages) names.push_back(n);
  // The map is ordered by the normalised names, and ":" sorts before letters, so the package with
  // the local path comes first.
  EXPECT_THAT(names, ElementsAre(":srv:git:delta", "gamma", "https:github.com:zeek:alpha", "vantrel:tools:beta"));

  const auto& a = info->Packages.at("https:github.com:zeek:alpha");
  EXPECT_EQ(a.Revision, alpha_commit);  // the commit, not the tag object
  EXPECT_EQ(a.Version, "tags/rel-2");
  EXPECT_EQ(a.SourceBranch, "tags/rel-2");
  EXPECT_EQ(a.SourceRepo, "https://github.com/zeek/alpha");
  EXPECT_EQ(a.Description, "Alpha things");
  EXPECT_THAT(a.Tags, ElementsAre("a", "b"));
  // Alpha sets no script_dir, so the default applies.
  EXPECT_EQ(a.ScriptDir, "scripts");

  const auto& b = info->Packages.at("vantrel:tools:beta");
  EXPECT_EQ(b.Revision, beta_main);
  EXPECT_EQ(b.ScriptDir, "zeek");
  EXPECT_EQ(b.TestCommand, "btest -d");
  EXPECT_THAT(b.Tags, IsEmpty());

  const auto& g = info->Packages.at("gamma");
  EXPECT_EQ(g.Version, "1.0");
  EXPECT_EQ(g.SourceRepo, "");
  EXPECT_EQ(g.SourceBranch, "");
  // Version "1.0" matches no reference: the package is still reported, just without a revision.
  EXPECT_EQ(g.Revision, "");
  EXPECT_EQ(info->Packages.at(":srv:git:delta").Revision, "");

  // The same tag names through the other reference kind: "rel-2" is only
  // looked up in packed-refs, "v1" resolves through packed-refs and the tag.
  tmp_.Write("root/manifest.txt",
             "[bundle]\nhttps://github.com/zeek/alpha = rel-2\nhttps://github.com/zeek/beta = v1\n"
             "gamma = 1.0\ndelta = x\n");
  info = ParseCustomerBundleByPath(Pack("second.bundle"), false);
  ASSERT_TRUE(info) << info.error().Message();
  // The loose tag is stored as "tags/rel-2", and alpha has no packed-refs, so the bare name finds
  // nothing.
  EXPECT_EQ(info->Packages.at("https:github.com:zeek:alpha").Revision, "");
  EXPECT_EQ(info->Packages.at("https:github.com:zeek:beta").Revision, beta_v1);
  EXPECT_THAT(info->String(), HasSubstr("   Name: https:github.com:zeek:beta\n   REV: " + beta_v1 + "\n"));
}

TEST_F(BundleTest, MetadataFiles) {
  std::string old = Repo("old", "bro-pkg.meta", "[package]\ndescription = From the old days\n");
  tmp_.Write("root/manifest.txt", "[bundle]\nhttps://github.com/x/old = heads/main\n");
  const std::string path = Pack();
  auto off = ParseCustomerBundleByPath(path, false);
  ASSERT_FALSE(off);
  // With the old file name switched off, the files below ".git" still make "old" a package, so the
  // complaint is about its metadata and not about missing packages.
  EXPECT_TRUE(off.error().Is(ErrInvalidPackageMetadata));
  EXPECT_EQ(off.error().Message(), "The zkg.meta file is invalid");
  auto on = ParseCustomerBundleByPath(path, true);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->Packages.at("https:github.com:x:old").Revision, Git(old, "rev-parse main"));
  EXPECT_EQ(on->Packages.at("https:github.com:x:old").Description, "From the old days");

  // Metadata without a "package" section.
  tmp_.Write("root/old/zkg.meta", "[other]\nx = 1\n");
  auto nosec = ParseCustomerBundleByPath(Pack("nosec.bundle"), false);
  ASSERT_FALSE(nosec);
  EXPECT_TRUE(nosec.error().Is(ErrInvalidPackageMetadata));
}

TEST_F(BundleTest, Refusals) {
  std::string alpha = Repo("alpha", "zkg.meta", "[package]\n");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
    bool http400 = false;
  };
  // Unchanged, this bundle parses: "main" matches no loose key, which is "heads/main", and merely
  // leaves the revision empty. Each refusal below therefore comes from the change its case makes.
  const std::string manifest = "[bundle]\nhttps://github.com/x/alpha = main\n";
  const std::vector<Case> cases = {
      {"no manifest", [&] { fs::remove(root_ / "manifest.txt"); },
       "No manifest.txt file was found at the root of the package"},
      {"manifest without bundle section", [&] { tmp_.Write("root/manifest.txt", "[other]\na = b\n"); },
       "No manifest.txt file was found at the root of the package"},
      {"manifest in a subdirectory only",
       [&] {
         fs::remove(root_ / "manifest.txt");
         // In the archive this has two path parts, and only a manifest at the root counts.
         tmp_.Write("root/sub/manifest.txt", manifest);
       },
       "No manifest.txt file was found at the root of the package"},
      {"package missing from the manifest",
       [&] { tmp_.Write("root/manifest.txt", "[bundle]\nhttps://x/other = main\n"); }, "The zkg.meta file is invalid"},
      {"git data without metadata", [&] { fs::remove(root_ / "alpha/zkg.meta"); }, "The zkg.meta file is invalid"},
      {"bad HEAD", [&] { tmp_.Write("root/alpha/.git/HEAD", "not a revision\n"); },
       "The revision in git does not match the expected format: not a revision"},
      {"no packages",
       [&] {
         fs::remove_all(root_ / "alpha");
         // A file directly in the root creates no package directory, so the manifest is found but
         // there is nothing to match it with.
         tmp_.Write("root/readme", "x");
       },
       "No packages found in bundle"},
      {"bad manifest", [&] { tmp_.Write("root/manifest.txt", "key = before any section\n"); }, "invalid ini format"},
  };
  const fs::path saved = tmp_ / "saved";
  fs::copy(root_, saved, fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // Every case starts from the saved copy, so the files one case deletes are back for the next.
    // The manifest is written before prepare, which may then remove or replace it.
    fs::copy(saved, root_, fs::copy_options::recursive);
    tmp_.Write("root/manifest.txt", manifest);
    c.prepare();
    auto r = ParseCustomerBundleByPath(Pack(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A loose reference that is not a revision is passed over.
  fs::remove_all(root_);
  fs::copy(saved, root_, fs::copy_options::recursive);
  tmp_.Write("root/manifest.txt", "[bundle]\nhttps://github.com/x/alpha = heads/main\n");
  // Seven characters are below the minimum of 20, so the reference is skipped and the version
  // finds no revision.
  tmp_.Write("root/alpha/.git/refs/heads/main", "garbage\n");
  auto passed = ParseCustomerBundleByPath(Pack(), false);
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ(passed->Packages.begin()->second.Revision, "");
}

TEST_F(BundleTest, NotABundle) {
  tmp_.Write("plain.txt", "just text, not gzip");
  tmp_.Write("gz-src", "gzip, but no tar inside; gzip, but no tar inside; gzip, but no tar inside");
  Sh("gzip -c '" + (tmp_ / "gz-src").string() + "' > '" + (tmp_ / "text.gz").string() + "'");
  tmp_.Write("empty", "");
  // Each file fails at another point: plain.txt has the wrong first bytes, text.gz passes that
  // check but holds no tar, and the empty file yields no bytes at all. The caller sees the same
  // error for the three.
  for (const std::string name : {"plain.txt", "text.gz", "empty"}) {
    SCOPED_TRACE(name);
    auto r = ParseCustomerBundleByPath((tmp_ / name).string(), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidFileFormat));
    const auto* http = r.error().As<webctx::HTTPError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Code(), 400);
    EXPECT_EQ(http->MessageText(), "The provided file does not appear to be a valid bundle file");
  }
  auto missing = ParseCustomerBundleByPath((tmp_ / "missing.bundle").string(), false);
  ASSERT_FALSE(missing);
  // A file that cannot be opened gives the system's message in lower case, not the status 400
  // error.
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

TEST_F(BundleTest, SizeLimits) {
  std::string alpha = Repo("alpha", "zkg.meta", "[package]\ndescription = " + std::string(3000, 'd') + "\n");
  Git(alpha, "tag -a rel-2 -m '" + std::string(3000, 'm') + "'");
  // The manifest comes to 100 bytes: 9 for the section line, 40 for the entry and 51 for the
  // padding line. That is over the limit of 40 set below and far under the default.
  tmp_.Write("root/manifest.txt", "[bundle]\nhttps://github.com/x/alpha = tags/rel-2\n" + std::string(50, ';') + "\n");
  // A large blob, compressible to almost nothing.
  tmp_.Write("root/alpha/big.dat", std::string(3 << 20, '\0'));
  Git(alpha, "add big.dat");
  Git(alpha, "commit -q -m big");
  const std::string path = Pack();
  // Also shows that the object limit spares blobs: big.dat has 3145728 bytes, three times the
  // default for one object, and its loose object is passed over.
  ASSERT_TRUE(ParseCustomerBundleByPath(path, false));  // the defaults take it

  struct Case {
    std::string name;
    BundleLimits limits;
    std::string error;
  };
  // Each of the four lowers a single field and keeps the defaults in the others, so only the limit
  // under test can refuse the bundle.
  BundleLimits manifest, metadata, object, total;
  manifest.manifest = 40;
  metadata.metadata = 1000;
  object.object = 1000;
  // 1048576 bytes, less than big.dat alone, so the running total is exceeded at that entry at the
  // latest.
  total.total = 1 << 20;
  const std::vector<Case> cases = {
      {"manifest", manifest, "manifest manifest.txt in bundle " + path + " is larger than the limit of 40 bytes"},
      {"metadata", metadata,
       "package metadata alpha/zkg.meta in bundle " + path + " is larger than the limit of 1000 bytes"},
      {"tag object", object, "tag object alpha/.git/objects/"},
      {"total", total, "the unpacked archive in bundle " + path + " is larger than the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCustomerBundleByPath(path, false, c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBundleTooLarge));
    // Only a part of the message is compared, since the id in the tag object's path changes with
    // the time of the tag.
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
}

TEST(BundleNames, Normalization) {
  // The cases cover an ordinary host, the maker's host without and with a port, a doubled slash,
  // and the git@ form, which has no "://" and only gets its slashes replaced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/zeek/zeek-af_packet-plugin", "https:github.com:zeek:zeek-af_packet-plugin"},
      {"https://packages.vantrel.com/curated-bundles/zeek/ja3", "vantrel:zeek:ja3"},
      {"https://packages.vantrel.com:8443/other/curated-bundles/x", "vantrel:other:x"},
      {"/srv//git/pkg", ":srv:git:pkg"},
      {"git@github.com:zeek/pkg", "git@github.com:zeek:pkg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBundleNameFromRepositoryName(in), want) << in;
}

TEST(GitRevisions, HeadAndReferenceFiles) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  fileapi::StringReader sym("ref: refs/heads/main\n");
  EXPECT_EQ(parseGitHeadRef(sym).value_or("?"), "refs/heads/main");
  // A detached HEAD with a Windows line end: there is no colon, so the text is checked as a
  // revision after trimming.
  fileapi::StringReader detached(rev + "\r\n");
  EXPECT_EQ(parseGitHeadRef(detached).value_or("?"), rev);
  fileapi::StringReader ref("\t" + rev + " \n");
  EXPECT_EQ(parseGitRev(ref).value_or("?"), rev);
  // One input per rule: 5 characters are too few, 81 are one too many, and the last has a
  // permitted length of 27 but a blank inside, which trimming does not remove.
  for (const std::string& bad :
       {std::string("short"), std::string(81, 'a'), std::string("0123456789abcdef0123 456789")}) {
    auto r = parseGitRevFromString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "The revision in git does not match the expected format: " + bad);
  }
}

}  // namespace
}  // namespace tavrin::bundlereader
