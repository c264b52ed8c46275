// The Zeek bundle store: every bundle's file in one directory and, in
// memory, every bundle's record with the package list read from its file.
// Operators' uploads and the bundles imported from sensors ("imported:"
// followed by the sensor's uid, the sensor's self-assigned bundle) both go
// through it, so that rows and files stay in step.
//
// Files: "<safe base>_<uuid>.bundle", written first under a temporary name
// beginning ".bundle-uploading." in the same directory and renamed when
// everything else succeeded. A copy of a bundle names its source's file: a
// file still named by another record is never replaced or removed (new
// content for it goes to a file of its own).
//
// Thread-safe: reads share the store's lock, changes hold it exclusively for
// the database step, the rename and the map change only; uploads are copied
// and parsed before the lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "domain/repo.h"
#include "lib/fileapi/fileapi.h"
#include "lib/util/error.h"

namespace tavrin::sensorapi::brobundle {

inline const util::Error ErrImportedBundleUpdate =
    util::Error::Sentinel("Bundles imported from a sensor can only be managed by the system");
inline const util::Error ErrBundleNotExist = util::Error::Sentinel("An invalid bundle has been specified");
inline const util::Error ErrDuplicateName = util::Error::Sentinel("The specified bundle name is already in use");
inline const util::Error ErrBundleFileTooLarge = util::Error::Sentinel("Bundle file too large");

inline constexpr int64_t kMaxBundleSize = 104857600;  // 100 MiB
inline constexpr std::string_view kImportedPrefix = "imported:";
inline constexpr std::string_view kTempPrefix = ".bundle-uploading.";

// The stored file name of an upload: the safe base of the uploaded name, "_",
// the uuid and ".bundle".
std::string BundleFileName(std::string_view uploaded_name, std::string_view uuid);

class Manager {
 public:
  // Creates the directory, reads every bundle row and its file (a file that
  // does not parse leaves its record out until the next start), removes
  // temporary files of interrupted uploads and reports foreign entries.
  // `filer` (unset: the operating system) is where every file operation goes.
  static util::Result<std::unique_ptr<Manager>> New(domain::ConfigManagerRepo* db, std::string directory,
                                                    fileapi::Filer* filer = nullptr);

  std::optional<domain::Bundle> Get(int64_t id) const;
  std::optional<domain::Bundle> GetSelfAssigned(std::string_view uid) const;
  // The empty text for an id the store does not hold.
  std::string CreatedBy(int64_t id) const;
  // Without a tenant all; with one, its records and the "shared" ones.
  std::vector<domain::Bundle> List(const std::optional<std::string>& tenant) const;
  // The bundle's file open for reading (the caller closes it), or none.
  std::unique_ptr<fileapi::FsFile> OpenFileStream(int64_t id) const;

  // An operator's new bundle; the new id.
  util::Result<int64_t> Save(const std::string& name, const std::string& description,
                             const std::optional<std::string>& tenant, std::string_view uploaded_name,
                             fileapi::Reader& content, const std::string& user);
  // An operator's change of the record and, with content, of the file.
  util::Status Update(int64_t id, const std::optional<std::string>& name,
                      const std::optional<std::string>& description, const std::optional<std::string>& tenant,
                      const std::string& user, fileapi::Reader* content);
  // The bundle just downloaded from a sensor as its self-assigned bundle:
  // its earlier one updated, else a new one.
  util::Result<int64_t> SaveOrUpdateImported(const std::string& uid, const std::optional<std::string>& tenant,
                                             fileapi::Reader& content);
  util::Result<int64_t> Copy(int64_t id, const std::string& name, const std::string& tenant, const std::string& user);
  util::Status Delete(int64_t id);
  void SetMaxBundleSize(int64_t bytes);

  const std::string& DirectoryPath() const { return directory_; }

 private:
  Manager(domain::ConfigManagerRepo* db, std::string directory, fileapi::Filer* filer);
  util::Status Load();
  util::Result<int64_t> save(const std::string& name, const std::string& description,
                             const std::optional<std::string>& tenant, std::string_view uploaded_name,
                             fileapi::Reader& content, const std::string& user, bool imported);
  util::Status update(int64_t id, const std::optional<std::string>& name,
                      const std::optional<std::string>& description, const std::optional<std::string>& tenant,
                      const std::string& user, fileapi::Reader* content, bool imported);
  std::string Path(std::string_view file) const;
  // Whether a record other than `id` names the file (lock held).
  bool SharedFile(int64_t id, const std::string& file) const;
  // Removes a temporary file, logging a failure.
  void RemoveTemp(const std::string& path) const;

  domain::ConfigManagerRepo* db_;
  std::string directory_;
  fileapi::Filer* filer_;
  mutable std::shared_mutex lock_;
  std::map<int64_t, domain::Bundle> local_bundles_;
  std::atomic<int64_t> max_bundle_size_{kMaxBundleSize};
};

}  // namespace tavrin::sensorapi::brobundle
