// Runs every fuzz target over its committed inputs in corpus/<target>/:
// the seeds and every crash found so far, so that a fault once fixed stays
// fixed. A crash or sanitizer report ends this program; the input it was
// running is the last one printed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/targets.h"
#include "testing/testing.h"

namespace tavrin::fuzz {
namespace {

std::filesystem::path CorpusRoot() { return tavrin::testing::SourceDir() / "src" / "fuzz" / "corpus"; }

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Test names and messages show the target's name.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

namespace {

class Corpus : public ::testing::TestWithParam<Target> {};

TEST_P(Corpus, RunsEveryInput) {
  const Target& target = GetParam();
  const std::filesystem::path dir = CorpusRoot() / target.name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus for " << target.name << " at " << dir;
  auto files = Inputs(dir);
  ASSERT_FALSE(files.empty()) << "empty corpus at " << dir;
  for (const auto& file : files) {
    std::printf("  %s\n", file.filename().c_str());
    std::fflush(stdout);
    std::string bytes = tavrin::testing::ReadFile(file);
    EXPECT_EQ(target.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Corpus, ::testing::ValuesIn(Targets().begin(), Targets().end()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// A corpus directory that names no target would never run.
TEST(CorpusLayout, EveryDirectoryBelongsToATarget) {
  std::set<std::string> names;
  for (const Target& t : Targets()) {
    EXPECT_TRUE(names.insert(std::string(t.name)).second) << "two targets named " << t.name;
  }
  for (const auto& e : std::filesystem::directory_iterator(CorpusRoot())) {
    if (!e.is_directory()) continue;
    EXPECT_TRUE(names.contains(e.path().filename().string())) << "corpus without target: " << e.path();
  }
}

}  // namespace
}  // namespace tavrin::fuzz
