// The metadata digester of one poll: it turns the descriptive part of a
// fetch record (parameter schema, exporter types with their icons, package
// metadata, log types) into stored server state, each only while the
// connection's "needed" flag asks for it, and decides whether the poll may
// apply changes (sensorWork). The manager holds it through the
// one-operation interface `digester`, so that tests can stand in for it.
//
// Digest runs on the sensor's fetch-and-apply task with the connection's
// lock held, right after a successful fetch; its icon requests are plain
// driver calls there. No failure is returned: each is logged and leaves its
// flag set (or sets it again), so the next poll tries again.
#pragma once

#include <memory>

#include "domain/repo.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/fetchdata.h"
#include "sensorapi/configuration/fetcher.h"

namespace tavrin::sensorapi::configuration {

// What one digest decided.
struct sensorWork {
  bool okToApplyChanges = false;
  bool triggerSoftwareUpdate = false;
  bool updateViaTavrin = false;
};

class digester {
 public:
  virtual ~digester() = default;
  virtual sensorWork Digest(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd) = 0;
};

// The software-update decision of a digest (the upgrade manager's).
class softwareUpdateChecker {
 public:
  virtual ~softwareUpdateChecker() = default;
  // Fills the update fields of the work; an error begins "checkSoftwareUpdates".
  virtual util::Status checkSoftwareUpdates(ConnectionProperties& c, const fetchData& fd, sensorWork& w) = 0;
};

class realDigester final : public digester {
 public:
  // Without an update checker the update fields stay clear.
  realDigester(domain::SensorMetadataRepo& db, softwareUpdateChecker* updates = nullptr)
      : db_(db), updates_(updates) {}
  sensorWork Digest(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd) override;

  void processConfigMetadata(ConnectionProperties& c, const fetchData& fd);
  void processPackagesMeta(ConnectionProperties& c, const fetchData& fd);
  void processExporterMeta(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd);
  void processExporterIcons(const RemoteUserContext* ctx, ConnectionProperties& c,
                            const metadata::ExporterMetadata& types);
  void processLogs(const fetchData& fd);
  // Whether the stored values fit the current schema.
  bool reconcileMetadata(ConnectionProperties& c);

 private:
  domain::SensorMetadataRepo& db_;
  softwareUpdateChecker* updates_;
};

// Exporter icons are kept only as images of at most this size.
inline constexpr size_t kMaxExporterIconBytes = 1 << 20;

// The description of a stored exporter icon.
struct IconMetadata {
  std::string ContentType;
  std::string Version;
  template <class R = IconMetadata>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("content-type", &R::ContentType), Field("version", &R::Version));
  }
};

}  // namespace tavrin::sensorapi::configuration
