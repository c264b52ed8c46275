#include "lib/datastructures/bundle.h"

#include <gtest/gtest.h>

namespace tavrin::datastructures {
namespace {

TEST(BundleInfo, TextAndJSONForms) {
  BundleInfo b;
  b.Name = "custom.bundle";
  EXPECT_EQ(b.String(), "Name: custom.bundle\n Packages: []");

  PkgInfo p;
  p.Name = "vantrel:zeek-ja3";
  p.Version = "main";
  p.Revision = "0123456789abcdef0123456789abcdef01234567";
  p.TestCommand = "btest";
  p.ScriptDir = "scripts";
  b.Packages[p.Name] = p;
  EXPECT_EQ(b.String(),
            "Name: custom.bundle\n Packages: [\n   Name: vantrel:zeek-ja3\n"
            "   REV: 0123456789abcdef0123456789abcdef01234567\n]");

  // Every serialised key is written, tags as null when there are none; the
  // test command and script directory stay out.
  EXPECT_EQ(vxjson::MustEncode(p),
            "{\"name\":\"vantrel:zeek-ja3\",\"description\":\"\",\"version\":\"main\",\"tags\":null,"
            "\"source-branch\":\"\",\"source-repo\":\"\",\"revision\":\"0123456789abcdef0123456789abcdef01234567\"}\n");
  p.Tags = {"a", "b"};
  EXPECT_NE(p.String().find("\"tags\": [\n"), std::string::npos) << p.String();
}

}  // namespace
}  // namespace tavrin::datastructures
