#include <gtest/gtest.h>

#include "lib/graphql/language.h"

namespace tavrin::graphql {
namespace {

TEST(Parse, Smoke) {
  auto doc = Parse("{ a }");
  ASSERT_TRUE(doc) << doc.error().ToString();
}

}  // namespace
}  // namespace tavrin::graphql
