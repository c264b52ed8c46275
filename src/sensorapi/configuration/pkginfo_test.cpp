/*
 * Runs the bundle match over a table of installed and wanted packages, then checks the custom
 * count and the exact text dump. Small builders make the inputs, and each case fills a fresh
 * InstalledPackageInfo, so counts don't carry over to the next.
 */
#include "sensorapi/configuration/pkginfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::sensorapi::configuration {
namespace {

metadata::MorskApidPackageInfo Pkg(std::string name, std::string version, std::string revision, bool is_signed) {
  metadata::MorskApidPackageInfo p;
  p.Name = name;
  p.PackageName = "bro.pkgs." + name;
  p.Version = std::move(version);
  p.Revision = std::move(revision);
  p.Signed = is_signed;
  return p;
}

domain::Bundle BundleOf(std::vector<datastructures::PkgInfo> packages) {
  domain::Bundle b;
  // Without this the optional metadata stays unset and the match would return true before looking
  // at a package.
  b.Metadata.emplace();
  for (auto& p : packages) b.Metadata->Packages[p.Name] = p;
  return b;
}

// An empty revision, the default, accepts whatever revision is installed.
datastructures::PkgInfo Want(std::string name, std::string version, std::string revision = "") {
  datastructures::PkgInfo p;
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Revision = std::move(revision);
  return p;
}

TEST(InstalledPackageInfo, BundleMatching) {
  struct Case {
    std::string name;
    std::vector<metadata::MorskApidPackageInfo> installed;
    std::optional<domain::Bundle> bundle;
    bool want;
  };
  // Its metadata is left unset, which leads to the same early true as a null bundle.
  domain::Bundle without_info;
  // The first case ends at the count check: one signed package gives 0 custom against 2 wanted.
  // The missing-package case passes that check with 1 against 1 and fails on the name lookup. In
  // the case with a signed 0.9 and an unsigned 1.2, only the latter counts, so 1 equals 1 and the
  // second record matches.
  for (const auto& c : std::vector<Case>{
           {"only signed against two", {Pkg("a", "1", "", true)}, BundleOf({Want("a", "1"), Want("b", "1")}), false},
           {"no bundle", {Pkg("a", "1", "", false)}, std::nullopt, true},
           {"bundle without package info", {Pkg("a", "1", "", false)}, without_info, true},
           {"no revision wanted", {Pkg("a", "1.2", "abc", false)}, BundleOf({Want("a", "1.2")}), true},
           {"revision differs", {Pkg("a", "1.2", "abc", false)}, BundleOf({Want("a", "1.2", "def")}), false},
           {"revision equal", {Pkg("a", "1.2", "def", false)}, BundleOf({Want("a", "1.2", "def")}), true},
           {"versions as texts", {Pkg("a", "1.2.0", "", false)}, BundleOf({Want("a", "1.2")}), false},
           {"second record matches",
            {Pkg("a", "0.9", "", false), Pkg("a", "1.2", "", false)},
            BundleOf({Want("a", "1.2"), Want("z", "1")}),
            false},  // two custom records against two packages, but z is missing
           {"second of two records of one name",
            {Pkg("a", "0.9", "", true), Pkg("a", "1.2", "", false)},
            BundleOf({Want("a", "1.2")}),
            true},
           {"missing package", {Pkg("b", "1", "", false)}, BundleOf({Want("a", "1")}), false},
       }) {
    InstalledPackageInfo info;
    info.AddPackages(c.installed);
    EXPECT_EQ(info.HasAllCustomPackagesInstalled(c.bundle ? &*c.bundle : nullptr), c.want) << c.name;
  }
}

TEST(InstalledPackageInfo, CustomCountAndText) {
  InstalledPackageInfo signed_only;
  signed_only.AddPackages({Pkg("a", "1", "", true)});
  EXPECT_FALSE(signed_only.HasCustomPackages());

  InstalledPackageInfo info;
  // The total counts both packages, the custom count only the unsigned c; the map's key order puts
  // c before s in the text.
  info.AddPackages({Pkg("c", "1", "r1", false), Pkg("s", "1", "r2", true)});
  EXPECT_TRUE(info.HasCustomPackages());
  EXPECT_EQ(info.String(),
            "Installed Packages: 2"
            "\n\tc:\n\t\tName: c\n\t\tPackageName: bro.pkgs.c\n\t\tRevision: r1\n\t\tSigned: false"
            "\n\ts:\n\t\tName: s\n\t\tPackageName: bro.pkgs.s\n\t\tRevision: r2\n\t\tSigned: true\n");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration
