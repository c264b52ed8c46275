#include "lib/globals/globals.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/logctl/logger.h"

namespace tavrin::globals {
namespace {

class LoadEnvVarsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = log::Header(); }
  void TearDown() override {
    ::unsetenv("TAVRIN_LOG_HEADER");
    log::SetHeader(saved_);
    log::ResetSink();
  }
  std::string saved_;
};

TEST_F(LoadEnvVarsTest, HeaderTemplateFromEnvironment) {
  ::setenv("TAVRIN_LOG_HEADER", "[${level}]", 1);
  LoadEnvVars();
  EXPECT_EQ(log::Header(), "[${level}]");

  std::string got;
  log::SetSink([](std::string_view line, void* u) { *static_cast<std::string*>(u) += line; }, &got);
  log::Warnf("disk %v full", "/data");
  EXPECT_EQ(got, "[WARN] disk /data full\n");
}

TEST_F(LoadEnvVarsTest, UnsetOrEmptyKeepsTheTemplate) {
  log::SetHeader("kept");
  ::unsetenv("TAVRIN_LOG_HEADER");
  LoadEnvVars();
  EXPECT_EQ(log::Header(), "kept");
  ::setenv("TAVRIN_LOG_HEADER", "", 1);
  LoadEnvVars();
  EXPECT_EQ(log::Header(), "kept");
}

}  // namespace
}  // namespace tavrin::globals
