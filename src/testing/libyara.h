// YARA's own compiler, for tests that check rule files: what the server's
// validation accepts must also compile. Header only, since YARA's headers
// define many macros: a test including it keeps out of unity batches and
// links PkgConfig::YARA.
#pragma once

#include <yara.h>

#include <string>

#include <gtest/gtest.h>

namespace tavrin::testing {

// The result of compiling one file: the number of errors, and the first
// message.
struct YaraCompile {
  int errors = 0;
  std::string first;
};

inline void CollectYaraError(int level, const char*, int line, const YR_RULE*, const char* message, void* user) {
  auto* out = static_cast<YaraCompile*>(user);
  if (level != YARA_ERROR_LEVEL_ERROR) return;
  if (out->first.empty()) out->first = "line " + std::to_string(line) + ": " + message;
}

inline YaraCompile CompileWithLibyara(const std::string& text) {
  YaraCompile out;
  EXPECT_EQ(yr_initialize(), ERROR_SUCCESS);
  YR_COMPILER* compiler = nullptr;
  EXPECT_EQ(yr_compiler_create(&compiler), ERROR_SUCCESS);
  yr_compiler_set_callback(compiler, CollectYaraError, &out);
  out.errors = yr_compiler_add_string(compiler, text.c_str(), nullptr);
  yr_compiler_destroy(compiler);
  yr_finalize();
  return out;
}

}  // namespace tavrin::testing
