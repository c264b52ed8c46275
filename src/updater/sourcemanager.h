// The rule-source manager: fetches one resource of a rule-set policy (a
// modifier file or a rule source) from a local file, over HTTP(S) through a
// client that may cache on disk, or through the two-step OAuth2 download of
// the CrowdStrike Falcon rule files (a zip, converted to a gzip-compressed
// tar). Contents are spooled to private temporary files, never held whole in
// memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/util/error.h"
#include "updater/context/context.h"
#include "updater/http.h"
#include "updater/logger/logger.h"
#include "updater/suricata/rule.h"

namespace tavrin::updater {

using ResourceHeaders = std::map<std::string, std::vector<std::string>>;

// Bounds of archives, so that a hostile archive cannot fill the disk.
struct ArchiveLimits {
  // One ".rules" member of a CrowdStrike zip.
  int64_t MaxMemberBytes = 52428800;
  // All files extracted (or converted) from one archive.
  int64_t MaxTotalBytes = int64_t{1} << 30;
  // Entries read from one archive, skipped ones included.
  int64_t MaxEntries = 100000;
};

// A fetched resource.
struct Content {
  BodyPtr body;
  // A gzip-compressed tar archive.
  bool archive = false;
};

class SourceRetriever {
 public:
  virtual ~SourceRetriever() = default;
  virtual util::Result<Content> Retrieve(const Context& ctx, const std::optional<suricata::URL>& url,
                                         const ResourceHeaders& headers) = 0;
};

inline constexpr std::string_view SourceTypeHeader = "X-Vantrel-Source-Type";
inline constexpr std::string_view CrowdStrikeSourceType = "CRWD";

class SourceManager;
using SourceManagerOption = std::function<void(SourceManager&)>;

class SourceManager final : public SourceRetriever {
 public:
  util::Result<Content> Retrieve(const Context& ctx, const std::optional<suricata::URL>& url,
                                 const ResourceHeaders& headers) override;

  const logger::Logger& log() const { return log_; }
  const ArchiveLimits& limits() const { return limits_; }

 private:
  friend SourceManagerOption LoggerSM(std::optional<logger::Logger>);
  friend SourceManagerOption Client(std::shared_ptr<HttpClient>);
  friend SourceManagerOption Transport(TransportOptions);
  friend SourceManagerOption Limits(ArchiveLimits);
  friend util::Result<std::shared_ptr<SourceManager>> NewSourceManager(std::vector<SourceManagerOption>);

  util::Result<Content> LocalFile(const std::string& path);
  util::Result<Content> Download(const Context& ctx, const std::string& url, const ResourceHeaders& headers);
  util::Result<Content> CrowdStrike(const Context& ctx, const std::string& base, const ResourceHeaders& headers);

  std::shared_ptr<HttpClient> client_;
  logger::Logger log_;
  TransportOptions transport_;
  ArchiveLimits limits_;
};

// The logger becomes a child named "source-manager" of the given one (of
// New()'s logger when none).
SourceManagerOption LoggerSM(std::optional<logger::Logger> log);
// The client of plain downloads; none means a new libcurl client.
SourceManagerOption Client(std::shared_ptr<HttpClient> client);
// Bounds of the default and the CrowdStrike clients.
SourceManagerOption Transport(TransportOptions options);
SourceManagerOption Limits(ArchiveLimits limits);
// A caching client over a disk cache in `dir` ($TMPDIR/cache when empty);
// "creating disk cache: %w" when the cache cannot be made.
util::Result<SourceManagerOption> DiskCacheClient(std::shared_ptr<HttpClient> client, std::filesystem::path dir,
                                                  bool compress, std::optional<logger::Logger> log);

util::Result<std::shared_ptr<SourceManager>> NewSourceManager(std::vector<SourceManagerOption> options = {});

// The CrowdStrike zip (in `zip`) as a gzip-compressed tar of its ".rules"
// members, spooled to `spool_dir`.
util::Result<BodyPtr> ZipToTarGz(const Body& zip, const ArchiveLimits& limits, const std::filesystem::path& spool_dir);

}  // namespace tavrin::updater
