// The packet-capture routes: the download of a sensor's recorded packets as
// one pcap file, and the check of capture-store settings before an operator
// saves them. The download reaches the database and the retrieval through
// two small interfaces, so that each can be replaced on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "domain/records.h"
#include "domain/repo.h"
#include "domain/zpcap.h"
#include "lib/fileapi/fileapi.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "zpcapkit/adapter/adapter.h"

namespace tavrin::sensorapi::app {

// What the download reads of the sensor database.
class zpcapDBGetter {
 public:
  virtual ~zpcapDBGetter() = default;
  virtual util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) = 0;
  virtual util::Result<domain::ZPCAPConfig> GetZPCAPConfigFromSensorConfig(const vxjson::JSONObject& config,
                                                                           domain::FileFetcher& fetcher) = 0;
  virtual util::Result<domain::SensorCatalogItem> GetSensorByUID(const std::string& uid) = 0;
  virtual util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) = 0;
};

// The sensor database behind zpcapDBGetter; the configuration's GCS
// credentials are read from the database itself (the fetcher given is not
// used).
class zpcapFetcher final : public zpcapDBGetter, public domain::FileFetcher {
 public:
  explicit zpcapFetcher(domain::DBRepo& db) : db_(db) {}
  util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t file_id) override {
    return db_.GetFileContentReader(file_id);
  }
  util::Result<domain::ZPCAPConfig> GetZPCAPConfigFromSensorConfig(const vxjson::JSONObject& config,
                                                                   domain::FileFetcher&) override {
    return domain::GetZPCAPConfigFromSensorConfig(config, *this);
  }
  util::Result<domain::SensorCatalogItem> GetSensorByUID(const std::string& uid) override {
    return db_.GetSensorByUID(uid);
  }
  util::Result<vxjson::JSONObject> GetSensorDesiredConfig(int64_t id) override {
    return db_.GetSensorDesiredConfig(id);
  }

 private:
  domain::DBRepo& db_;
};

class directRetriever {
 public:
  virtual ~directRetriever() = default;
  virtual zpcapkit::adapter::RetrieveResult Retrieve(webctx::Context& c, const zpcapkit::adapter::Request& req) = 0;
};

// The capture kit's Retrieve, with the operator's reach for capture stores
// (the configuration file's "sensors"."zpcap": loopback allowed, extra
// trusted CAs) added to every request.
class zpcapAdapter final : public directRetriever {
 public:
  zpcapAdapter() = default;
  zpcapAdapter(bool allow_loopback, std::string ca_file)
      : allow_loopback_(allow_loopback), ca_file_(std::move(ca_file)) {}
  zpcapkit::adapter::RetrieveResult Retrieve(webctx::Context& c, const zpcapkit::adapter::Request& req) override {
    zpcapkit::adapter::Request r = req;
    r.AllowLoopback = allow_loopback_;
    r.CAFile = ca_file_;
    return zpcapkit::adapter::Retrieve(c, r);
  }

 private:
  bool allow_loopback_ = false;
  std::string ca_file_;
};

// The download once the access check passed. In single-sensor mode the
// sensor is "local", as the access check read it.
util::Status downloadZPCAP(webctx::Context& c, zpcapDBGetter& db, directRetriever& retriever, bool single_sensor);

// A time as the index's 14-digit key, in UTC: YYYYMMDDhhmmss.
std::string zpcapTimeKey(util::TimePoint t);

// The storage check's audit record without its credentials ("key",
// "secret", "session", "accountKey", "credentialsJson").
webctx::Middleware RedactStorageAudit();

}  // namespace tavrin::sensorapi::app
