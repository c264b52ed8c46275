/*
 * Checks that LoadEnvVars copies the variable into the logger and leaves the header alone when
 * there is nothing to copy. The header, sink and environment belong to the whole process, so the
 * fixture restores them after each test.
 */
#include "lib/globals/globals.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/logctl/logger.h"

namespace tavrin::globals {
namespace {

class LoadEnvVarsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = logctl::Header(); }
  void TearDown() override {
    ::unsetenv("TAVRIN_LOG_HEADER");
    logctl::SetHeader(saved_);
    logctl::ResetSink();
  }
  std::string saved_;
};

TEST_F(LoadEnvVarsTest, HeaderTemplateFromEnvironment) {
  ::setenv("TAVRIN_LOG_HEADER", "[${level}]", 1);
  LoadEnvVars();
  EXPECT_EQ(logctl::Header(), "[${level}]");

  std::string got;
  // The sink writes through a pointer to the local got, so TearDown's ResetSink must run before
  // anything else logs.
  logctl::SetSink([](std::string_view line, void* u) { *static_cast<std::string*>(u) += line; }, &got);
  logctl::Warnf("disk %v full", "/data");
  EXPECT_EQ(got, "[WARN] disk /data full\n");
}

TEST_F(LoadEnvVarsTest, UnsetOrEmptyKeepsTheTemplate) {
  logctl::SetHeader("kept");
  ::unsetenv("TAVRIN_LOG_HEADER");
  LoadEnvVars();
  EXPECT_EQ(logctl::Header(), "kept");
  ::setenv("TAVRIN_LOG_HEADER", "", 1);
  LoadEnvVars();
  EXPECT_EQ(logctl::Header(), "kept");
}

}  // namespace
}  // namespace tavrin::globals
