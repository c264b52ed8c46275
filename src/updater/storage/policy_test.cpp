/*
 * Checks policy validation by copying a valid policy, breaking one thing in each copy and
 * comparing the reported error with the expected text.
 */
#include "updater/storage/policy.h"

#include <gtest/gtest.h>

namespace tavrin::updater::storage {
namespace {

using suricata::ResourceType;

suricata::Resource Res(ResourceType t) {
  suricata::Resource r;
  r.Type = t;
  return r;
}

TEST(PolicyValidate, FirstFailureIsReported) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Policy p;
    std::string want;  // "" = valid
  };
  Policy ok{1, {Res(ResourceType::Modifier)}, {Res(ResourceType::Source)}, 0s, 60s};
  // Each bad policy starts as a copy of ok. The wrong entry is appended behind the valid one at
  // index 0, so the error names index 1.
  Policy bad_mod = ok;
  bad_mod.Modifiers.push_back(Res(ResourceType::Source));
  Policy bad_src = ok;
  bad_src.Sources.push_back(Res(ResourceType::Modifier));
  Policy short_iv = ok;
  short_iv.UpdateInterval = 59s;
  Policy zero_iv = ok;
  zero_iv.UpdateInterval = 0s;
  std::vector<Case> cases = {
      {"valid at exactly one minute", ok, ""},
      {"modifier of source type", bad_mod, "invalid input type 2 at index 1"},
      {"source of modifier type", bad_src, "invalid source type 1 at index 1"},
      {"59 seconds", short_iv, "update interval less than the minimum"},
      {"zero interval", zero_iv, "update interval less than the minimum"},
  };
  for (const auto& c : cases) {
    auto s = c.p.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name;
    } else {
      // Stops the test here if validation passed, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
  // The error must also be recognisable by identity, not just by its wording.
  EXPECT_TRUE(short_iv.Validate().error().Is(ErrMinUpdateInterval));
}

}  // namespace
}  // namespace tavrin::updater::storage
