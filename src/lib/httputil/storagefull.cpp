#include "lib/httputil/storagefull.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logger.h"
#include "lib/util/logsafe.h"
#include "lib/util/nospace.h"

namespace tavrin::httputil {

bool StorageLow(const StorageCheck& check) {
  const bool root = ::geteuid() == 0;
  for (const auto& dir : check.dirs) {
    struct statvfs fs {};
    if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0) continue;
    const uint64_t blocks = root ? fs.f_bfree : fs.f_bavail;
    if (blocks * fs.f_frsize < check.min_free) return true;
    // (Some file systems report no inode count at all.)
    if (fs.f_files > 0 && (root ? fs.f_ffree : fs.f_favail) == 0) return true;
  }
  return false;
}

std::string StorageFullBody() {
  static const std::string body =
      ErrorResp{.Message = "insufficient storage", .Title = "insufficient storage"}.ToJSON();
  return body;
}

namespace {
// Set on a request whose chain returned a failure marked util::ErrNoSpace:
// the reply is written after the chain, by the framework's error handler.
constexpr std::string_view kOwnNoSpaceKey = "web.nospace";
}  // namespace

webctx::Middleware StorageFullReplies(StorageCheck check) {
  auto shared = std::make_shared<const StorageCheck>(std::move(check));
  return [shared](webctx::Handler next) -> webctx::Handler {
    return [shared, next](webctx::Context& c) -> util::Status {
      // Two words of state, held in the filter itself: every request sets
      // one, "/ping" included.
      const StorageCheck* check = shared.get();
      const uint64_t before = util::NoSpaceCount();
      c.FilterReply([check, before](webctx::Context& c, int status) -> std::optional<webctx::ReplacementReply> {
        const bool own = c.Get<bool>(kOwnNoSpaceKey) != nullptr;
        const bool refused = util::NoSpaceCount() != before;
        const bool replace = (own && status >= 400) ||
                             ((status == 500 || status == 503) && (refused || StorageLow(*check))) ||
                             (status == 400 && refused && StorageLow(*check));
        if (!replace) return std::nullopt;
        logctl::Warnf("%v %v: the storage is full: answering 507 in place of %d", c.Method(),
                      util::LogSafeTarget(c.RequestURI()), status);
        return webctx::ReplacementReply{507, "application/json", StorageFullBody()};
      });
      auto st = next(c);
      if (!st && st.error().Is(util::ErrNoSpace)) c.Set(std::string(kOwnNoSpaceKey), true);
      return st;
    };
  };
}

}  // namespace tavrin::httputil
