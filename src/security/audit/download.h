// GET "/tavrin/v1/audit/logs": the audit files rotated in the last seven
// days, as one zip archive. The current file is rotated first, so every
// record written so far is in the archive.
#pragma once

#include <memory>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "security/audit/logger.h"

namespace tavrin::security::audit {

inline constexpr std::string_view kAuditDownloadFailed = "Retrieval of audit logs failed";
inline constexpr std::chrono::hours kAuditDownloadWindow{24 * 7};

class Endpoints {
 public:
  // Rotates and reads the time through `logger`; the shared logger when null.
  explicit Endpoints(Config config, std::shared_ptr<Logger> logger = nullptr)
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // 200 with "application/zip", or 400 "Retrieval of audit logs failed".
  util::Status GETAuditLogs(webctx::Context& c) const;

  // Writes the archive of the files rotated between `from` and the moment
  // after the rotation; entries "audit/<name>" in name order.
  util::Status CollectAuditLogs(fileapi::Writer& out, util::TimePoint from) const;

 private:
  std::shared_ptr<Logger> Log() const { return logger_ ? logger_ : SharedAuditLogger(); }

  Config config_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tavrin::security::audit
