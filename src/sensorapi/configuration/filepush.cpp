/*
 * Keeps the files on a sensor and the server's record of them in step, in both directions. After a
 * poll, ProcessFiles hands each entry to processFile, which matches it to a stored file by hash or
 * fetches and stores its content, then updates the row and the live value. For an apply, PushFiles
 * first runs prepareToPushFile on each change, deleting at once or recording an upload with the
 * handler, and then pushes what was recorded. The connection properties carry the poll results,
 * the live values and the pending uploads between these steps.
 */
#include "sensorapi/configuration/filepush.h"

#include <algorithm>
#include <filesystem>

#include "domain/config.h"
#include "domain/filestores.h"
#include "lib/filemgr/filemgr.h"
#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/trace/trace.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "pkg/zeek/collections.h"

namespace tavrin::sensorapi::configuration {

namespace {

// Trace lines of the file handlers, written whatever the log level.
template <class... A>
void Trace(logctl::FormatAt f, const A&... a) {
  if (trace::VirtualProps.On()) logctl::Infof(f, a...);
}

// Cuts the fraction off, so 12:00:00.9 becomes 12:00:00. It reads the system clock and not the
// clock in the connection properties.
util::TimePoint NowToSecond() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

bool SameAttributes(const vxjson::JSONObject& reported, const vxjson::AttributeMap& row) {
  // The row keeps no distinction between an empty and an absent map.
  const bool reportedNone = reported.IsAbsent() || reported.empty();
  const bool rowNone = row.IsAbsent();
  // If either side has no attributes, they match only when the other has none too: a reported
  // empty map equals an absent row, while {"a":1} does not. Maps are compared in full only when
  // neither side is none.
  if (reportedNone || rowNone) return reportedNone == rowNone;
  return reported.Equals(row);
}

// The sensor's own name of a discovered file, without any directory part.
std::string DiscoveredName(const std::string& reported, const std::string& identity) {
  std::string_view name = reported;
  // Both kinds of slash count, whatever the platform: "C:\rules\a.rules" and "rules/a.rules" both
  // give "a.rules".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // A name such as "rules/" is empty after the cut, and the dots name directories, so the sensor's
  // identity serves as the file name in these cases.
  if (name.empty() || name == "." || name == "..") return identity;
  return std::string(name);
}

}  // namespace

// Builds the map aside and moves it in only on success, so a failed read leaves the previous
// PendingFileProps in place. Without a schema the result is an empty map.
util::Status populatePendingFileProps(ConnectionProperties& c, domain::SensorFilesRepo& db) {
  BoolMap pending;
  if (c.metadata) {
    // A file is pending only under a key the sensor's stored desired values
    // hold, so the keys alone tell when none is, which is nearly every pass:
    // then the whole desired configuration (the reported values, the
    // schema and the exporters' fields with it) is not read for nothing.
    // The keys come in key order: one walk of them and the schema.
    metadata::ConfigMetadata::OrderedFinder find(*c.metadata);
    auto pendingUnder = [&](const std::string& key) {
      const auto* meta = find.Find(key);
      // The schema is asked first, so the store is queried only for keys that hold files.
      return meta && meta->IsFile() && db.GetPendingFile(c.SensorDatabaseID, key);
    };
    bool any = false;
    if (DesiredReadHolds(c) && c.desiredRead->stored) {
      // The pass after an apply has the stored values of the pass before.
      any = std::ranges::any_of(*c.desiredRead->stored, [&](const auto& e) { return pendingUnder(e.first); });
    } else {
      auto keys = db.GetSensorDesiredKeys(c.SensorDatabaseID);
      if (!keys) return util::Fail(keys.error());
      any = std::ranges::any_of(*keys, pendingUnder);
    }
    if (!any) {
      c.PendingFileProps = std::move(pending);
      return util::Ok();
    }
    auto desired = DesiredConfigOf(c, db);
    if (!desired) return util::Fail(desired.error());
    // The quick check above tells only that some key is pending, so each file key of the full
    // configuration is looked up again to collect them all.
    for (const auto& [key, value] : *desired) {
      const auto* meta = c.metadata->Find(key);
      if (!meta || !meta->IsFile()) continue;
      if (db.GetPendingFile(c.SensorDatabaseID, key)) pending.Add(key);
    }
  }
  c.PendingFileProps = std::move(pending);
  return util::Ok();
}

// Gives the name under which a sensor's file row is stored. Family keys carry it in their suffix,
// so "suricata-tenant-rules-file-id.7" gives "7". Resource keys have it after the service, and
// other keys get the default name of their store.
util::Result<std::string> SensorFileName(std::string_view key) {
  // The last character of a family is its wildcard, which has to go before the rest can serve as a
  // prefix.
  for (std::string_view family : {kCABundleFamily, kInputFamily})
    if (auto prefix = family.substr(0, family.size() - 1); key.starts_with(prefix))
      return std::string(key.substr(prefix.size()));
  if (key.starts_with("resource-file-id.")) {
    auto parts = pkg::zeek::ResourceExtractServiceAndFilename(key);
    if (!parts) return util::Fail(parts.error());
    // Without a file name there is nothing to find the row by, so the key is refused here.
    if (std::get<1>(*parts).empty()) return util::Fail(util::Error("no file name after the service"));
    return std::get<1>(*parts);
  }
  if (auto prefix = kTenantRulesFamily.substr(0, kTenantRulesFamily.size() - 1); key.starts_with(prefix))
    return std::string(key.substr(prefix.size()));
  return domain::GetStoreInfo(key).DefaultName;
}

util::Status ProcessFiles(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                          const VirtualPropMap& props) {
  std::optional<util::Error> first;
  for (const auto& [key, poll] : c.Files) {
    // A failing file does not stop the others. Each failure is added to sensorAPIErrors under its
    // key, and the first one is also returned.
    auto st = processFile(ctx, c, db, key, poll.get(), props);
    if (st) continue;
    c.sensorAPIErrors.push_back(util::Errorf("failed to process file %s on sensor, err: %w", key, st.error()));
    if (!first) first = st.error();
  }
  if (first) return util::Fail(*first);
  return util::Ok();
}

// Brings the row and the live value of one file in line with what the poll reported. Failures
// before the finish step is defined return directly and leave both untouched; after that each way
// out has to go through it.
util::Status processFile(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                         const std::string& key, const FilePollData* poll, const VirtualPropMap& props) {
  const std::string& uid = c.RemoteIdentity;
  auto tenant = db.GetSensorTenantIDByUID(uid);
  if (!tenant) return util::Fail(tenant.error());
  auto handler = props.Get(key);
  if (!handler) return util::Fail(util::Errorf("ProcessFile called with unrecognized virtual property for %v %v", uid, key));
  const domain::FileStoreName store = handler->StoreName();
  auto fileName = SensorFileName(key);
  if (!fileName) return util::Fail(util::Errorf("unable to extract resource filename for %s %s: %w", uid, key, fileName.error()));
  if (!poll) return util::Fail(util::Errorf("ProcessFile called with nil pollData for %v %v", uid, key));
  if (poll->Err) return util::Fail(util::Errorf("can't process %s due to error getting file info: %w", key, *poll->Err));

  auto got = db.GetSensorFileInfo(store, *fileName, uid);
  if (!got) {
    logctl::Errorf("processFile failed to get GetSensorFileInfo for %v %v: %v", uid, store, got.error());
    return util::Fail(got.error());
  }
  std::optional<domain::SensorFileInfo> row = std::move(*got);
  // Remembered now, because the row may be reset or newly begun below and then no longer tells
  // whether the store has one.
  const bool stored = row.has_value();
  bool changed = false;

  // Runs on every way out from here: the key's live value is the file the
  // row names, and a changed row is written or dropped.
  auto finish = [&](util::Status result) -> util::Status {
    // An id of 0 means that no file is known, and the live value then becomes an empty string.
    const int64_t id = row && row->FileID ? *row->FileID : 0;
    Trace("Injecting the last known %v into config into %v", key, uid);
    c.LiveConfiguration.Set(key, vxjson::JSONValue(id ? std::to_string(id) : std::string()));
    // On a failure the live value is set but the store is not written, so the next poll starts
    // from the same stored row and tries again.
    if (!result) {
      Trace("err: %v", result.error());
      Trace("Returning error for %v, %v", uid, key);
      return result;
    }
    Trace("tavrinInfoChanged: %v", changed);
    if (!changed) return result;
    if (id != 0) {
      Trace("UpdateSensorFileInfo on %v %v", uid, key);
      if (auto st = db.UpdateSensorFileInfo(store, *row); !st) {
        logctl::Errorf("Failed to UpdateSensorFileInfo for %v %v: %v", uid, store, st.error());
        return st;
      }
    } else if (stored) {
      // A row only begun in this call (a file the server does not have)
      // is not in the store: deleting it would take the store's write lock
      // on every poll for nothing.
      Trace("DeleteSensorFileInfo on %v", uid);
      // Deletes by name and sensor and not through the row, which is already empty when the file
      // is gone from the sensor.
      if (auto st = db.DeleteSensorFileInfo(store, *fileName, uid); !st) {
        logctl::Errorf("Failed to DeleteSensorFileInfo for %v %v: %v", uid, store, st.error());
        return st;
      }
    }
    return result;
  };

  const FileMetadata* info = poll->Info.get();
  // No metadata and no error means that the sensor holds no such file. Resetting the row makes the
  // finish step delete it and clear the live value.
  if (!info) {
    Trace("%v file removed on %v", key, uid);
    if (row) {
      Trace("setting tavrinInfo = nil on %v", uid);
      row.reset();
      changed = true;
    } else {
      Trace("there is nothing to do on %v", uid);
    }
    return finish(util::Ok());
  }

  if (!row) {
    domain::SensorFileInfo fresh;
    fresh.ParentID = c.SensorDatabaseID;
    fresh.Name = *fileName;
    row = std::move(fresh);
    // Marks the new row for writing, which still happens only if a file id is found for it below.
    changed = true;
  }
  bool deployChanged = false;
  // A time from the sensor replaces the stored one when they differ. Without one, the current time
  // is filled in only if the row has none, since doing so on every poll would rewrite the row each
  // time. That made-up time does not count as a changed deployment.
  if (info->DeployedAt) {
    if (!row->DeployedAt || *row->DeployedAt != *info->DeployedAt) {
      row->DeployedAt = info->DeployedAt;
      deployChanged = true;
      changed = true;
    }
  } else if (!row->DeployedAt) {
    row->DeployedAt = NowToSecond();
    changed = true;
  }
  if (!SameAttributes(info->Attributes, row->Attributes)) {
    row->Attributes = info->Attributes.IsAbsent() ? vxjson::AttributeMap() : vxjson::AttributeMap(info->Attributes.Copy());
    changed = true;
  }

  Trace("ProcessFile - sensorHash: %v", info->ContentHash);
  auto pending = db.GetPendingFile(c.SensorDatabaseID, key);
  Trace("ProcessFile - pendingHash: %v", pending ? pending->Hash : std::string());
  // The sensor now holds the file that was waiting for it. The row takes that file's id and upload
  // method, and nothing is fetched back from the sensor.
  if (pending && pending->Hash == info->ContentHash) {
    row->FileID = pending->ID;
    row->LoadedVia = static_cast<int32_t>(globals::SingleSensorMode() ? domain::UploadMethod::ViaSensorUI
                                                                      : domain::UploadMethod::ViaTavrin);
    changed = true;
    return finish(util::Ok());
  }

  if (row->FileID && *row->FileID != 0) {
    // Without a reported hash, the deployment time is the only sign of a new file. If it has not
    // moved, the file in the row is taken to be the current one.
    if (info->ContentHash.empty() && !deployChanged) return finish(util::Ok());
    // The same content as the file in the row needs no fetch. Changes to time or attributes made
    // above are still written by the finish step.
    if (db.GetHash(*row) == info->ContentHash) return finish(util::Ok());
  }

  // Content of such a kind cannot be fetched, so a row without a file can get one only from a
  // stored file of the tenant with the same hash.
  if (handler->LacksFetchFileSupport() && !(row->FileID && *row->FileID != 0)) {
    auto found = db.HashToFileID(info->ContentHash, *tenant);
    if (!found) {
      // Having no file of that hash is an ordinary outcome and is not logged. Other lookup errors
      // are logged, but do not fail the file either.
      if (!found.error().Is(sql::ErrNoRows))
        logctl::Errorf("fetching file from hash %s failed for sensor %s: %v", info->ContentHash, uid, found.error());
    } else if (*found && **found != 0) {
      row->FileID = **found;
      row->DeployedAt = info->DeployedAt ? info->DeployedAt : std::optional<util::TimePoint>(NowToSecond());
      changed = true;
    }
    if (!(row->FileID && *row->FileID != 0))
      Trace("Skipping fetch for %v on %v - file lacks fetch support and Tavrin has no existing file", key, uid);
    return finish(util::Ok());
  }

  auto content = handler->FetchFileContent(ctx, c, *info);
  // An error and a null result both end here; the null gets a cause of its own, so the message
  // does not go out without one.
  if (!content || !*content) {
    const util::Error cause = content ? util::Error("file does not exist") : content.error();
    return finish(util::Fail(util::Errorf("ProcessFile failed to FetchFileContent for %v on %v: %w", key, uid, cause)));
  }
  // The content is on disk before the file's row is created, since CreateFile needs the
  // description that the save returns.
  auto saved = filemgr::SaveFileIfNotExist(db.Config().FileContentPath, **content);
  if (!saved)
    return finish(util::Fail(util::Errorf("ProcessFile failed to CreateFile for %v on %v: %w", key, uid, saved.error())));
  auto created = db.CreateFile(store, DiscoveredName(info->Name, uid), util::Sprintf("Discovered by tavrin on sensor %v", uid),
                               "SYSTEM", *tenant, saved->content);
  if (!created)
    return finish(util::Fail(util::Errorf("ProcessFile failed to CreateFile for %v on %v: %w", key, uid, created.error())));
  row->FileID = created->ID;
  row->LoadedVia = static_cast<int32_t>(domain::UploadMethod::ViaAPI);
  if (info->DeployedAt) row->DeployedAt = info->DeployedAt;
  changed = true;
  return finish(util::Ok());
}

// Decides by the id: 0 deletes the file on the sensor right here, anything else only records the
// upload with the handler. pushNeeded is true just in the second case. A finished deletion returns
// false with no error, and a failure returns false with one.
PrepareResult prepareToPushFile(const RemoteUserContext* ctx, ConnectionProperties& c, VirtualProp& handler,
                                const std::string& key, domain::SensorFilesRepo& db, domain::FileMgrID id) {
  if (id != 0) {
    Trace("Updating ruleset file on sensor: %v", c.RemoteIdentity);
    auto file = db.GetFileInfo(id);
    if (!file) {
      logctl::Errorf("pushFile failed to GetFileInfo: %v", file.error());
      // No request was made, so this error comes without a sensor reply.
      return {false, {std::nullopt, file.error()}};
    }
    FileMetadata meta;
    meta.DeployedAt = file->UpdatedAt;
    meta.FileSize = file->SizeBytes;
    meta.Name = file->Name;
    meta.ContentHash = file->Hash;
    // The handler gets the store and the id along with the metadata and may keep them for the
    // push, so the store has to live until the push is done.
    handler.PrepareToPushFile(c, key, meta, &db, id);
    return {true, {}};
  }
  Trace("Deleting ruleset file on sensor: %v", c.RemoteIdentity);
  auto r = handler.DeleteFile(ctx, c, key);
  if (!r.ok()) {
    logctl::Errorf("Attempted to delete %q on sensor %q but received %v error: %v", key, c.RemoteIdentity,
                   String(r.reply ? &*r.reply : nullptr), *r.error);
    return {false, std::move(r)};
  }
  return {false, {}};
}

// Works in two passes, so that the handlers know all files of the cycle before the first upload,
// which the combined Suricata archive depends on. Deletions take place in the first pass and so
// come before any upload. A failed change neither stops nor undoes the others.
util::Status PushFiles(const RemoteUserContext* ctx, ConnectionProperties& c, domain::SensorFilesRepo& db,
                       const JSONObject& changes, ApplyStatusProps& status, const VirtualPropMap& props) {
  const std::string& uid = c.RemoteIdentity;
  std::optional<util::Error> first;
  std::vector<std::string> failed;
  std::vector<std::pair<std::string, VirtualPropPtr>> pushes;
  for (const auto& [key, value] : changes) {
    auto handler = props.Get(key);
    if (!handler) {
      auto e = util::Errorf("property name is not a virtual property: %v", key);
      logctl::Errorf("PushFiles for sensor %v %v: %v", uid, key, e);
      if (!first) first = e;
      continue;
    }
    int64_t id = 0;
    // A value of "42" asks for the stored file 42. An empty string leaves the id at 0, which
    // prepareToPushFile takes as a deletion.
    if (const std::string* text = value.string_if(); text && !text->empty()) {
      // An id that cannot be read skips the key. Going on with 0 would delete the file on the
      // sensor.
      auto n = vxjson::NumberAsInt64(value);
      if (!n) {
        logctl::Errorf("PushFiles failed to NumberAsInt64 for %v %v: %v", uid, key, n.error());
        if (!first) first = n.error();
        continue;
      }
      id = *n;
    }
    logctl::Debugf("Preparing to push %v file %v to %v", key, id, uid);
    auto prepared = prepareToPushFile(ctx, c, *handler, key, db, id);
    if (prepared.call.error) {
      logctl::Errorf("failed preparing to push %s to %v: %v", handler->StoreName(), uid, *prepared.call.error);
      const std::string heading = id != 0
                                      ? util::Sprintf("Error preparing to upload %v file to sensor", handler->StoreName())
                                      : util::Sprintf("Error deleting %v file on sensor", handler->StoreName());
      // Only the first failure of the call sets the status and the returned error; later ones just
      // add their key to the failed fields.
      if (!first) {
        first = util::Error(heading);
        status.setFailedWithResponse(prepared.call.reply ? &*prepared.call.reply : nullptr, heading, heading);
      }
      failed.push_back(key);
      continue;
    }
    if (prepared.pushNeeded) pushes.emplace_back(key, handler);
  }

  // The outcome of a combined upload holds for one cycle. Left in place, it would answer for the
  // configuration files of this cycle without a new upload.
  c.SuricataTarBallErr.reset();
  for (const auto& [key, handler] : pushes) {
    logctl::Debugf("Pushing %v file to %v", key, uid);
    auto r = handler->PushFile(ctx, c, key);
    if (r.ok()) continue;
    logctl::Errorf("PushFiles failed to pushFile for %v %v: %v response: %s", uid, key, *r.error,
                   String(r.reply ? &*r.reply : nullptr));
    if (!first) {
      status.setFailedWithResponse(r.reply ? &*r.reply : nullptr,
                                   util::Sprintf("Error uploading %v file to sensor", handler->StoreName()),
                                   r.error->Message());
      // A failed push returns the handler's own error, while a failed preparation returns its
      // heading.
      first = *r.error;
    }
    failed.push_back(key);
  }
  // Lists the failed keys of both passes, so changes that went through are not marked along with
  // them.
  if (!failed.empty()) status.AddFailedFieldNames(failed);
  if (first) return util::Fail(*first);
  return util::Ok();
}

}  // namespace tavrin::sensorapi::configuration
