// What travels between the file-valued property handlers, the poll and the
// file push cycle: what is known of one file (FileMetadata), one upload
// waiting to be sent (FilePushInfo) and what one poll found for one
// file-valued key (FilePollData).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/files.h"
#include "domain/repo.h"
#include "lib/util/error.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::configuration {

struct FileMetadata {
  // For a file on a sensor the upload time it reports; for a stored file
  // the time of its last change.
  std::optional<util::TimePoint> DeployedAt;
  int64_t FileSize = 0;
  // Becomes the file name of the upload.
  std::string Name;
  // Lower-case hex SHA-256 of the content.
  std::string ContentHash;
  // Extra facts of a kind; absent when the kind has none.
  vxjson::JSONObject Attributes;

  // Every member left out when empty.
  template <class R = FileMetadata>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("deployed-at", &R::DeployedAt, OmitEmpty), Field("filesize", &R::FileSize, OmitEmpty),
                          Field("name", &R::Name, OmitEmpty), Field("content-hash", &R::ContentHash, OmitEmpty),
                          Field("attributes", &R::Attributes, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(FileMetadata);

struct FilePushInfo {
  FileMetadata FileMeta;
  domain::SensorFilesRepo* DB = nullptr;
  domain::FileMgrID FileID = 0;
};

struct FilePollData {
  std::optional<util::Error> Err;
  // None when the sensor holds no such file.
  std::shared_ptr<FileMetadata> Info;
};

}  // namespace tavrin::sensorapi::configuration
