/*
 * Checks the parsing of the build record and the shape of the host report. Parsed objects are
 * compared through their encoded JSON text, which pins keys, values and key order at once. The
 * disk-failure test routes the logger into a local string, so one call shows both the zero figures
 * and the logged reason.
 */
#include "lib/hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"

namespace tavrin::hostinfo {
namespace {

TEST(BuildInfo, LinesToObject) {
  // "Revision" comes twice and the later line wins; its value "later:wins" shows that only the
  // first colon splits. "Key " keeps the space before its colon, while values are trimmed.
  auto o = ParseBuildInfo(
      "Build: 3.1.0 (42)\nBranch/Tag:  main \nRevision: abc123\nUI Revision: def\nUpdater Revision: 9\nUser:\n"
      "Date: 1700000000\nno colon here\nKey :spaced\nRevision: later:wins\n");
  EXPECT_EQ(vxjson::MustEncode(o), R"x({"Branch/Tag":"main","Build":"3.1.0 (42)","Date":"1700000000","Key ":"spaced",)x"
                                   R"("Revision":"later:wins","UI Revision":"def","Updater Revision":"9","User":""})"
                                   "\n");
  SetBuildInfoText("Build: 1.0\n");
  EXPECT_EQ(BuildInfo().AsString("Build"), "1.0");
  SetBuildInfoText("");
  EXPECT_TRUE(BuildInfo().empty());
}

TEST(GetHostInfo, Fields) {
  auto o = GetHostInfo();
  for (const char* key :
       {"memoryAllocated", "memoryHeap", "memoryTotal", "numCPU", "diskFree", "diskUsed", "diskTotal"})
    ASSERT_NE(o.Get(key).int64_if(), nullptr) << key;
  EXPECT_GE(o.AsInt64("numCPU"), 1);
  EXPECT_GT(o.AsInt64("diskTotal"), 0);
  EXPECT_EQ(o.AsInt64("diskFree") + o.AsInt64("diskUsed"), o.AsInt64("diskTotal"));
  EXPECT_EQ(o.AsString("os"), "linux");
  EXPECT_FALSE(o.AsString("arch").empty());
}

TEST(GetHostInfo, DiskFailureLoggedAndZero) {
  std::string logged;
  logctl::SetSink([](std::string_view line, void* user) { *static_cast<std::string*>(user) += line; }, &logged);
  auto o = GetHostInfoFor("/nonexistent/tavrin");
  // The sink holds a pointer to the local `logged`, so it must be removed before that string goes
  // out of scope.
  logctl::ResetSink();
  EXPECT_EQ(o.AsInt64("diskTotal"), 0);
  EXPECT_EQ(o.AsInt64("diskFree"), 0);
  EXPECT_EQ(o.AsInt64("diskUsed"), 0);
  EXPECT_NE(logged.find("Error getting disk space: statfs /nonexistent/tavrin"), std::string::npos) << logged;
  EXPECT_GE(o.AsInt64("numCPU"), 1);
}

}  // namespace
}  // namespace tavrin::hostinfo
