// The offline image manager over the "offline-updates" directory of the data
// path.
//
// An image is opened on the first request for a file inside it; its
// directory tree is read once then and kept as a map from path to extent,
// so later requests find their file without touching the image. Streams read
// the image by position (pread), so any number of them share one open image
// and no byte is copied on the way. Each stream holds a reference to the
// open image it came from and counts as one of its readers until closed;
// the idle check (one thread sleeping on the clock, every
// `file_check_duration`) drops an open image once it has had no readers
// for `file_release_duration` since its last open, or once nothing opened
// or read anything in it for `file_force_close_duration`. A dropped image's
// file closes when its last stream goes.
//
// Locks: `mu_` guards only the map of open images (and is held while an
// image is opened and indexed, so two requests never index one image
// twice); an open image's counters are atomics. `upload_mu_` guards the
// names being uploaded. Neither is held while bytes are copied or streamed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "lib/fileapi/fileapi.h"
#include "offlineupdates/imagemgr.h"
#include "lib/timeapi/clock.h"
#include "lib/vxsync/pool.h"

namespace tavrin::offlineupdates::imp {

// The file work of the manager goes through this; tests put failing ones
// here.
extern fileapi::Filer* filer;

struct Config {
  std::string DataPath;
  // Zero keeps the default.
  std::chrono::seconds FileCheckDuration{0};         // 600 s
  std::chrono::seconds FileReleaseDuration{0};       // 1800 s
  std::chrono::seconds FileForceCloseDuration{0};    // 5400 s
  std::shared_ptr<timeapi::Clock> Clock;             // the system's when null
};

struct OpenImage;

class Mgr : public ImageMgr {
 public:
  // Refuses an empty or missing data path; creates "offline-updates" in it
  // (0755) when missing, and starts the idle check.
  static util::Result<std::shared_ptr<Mgr>> New(const Config& config);
  // Stops the idle check.
  ~Mgr() override;
  Mgr(const Mgr&) = delete;
  Mgr& operator=(const Mgr&) = delete;

  util::Status Delete(const std::string& name) override;
  util::Result<std::unique_ptr<fileapi::ReadCloser>> Download(const std::string& name) override;
  util::Result<std::unique_ptr<ImageFileStream>> GetFileContent(const std::string& name,
                                                               std::string_view path) override;
  std::vector<std::string> GetFilesNoLongerExists(const std::vector<domain::ImageMetadata>& images) override;
  util::Result<domain::ImageMetadata> GetLegacyMetadata() override;
  util::Result<domain::ImageMetadata> Upload(const std::string& name, fileapi::Reader& content) override;

  const std::string& Dir() const { return dir_; }
  // Whether the image is open now, and its readers (0 when not open): what
  // the idle check decides on.
  bool IsOpen(const std::string& name) const;
  int64_t Readers(const std::string& name) const;
  // One pass of the idle check (the thread runs it every check duration).
  void CheckIdle();

 private:
  Mgr(std::string dir, const Config& config);
  util::Result<std::string> NewestValidImage();

  std::string dir_;
  std::chrono::seconds check_, release_, force_;
  std::shared_ptr<timeapi::Clock> clock_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OpenImage>> open_;

  std::mutex upload_mu_;
  std::set<std::string> uploading_;
  // Writes an upload's file while its next bytes are read (two uploads at
  // once each keep one thread).
  vxsync::BlockingPool upload_writes_{2, 4, "image-write"};

  std::jthread idle_;
};

// The metadata of the image file at `path`, named `name` (the stored file's
// name, whatever the image says), with the SHA-256 of the whole file: the
// hex digest given when the caller hashed the file as it wrote it, else
// read from the file.
util::Result<domain::ImageMetadata> LoadImageMetadata(const std::string& path, const std::string& name,
                                                      std::optional<std::string> sha256 = std::nullopt);

}  // namespace tavrin::offlineupdates::imp
