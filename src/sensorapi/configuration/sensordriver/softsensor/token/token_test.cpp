/*
 * Checks the token rules directly through verify and then through a request's query string,
 * including the texts of the errors.
 */
#include "sensorapi/configuration/sensordriver/softsensor/token/token.h"

#include <gtest/gtest.h>

#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token {
namespace {

TEST(TokenTest, OnlyLettersAndDigitsPass) {
  const std::string empty = "authentication token cannot be empty";
  const std::string alnum = "authentication token must consist of alphanumeric characters";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc123", ""}, {"Z9", ""}, {"", empty}, {"abc-123", alnum}, {"abc 123", alnum}, {"caf\xc3\xa9", alnum},
  };
  // An empty expected text stands for success, so one comparison covers both outcomes.
  for (const auto& [t, want] : cases) {
    auto st = verify(t);
    EXPECT_EQ(st ? std::string() : st.error().Message(), want) << t;
  }
}

TEST(TokenTest, TakesTheQueryParameter) {
  webctx::testsupport::MemoryContext c("GET", "/ws?token=abc123&id=1");
  auto t = ParseTokenFromRequest(&c);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "abc123");
  // Refused whether or not the query is unescaped, since neither the space nor the percent sign is
  // a letter or digit.
  webctx::testsupport::MemoryContext bad("GET", "/ws?token=a%20b");
  EXPECT_FALSE(ParseTokenFromRequest(&bad));
  webctx::testsupport::MemoryContext none("GET", "/ws");
  // A parameter that is not there gives the same error as an empty one.
  EXPECT_EQ(ParseTokenFromRequest(&none).error().Message(), "authentication token cannot be empty");
  EXPECT_EQ(ParseTokenFromRequest(nullptr).error().Message(), "nil request");
}

}  // namespace
}  // namespace tavrin::sensorapi::configuration::sensordriver::softsensor::token
