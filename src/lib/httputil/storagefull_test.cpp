#include "lib/httputil/storagefull.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "lib/httputil/httputil.h"
#include "lib/util/nospace.h"
#include "lib/webctx/testsupport/memorycontext.h"

namespace tavrin::httputil {
namespace {

using webctx::testsupport::MemoryContext;

// Which failure replies become 507: what the handler did (a write refused
// for want of space while it ran, or its own failure marked so), the status
// it answered and whether the storage is short of room as the reply goes.
TEST(StorageFullReplies, FailuresOfAFullStorageSaySo) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string name;
    bool refused;  // a write is refused for want of space while the handler runs
    bool returns;  // the handler returns that failure instead of answering
    int status;    // what it answers (or what its returned failure is)
    bool low;      // the directory has less room than the check asks for
    int want;
  };
  const Case cases[] = {
      {"generic 500 after a refused write", true, false, 500, false, 507},
      {"busy 503 after a refused write", true, false, 503, false, 507},
      {"returned failure marked, as a 400", true, true, 400, false, 507},
      {"returned failure marked, as a 500", true, true, 500, false, 507},
      {"500 while the storage is low", false, false, 500, true, 507},
      {"400 after a refused write, storage low", true, false, 400, true, 507},
      {"400 after a refused write, room enough", true, false, 400, false, 400},
      {"400 while the storage is low, nothing refused", false, false, 400, true, 400},
      {"404 after a refused write", true, false, 404, true, 404},
      {"502 after a refused write", true, false, 502, false, 502},
      {"500 of another cause", false, false, 500, false, 500},
      {"success after a refused write", true, false, 200, true, 200},
  };
  for (const auto& k : cases) {
    StorageCheck check{.dirs = {dir}, .min_free = k.low ? std::numeric_limits<uint64_t>::max() : uint64_t{1}};
    webctx::Handler handler = [&k](webctx::Context& c) -> util::Status {
      util::Error failure("write /data/x: no space left on device");
      if (k.refused) failure = util::MarkIfNoSpace(failure, ENOSPC);
      if (k.returns)
        return util::Fail(util::Error::WithCauses(failure.Message(), {webctx::HTTPError(k.status).ToError(), failure}));
      if (k.status == 200) return c.String(200, "stored");
      return HTTPMessage(c, k.status, "An error occurred. Check the application logs for details.");
    };
    MemoryContext c("POST", "/tavrin/v1/sensor/catalog");
    auto st = StorageFullReplies(check)(handler)(c);
    if (!st) HTTPErrorHandler(st.error(), c);  // as the framework answers a returned failure
    EXPECT_EQ(c.ResponseStatus(), k.want) << k.name;
    if (k.want == 507) {
      EXPECT_EQ(c.Body(), StorageFullBody()) << k.name;
      EXPECT_EQ(c.SentHeaders().Get("Content-Type"), "application/json") << k.name;
    }
  }
  EXPECT_EQ(StorageFullBody(), R"({"message":"insufficient storage","title":"insufficient storage"})"
                               "\n");
}

TEST(StorageFullReplies, StorageLowReadsEachDirectory) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_FALSE(StorageLow({.dirs = {dir}, .min_free = 1}));
  EXPECT_TRUE(StorageLow({.dirs = {"/nonexistent/dir", dir}, .min_free = std::numeric_limits<uint64_t>::max()}));
  // A directory that cannot be read says nothing.
  EXPECT_FALSE(StorageLow({.dirs = {"", "/nonexistent/dir"}, .min_free = std::numeric_limits<uint64_t>::max()}));
}

}  // namespace
}  // namespace tavrin::httputil
