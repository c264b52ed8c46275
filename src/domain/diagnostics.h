// The diagnostics bundle an operator downloads for support: one
// gzip-compressed tar archive of the build and host information
// ("info.json") and the newest audit-log files. The archive is produced
// while it is read, so its size never has to fit in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

// A stream that holds resources until closed (or destroyed).
class ArchiveReader : public fileapi::Reader, public fileapi::Closer {};

struct Diagnostics {
  vxjson::JSONObject BuildInfo;
  vxjson::JSONObject HostInfo;
  vxjson::JSONObject AllInfo;  // {"buildInfo": ..., "hostInfo": ...}
  std::string AuditLogPath;
  uint8_t NumberOfAuditLogs = 0;
  std::vector<fileapi::FileStat> LogFiles;  // the chosen audit logs, newest first

  // Chooses the audit logs ("audit_log*json" files of AuditLogPath, newest
  // first, at most NumberOfAuditLogs), then fills the build and host
  // information.
  util::Status Gather();
  // Opens the chosen logs and returns the archive as a stream: "info.json"
  // (AllInfo, four-space indents, mode 0600), then each log under its base
  // name with its mode bits, size and modification time.
  util::Result<std::unique_ptr<ArchiveReader>> ExportAsTarGz() const;
};

}  // namespace tavrin::domain
