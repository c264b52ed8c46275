/*
 * Checks how ReadINI turns manifest text into sections, which texts it refuses, and how a section
 * answers lookups and becomes JSON. The Read helper wraps a string in a stream, so the tests need
 * no files. They share no state, so their order does not matter.
 */
#include "lib/config/ini.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/vxjson/codec.h"

namespace tavrin::config {
namespace {

util::Result<std::map<std::string, INISection>> Read(const std::string& text) {
  std::istringstream in(text);
  return ReadINI(in);
}

TEST(ReadINI, SectionsKeysAndComments) {
  // The second [bundle] continues the first, so name ends as "y" while url survives. The url line
  // is split at its first "=", which leaves "c=d" inside the value, and the mixed line endings
  // must leave no trace.
  auto r =
      Read("; bundle manifest\r\n[bundle]\r\n  name = x  \r\nurl=https://a/b?c=d\n\n[empty]\nk\nz\n[bundle]\nname=y\n");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const INISection& b = r->at("bundle");
  EXPECT_EQ(b.Name, "bundle");
  EXPECT_EQ(b.Properties, (std::map<std::string, std::string>{{"name", "y"}, {"url", "https://a/b?c=d"}}));
  EXPECT_TRUE(r->at("empty").Properties.empty());
  EXPECT_EQ(r->at("empty").Name, "empty");
}

TEST(ReadINI, Cases) {
  struct Case {
    std::string text;
    std::map<std::string, std::map<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"[a]\nk = v\n", {{"a", {{"k", "v"}}}}},
      {"[a]\nk=1\n[b]\n[a]\nk=2\n", {{"a", {{"k", "2"}}}, {"b", {}}}},
      {"[a] trailing\nk=\n", {{"a", {{"k", ""}}}}},
      {"[a]\nk=v=w\n", {{"a", {{"k", "v=w"}}}}},
      {"k\n[a]\n", {{"a", {}}}},     // a line without "=" is skipped, even before a section
      {"x\n[a]\n=\n", {{"a", {}}}},  // one-character lines are skipped
      {"[a]\n;k=v\n", {{"a", {}}}},
      {"[]\nk=v\n", {{"", {{"k", "v"}}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = Read(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    std::map<std::string, std::map<std::string, std::string>> got;
    for (const auto& [name, sec] : *r) got[name] = sec.Properties;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ReadINI, Malformed) {
  // One bad line loses the whole result: in the third text the good section [a] does not save the
  // read from "[b".
  for (const std::string text : {"k = v\n[a]\n", "[a\nk=v\n", "[a]\n[b\n"}) {
    auto r = Read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrInvalidINI));
    EXPECT_EQ(r.error().Message(), "invalid ini format");
  }
}

TEST(ReadINI, GetPropertyOrDefault) {
  auto r = Read("[a]\nempty=\nk=v\n");
  ASSERT_TRUE(r);
  const INISection& a = r->at("a");
  EXPECT_EQ(a.GetPropertyOrDefault("k", "d"), "v");
  EXPECT_EQ(a.GetPropertyOrDefault("empty", "d"), "");
  EXPECT_EQ(a.GetPropertyOrDefault("none", "d"), "d");
}

TEST(ReadINI, SectionJSONForm) {
  auto r = Read("[bundle]\nb=2\na=1\n");
  ASSERT_TRUE(r);
  // The file has b before a, but Properties is a sorted map, so a comes first in the JSON.
  EXPECT_EQ(vxjson::MustEncode(r->at("bundle").ToJSON()), R"({"name":"bundle","parameters":{"a":"1","b":"2"}})"
                                                          "\n");
}

}  // namespace
}  // namespace tavrin::config
