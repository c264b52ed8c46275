// The file push cycle of one sensor: which file-valued keys still wait for
// their file (populatePendingFileProps), the reconciliation of the server's
// record of the sensor's files with what the poll found (ProcessFiles), and
// the deletes and uploads of the file part of a delta (PushFiles).
//
// All of it runs on the sensor's fetch-and-apply task: the first two with
// the record's lock held, PushFiles in the apply with the lock released.
// Sensor requests of one call are made one after the other.
#pragma once

#include <string>

#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/virtualprops.h"

namespace tavrin::sensorapi::configuration {

// PendingFileProps becomes the file-valued keys of the desired
// configuration whose stored file differs from the last known one; a read
// failure keeps the previous set.
util::Status populatePendingFileProps(ConnectionProperties& c, domain::SensorFilesRepo& db);

// The name a key's file has on the sensor (and in its sensor-file row).
util::Result<std::string> SensorFileName(std::string_view key);

// Reconciles every key of Files; every failure is also kept in
// sensorAPIErrors; the first is returned.
util::Status ProcessFiles(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                          const VirtualPropMap& props = VirtualProps());
util::Status processFile(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                         const std::string& key, const FilePollData* poll,
                         const VirtualPropMap& props = VirtualProps());

// Deletes (empty value) or uploads (a stored-file id as decimal text) each
// key's file; the first failure is returned and shown in the status.
util::Status PushFiles(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                       const JSONObject& changes, ApplyStatusProps& status,
                       const VirtualPropMap& props = VirtualProps());

struct PrepareResult {
  bool pushNeeded = false;
  FileCallResult call;
};
PrepareResult prepareToPushFile(const RemoteUserContext* ctx, ConnectionProperties& c, VirtualProp& handler,
                                const std::string& key, domain::SensorFilesRepo& db, domain::FileMgrID id);

}  // namespace tavrin::sensorapi::configuration
