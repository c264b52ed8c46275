/*
 * Checks that holds are counted per thread and that the scope object gives its hold back when an
 * exception unwinds it.
 */
#include "lib/vxjson/enforcement.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavrin::vxjson {
namespace {

bool OnAnotherThread() {
  // std::launch::async forces a new thread; a deferred call would run inside get() on the caller's
  // thread and see its holds.
  return std::async(std::launch::async, [] { return ShouldSkipSchemaEnforcement(); }).get();
}

TEST(SkipSchemaEnforcement, BelongsToTheReadingThatAskedForIt) {
  EXPECT_FALSE(ShouldSkipSchemaEnforcement());
  SetSkipSchemaEnforcement();
  SetSkipSchemaEnforcement();
  EXPECT_TRUE(ShouldSkipSchemaEnforcement());
  EXPECT_FALSE(OnAnotherThread()) << "decoding elsewhere stays strict";
  ClearSkipSchemaEnforcement();
  EXPECT_TRUE(ShouldSkipSchemaEnforcement()) << "one hold is left";
  ClearSkipSchemaEnforcement();
  EXPECT_FALSE(ShouldSkipSchemaEnforcement());
  // The count is already zero here; wrapping below it would leave this thread lenient.
  ClearSkipSchemaEnforcement();  // unpaired
  EXPECT_FALSE(ShouldSkipSchemaEnforcement());
}

TEST(SkipSchemaEnforcement, ScopeReleasesOnEveryWayOut) {
  try {
    SkipSchemaEnforcementScope hold;
    EXPECT_TRUE(ShouldSkipSchemaEnforcement());
    throw std::runtime_error("reading failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ShouldSkipSchemaEnforcement());
}

}  // namespace
}  // namespace tavrin::vxjson
