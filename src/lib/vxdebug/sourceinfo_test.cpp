#include "lib/vxdebug/sourceinfo.h"

#include <gtest/gtest.h>

// Outside any anonymous namespace so that the symbol table names them.
__attribute__((noinline)) tavrin::vxdebug::SourceInfo SourceInfoProbeInner(
    std::source_location loc = std::source_location::current()) {
  return tavrin::vxdebug::GetSourceInfo(1, loc);
}
__attribute__((noinline)) tavrin::vxdebug::SourceInfo SourceInfoProbeOuter() {
  auto si = SourceInfoProbeInner();
  asm volatile("");  // keeps the call from becoming a tail call
  return si;
}
__attribute__((noinline)) tavrin::vxdebug::SourceInfo SourceInfoProbeTop() {
  auto si = SourceInfoProbeOuter();
  asm volatile("");
  return si;
}

namespace tavrin::vxdebug {
namespace {

TEST(SourceInfo, EmptyIsInvalid) {
  SourceInfo si;
  EXPECT_EQ(si.Func(), "<invalid_func>");
  EXPECT_EQ(si.Caller(), "<invalid_func>");
  EXPECT_EQ(si.Line1, 0u);
}

TEST(SourceInfo, NamesTheCallerAndItsCaller) {
  SourceInfo si = SourceInfoProbeTop();
  EXPECT_NE(si.Func().find("SourceInfoProbeOuter"), std::string::npos) << si.Func();
  EXPECT_EQ(si.Line1, 11u);  // the line of the call in SourceInfoProbeOuter
  EXPECT_NE(si.Caller().find("SourceInfoProbeTop"), std::string::npos) << si.Caller();
}

}  // namespace
}  // namespace tavrin::vxdebug
