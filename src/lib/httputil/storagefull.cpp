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
  static const std::string body = ErrorResp{.Message = "insufficient storage", .Title = "insufficient storage"}.ToJSON();
  return body;
}

webctx::Middleware StorageFullReplies(StorageCheck check) {
  auto shared = std::make_shared<const StorageCheck>(std::move(check));
  return [shared](webctx::Handler next) -> webctx::Handler {
    return [shared, next](webctx::Context& c) -> util::Status {
      // Set by the chain's own failure; read when the reply is written,
      // which for a returned error is after this frame, by the framework.
      auto own = std::make_shared<bool>(false);
      const uint64_t before = util::NoSpaceCount();
      c.FilterReply([shared, own, before, &c](int status) -> std::optional<webctx::ReplacementReply> {
        const bool refused = util::NoSpaceCount() != before;
        const bool replace = (*own && status >= 400) ||
                             ((status == 500 || status == 503) && (refused || StorageLow(*shared))) ||
                             (status == 400 && refused && StorageLow(*shared));
        if (!replace) return std::nullopt;
        logctl::Warnf("%v %v: the storage is full: answering 507 in place of %d", c.Method(),
                      util::LogSafeTarget(c.RequestURI()), status);
        return webctx::ReplacementReply{507, "application/json", StorageFullBody()};
      });
      auto st = next(c);
      if (!st && st.error().Is(util::ErrNoSpace)) *own = true;
      return st;
    };
  };
}

}  // namespace tavrin::httputil
