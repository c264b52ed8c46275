/*
 * Checks the password generator's length rules, required classes, logging and failure paths, along
 * with the random number draw beneath it. Because the output is random, several tests repeat the
 * draw often enough that a broken rule would almost surely show. Two tests replace process-wide
 * state, the log sink and the random source, and set it again before they end.
 */
#include "lib/pwgen/pwgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lib/logctl/logger.h"
#include "lib/util/random.h"

namespace tavrin::pwgen {
namespace {

bool Has(const std::string& s, std::string_view cls) { return s.find_first_of(cls) != std::string::npos; }
// An empty string passes this check, so callers test the length separately.
bool AllFrom(const std::string& s, std::string_view cls) { return s.find_first_not_of(cls) == std::string::npos; }

// Strict mode with all four classes but neither length switch, so the length stays at 15 until a
// test enables one.
PasswordOptions AllClasses() {
  PasswordOptions o;
  o.StrictMode = o.RequireUpper = o.RequireLower = o.RequireSpecial = o.RequireDigit = true;
  return o;
}

// The enabled maximum is the exact length, not a cap: 64 wins even over a minimum of 80, and 6
// goes below the default. A minimum can only raise the default, so 20 gives 20 while 8 still gives
// 15.
TEST(GenerateFromOptions, Lengths) {
  struct Case {
    std::string name;
    PasswordOptions o;
    size_t want;
  };
  PasswordOptions off;
  off.MaxLengthEnable = true;
  off.MaxLength = 64;  // ignored outside strict mode
  PasswordOptions min20 = AllClasses(), min8 = AllClasses(), max64 = AllClasses(), max6 = AllClasses();
  min20.MinLengthEnable = true;
  min20.MinLength = 20;
  min8.MinLengthEnable = true;
  min8.MinLength = 8;
  max64.MinLengthEnable = max64.MaxLengthEnable = true;
  max64.MinLength = 80;
  max64.MaxLength = 64;
  max6.MaxLengthEnable = true;
  max6.MaxLength = 6;
  for (const auto& c : std::vector<Case>{{"strict off", off, 15},
                                         {"no switch", AllClasses(), 15},
                                         {"min 20", min20, 20},
                                         {"min 8", min8, 15},
                                         {"max 64 wins over min", max64, 64},
                                         {"max 6", max6, 6}}) {
    auto p = GenerateFromOptions(c.o);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->size(), c.want) << c.name;
    EXPECT_TRUE(AllFrom(*p, allValid)) << c.name << ": " << *p;
  }
}

TEST(GenerateFromOptions, EveryRequiredClassPresent) {
  struct Case {
    std::string name;
    PasswordOptions o;
  };
  PasswordOptions digit;
  digit.StrictMode = digit.RequireDigit = true;
  PasswordOptions special;
  special.StrictMode = special.RequireSpecial = true;
  PasswordOptions four = AllClasses();
  four.MaxLengthEnable = true;
  four.MaxLength = 4;  // every position is reserved
  for (const auto& c :
       std::vector<Case>{{"all", AllClasses()}, {"digit", digit}, {"special", special}, {"four", four}}) {
    // One password could satisfy a class by luck. Without a reserved position, about 11% of
    // 15-character passwords would have no digit, since (62/72)^15 is near 0.11, so 300 rounds
    // would expose a missing reservation.
    for (int i = 0; i < 300; ++i) {
      auto p = GenerateFromOptions(c.o);
      ASSERT_TRUE(p);
      if (c.o.RequireDigit) {
        ASSERT_TRUE(Has(*p, numeric)) << c.name << ": " << *p;
      }
      if (c.o.RequireSpecial) {
        ASSERT_TRUE(Has(*p, validSpecial)) << c.name << ": " << *p;
      }
      if (c.o.RequireUpper) {
        ASSERT_TRUE(Has(*p, alphaUC)) << c.name << ": " << *p;
      }
      if (c.o.RequireLower) {
        ASSERT_TRUE(Has(*p, alphaLC)) << c.name << ": " << *p;
      }
    }
  }
}

TEST(GenerateFromOptions, RequiredCharactersLandAnywhere) {
  // With four classes in a password of four, each class must show up at every
  // position over enough draws: the reserved positions are random.
  PasswordOptions o = AllClasses();
  o.MaxLengthEnable = true;
  o.MaxLength = 4;
  std::map<std::pair<int, size_t>, int> seen;  // (class, position)
  const std::string_view classes[] = {validSpecial, numeric, alphaUC, alphaLC};
  // Each class lands at a given position with chance 1/4 per password, so the odds of a pair never
  // appearing in 400 rounds are 0.75^400, which is negligible. The classes share no characters, so
  // every character counts for exactly one pair.
  for (int i = 0; i < 400; ++i) {
    std::string p = GenerateFromOptions(o).value();
    for (size_t pos = 0; pos < 4; ++pos)
      for (int k = 0; k < 4; ++k)
        if (classes[k].find(p[pos]) != std::string_view::npos) ++seen[{k, pos}];
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(GenerateFromOptions, LengthBelowRequiredClassesFails) {
  PasswordOptions o = AllClasses();
  o.MaxLengthEnable = true;
  o.MaxLength = 3;
  auto p = GenerateFromOptions(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "password length 3 is below the 4 required character classes");
  // A negative length must take the same error path, not wrap around to a huge unsigned size.
  o.MaxLength = -1;
  EXPECT_FALSE(GenerateFromOptions(o));
}

TEST(Generate, FifteenFromAllValid) {
  EXPECT_EQ(allValid.size(), 72u);
  std::string p = Generate();
  EXPECT_EQ(p.size(), 15u);
  EXPECT_TRUE(AllFrom(p, allValid));
  // Two equal passwords in a row would be a 1 in 72^15 coincidence.
  EXPECT_NE(Generate(), p);
}

TEST(SecureRand, InRangeAndCoversIt) {
  // Each value is expected about 100 times in 1000 draws, so an empty counter points to a value
  // the draw cannot reach.
  std::vector<int> counts(10);
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = secureRand(10);
    ASSERT_LT(v, 10u);
    ++counts[v];
  }
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), 0);
  // With max 1 the remainder is 0 for any accepted draw, so the result is fixed.
  EXPECT_EQ(secureRand(1), 0u);
}

TEST(Passwords, LoggedOnlyRedacted) {
  const logctl::Level saved = logctl::GetLevel();
  logctl::SetLevel(logctl::Level::DEBUG);
  std::string logged;
  // The sink writes through a pointer to the local string, so it has to be reset before that
  // string goes out of scope.
  logctl::SetSink([](std::string_view line, void* user) { *static_cast<std::string*>(user) += line; }, &logged);
  std::string a = Generate();
  std::string b = GenerateFromOptions(AllClasses()).value();
  logctl::ResetSink();
  logctl::SetLevel(saved);
  EXPECT_NE(logged.find("generated password. pass:**REDACTED**"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(a), std::string::npos);
  EXPECT_EQ(logged.find(b), std::string::npos);
}

// Reports failure without filling the buffer, standing in for an exhausted entropy source.
util::Status FailingSource(std::span<uint8_t>) { return util::Fail("entropy exhausted"); }

TEST(Passwords, RandomSourceFailureRaises) {
  util::SetRandomSourceForTesting(&FailingSource);
  EXPECT_THROW(Generate(), util::RandomSourceError);
  // Bad rules come back as a failed Result, but a failing random source must come out as an
  // exception here too.
  EXPECT_THROW((void)GenerateFromOptions(AllClasses()), util::RandomSourceError);
  EXPECT_THROW(secureRand(10), util::RandomSourceError);
  util::SetRandomSourceForTesting(nullptr);
}

}  // namespace
}  // namespace tavrin::pwgen
