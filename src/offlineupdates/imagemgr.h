// The offline image manager's interface. Offline images are ISO 9660 files
// an operator uploads; they sit in "offline-updates" under the data path,
// one file per image, named by the image's name. The records saying which
// image is enabled live in the sensor database (domain::ImageMgrRepo); the
// manager only deals with the files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/updates.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::offlineupdates {

// A refused image name, or no image file of that name in the directory.
inline const util::Error ErrNoImage = util::Error::Sentinel("no image file loaded");
// A name an image (or an upload under way) already has.
inline const util::Error ErrImageExists = util::Error::Sentinel("offline image already exists");
// An upload that is no offline image: not ISO 9660, or without a readable
// offline_update_metadata.json (nothing of it is kept).
inline const util::Error ErrNotAnImage = util::Error::Sentinel("not an offline update image");
// No such file (or a directory) inside the image.
inline const util::Error ErrNotFound = util::Error::Sentinel("file not found in ISO image");

// The file every valid image carries at its root.
inline constexpr std::string_view kMetadataFile = "offline_update_metadata.json";

// A stream over one file inside an image; Size is the file's length.
class ImageFileStream : public fileapi::ReadCloser {
 public:
  virtual int64_t Size() const = 0;
};

class ImageMgr {
 public:
  virtual ~ImageMgr() = default;
  // Removes the image file; an open image of that name is dropped (streams
  // already handed out finish on their own).
  virtual util::Status Delete(const std::string& name) = 0;
  // The whole image file, for the caller to read and close; ErrNoImage
  // when the name is refused or no image file has it.
  virtual util::Result<std::unique_ptr<fileapi::ReadCloser>> Download(const std::string& name) = 0;
  // A stream over one file inside the image, read straight from the image
  // file; closing it releases its hold on the open image. ErrNoImage when
  // the image file is not there, ErrNotFound when the path is not in it.
  virtual util::Result<std::unique_ptr<ImageFileStream>> GetFileContent(const std::string& name,
                                                                       std::string_view path) = 0;
  // The names, in list order, of the records whose file cannot be looked up
  // in the directory.
  virtual std::vector<std::string> GetFilesNoLongerExists(const std::vector<domain::ImageMetadata>& images) = 0;
  // The metadata of the newest valid image in the directory, enabled;
  // ErrNoImage when there is none.
  virtual util::Result<domain::ImageMetadata> GetLegacyMetadata() = 0;
  // Stores the stream as the image `name` and returns its metadata. A name
  // already in the directory is refused before anything is written (wrapping
  // ErrImageExists); content that is no image is refused (ErrNotAnImage).
  // An image that names no creation date gets the time of its upload.
  virtual util::Result<domain::ImageMetadata> Upload(const std::string& name, fileapi::Reader& content) = 0;
};

// A name is one path element: empty, ".", ".." and names holding "/" are not.
bool ValidImageName(std::string_view name);

// The process-wide manager that start-up publishes (none in single-sensor
// mode, and none before start-up made it). Safe from any thread.
void SetProcessImageMgr(std::shared_ptr<ImageMgr> mgr);
std::shared_ptr<ImageMgr> ProcessImageMgr();

}  // namespace tavrin::offlineupdates
