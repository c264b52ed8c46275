// The descriptive half of one poll: what the fetch read of a sensor's
// parameter schema, exporter types (with icons), package metadata and log
// types is stored for it, each only while the record's matching "needed"
// flag is set; the flag is cleared once stored and set again when storing
// fails, so the next poll tries again. The digest also decides whether the
// poll may apply changes.
//
// Digest runs on the sensor's cycle thread with the record's lock held;
// the icon requests are plain driver calls there. No failure is returned:
// each is logged and leaves its flag set.
#pragma once

#include "domain/repo.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/fetchdata.h"

namespace tavrin::sensorapi::configuration {

// What one digest decided.
struct sensorWork {
  bool okToApplyChanges = false;
  // Set by the software-update check.
  bool triggerSoftwareUpdate = false;
  bool updateViaTavrin = false;
};

// The software-update check that ends every digest (the update manager's).
class softwareUpdateCheck {
 public:
  virtual ~softwareUpdateCheck() = default;
  virtual util::Status checkSoftwareUpdates(ConnectionProperties& c, const fetchData& fd, sensorWork& work) = 0;
};

// The one operation the manager holds its digester by.
class digester {
 public:
  virtual ~digester() = default;
  virtual sensorWork Digest(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) = 0;
};

class realDigester final : public digester {
 public:
  // `updates` may be none (no check is made).
  realDigester(domain::SensorMetadataRepo& db, softwareUpdateCheck* updates) : db_(db), updates_(updates) {}

  sensorWork Digest(const RemoteUserContext* ctx, ConnectionProperties& c, const fetchData& fd) override;

  // The metadata files of one digest, gathered by the prepare steps and
  // stored in one write. `stored`, when known, are the hashes of what the
  // store holds: a file with the same hash is not stored again (the store
  // would check it under its write lock).
  struct metadataWrites {
    struct Schema {
      std::optional<domain::FileMgrContent> raw, augmented;  // to store
      bool augmentedSaved = false;                           // stored or to store
    };
    struct Packages {
      metadata::PackagesMeta list;
      domain::FileMgrContent content;
    };
    struct Exporters {
      metadata::ExporterMetadata types;
      std::optional<domain::FileMgrContent> content;  // to store
      bool saved = false;                             // stored or to store
      bool none = false;                              // the sensor has none (404)
    };
    std::optional<Schema> config;
    std::optional<Packages> packages;
    std::optional<Exporters> exporter;
    domain::SensorMetadataFiles files;  // points into the members above
    bool failed = false;                // the write failed: nothing was stored
  };
  void prepareConfigMetadata(ConnectionProperties& c, const fetchData& fd, const domain::SensorMetadataHashes* stored,
                             metadataWrites& w);
  void preparePackagesMeta(ConnectionProperties& c, const fetchData& fd, const domain::SensorMetadataHashes* stored,
                           metadataWrites& w);
  void prepareExporterMeta(ConnectionProperties& c, const fetchData& fd, const domain::SensorMetadataHashes* stored,
                           metadataWrites& w);
  void storeMetadataFiles(ConnectionProperties& c, metadataWrites& w);
  // After the write: the connection's exporter types, their secrets and
  // icons; then the schema's exceptions, passwords and the recompute.
  void finishExporterMeta(const RemoteUserContext* ctx, ConnectionProperties& c, const metadataWrites& w);
  void finishConfigMetadata(ConnectionProperties& c, const fetchData& fd, const metadataWrites& w);
  void processExporterIcons(const RemoteUserContext* ctx, ConnectionProperties& c,
                            const metadata::ExporterMetadata& types);
  void processLogs(const fetchData& fd);
  // Whether the stored configuration values fit the current schema.
  bool reconcileMetadata(ConnectionProperties& c);

 private:
  domain::SensorMetadataRepo& db_;
  softwareUpdateCheck* updates_;
};

// The description stored with an exporter icon.
struct IconMetadata {
  std::string ContentType;
  std::string Version;
  template <class R = IconMetadata>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("content-type", &R::ContentType), Field("version", &R::Version));
  }
};

// Icons larger than this are not stored.
inline constexpr size_t kMaxExporterIcon = 1 << 20;

}  // namespace tavrin::sensorapi::configuration
