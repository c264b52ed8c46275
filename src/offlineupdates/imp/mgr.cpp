#include "offlineupdates/imp/mgr.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include "lib/archive/iso.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "lib/vxsync/overlapcopy.h"

namespace tavrin::offlineupdates::imp {

fileapi::Filer* filer = fileapi::Default();

namespace {

// Temporary upload files start with this; the newest-image search skips them
// (one left behind by a crash is not an image).
constexpr std::string_view kUploadPrefix = ".upload-";
// What an upload reads and writes at a time.
constexpr size_t kUploadBuffer = 256 << 10;
// A metadata file larger than this is not read into memory.
constexpr int64_t kMaxMetadataSize = 1 << 20;
// ISO 9660 allows 8 directory levels; Rock Ridge trees may go deeper, but
// not without bound.
constexpr int kMaxDepth = 32;

int64_t Ticks(util::TimePoint t) { return t.time_since_epoch().count(); }

// The key a path inside an image is indexed and looked up by.
std::string IndexKey(std::string_view path) {
  std::string p = util::ToUpper(util::CleanPath(path));
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  return p;
}

util::Status IndexDir(const archive::IsoImage& iso, const archive::IsoRecord& dir, const std::string& prefix,
                      int depth, std::map<std::string, archive::IsoRecord, std::less<>>& out) {
  if (depth > kMaxDepth) return util::Fail(util::Sprintf("directory tree deeper than %d levels", kMaxDepth));
  auto children = iso.ReadDir(dir);
  if (!children) return util::Fail(children.error());
  for (auto& c : *children) {
    std::string key = prefix + "/" + util::ToUpper(c.Name);
    if (c.IsDir()) {
      if (auto st = IndexDir(iso, c, key, depth + 1, out); !st) return st;
    } else {
      out.emplace(std::move(key), c);
    }
  }
  return util::Ok();
}

}  // namespace

struct OpenImage {
  std::unique_ptr<archive::IsoImage> Iso;
  // Path ("/DIR/NAME.EXT", upper case) to the file's record; files only.
  std::map<std::string, archive::IsoRecord, std::less<>> Files;
  bool Indexed = false;
  std::atomic<int64_t> Readers{0};
  std::atomic<int64_t> LastOpen{0};  // clock ticks; 0: never
  std::atomic<int64_t> LastRead{0};
};

namespace {

// One file inside an open image, read by position; holds the image open.
class ImageStream : public ImageFileStream {
 public:
  ImageStream(std::shared_ptr<OpenImage> image, std::unique_ptr<archive::IsoFileReader> reader,
              std::shared_ptr<timeapi::Clock> clock)
      : image_(std::move(image)), reader_(std::move(reader)), clock_(std::move(clock)) {}
  ~ImageStream() override { (void)Close(); }

  util::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return util::Fail("read of a closed offline image stream");
    image_->LastRead.store(Ticks(clock_->Now()));
    return reader_->Read(buf);
  }
  int64_t Size() const override { return reader_->Size(); }
  // The first close releases the reader; later ones do nothing.
  util::Status Close() override {
    if (!closed_.exchange(true)) image_->Readers.fetch_sub(1);
    return util::Ok();
  }

 private:
  std::shared_ptr<OpenImage> image_;
  std::unique_ptr<archive::IsoFileReader> reader_;
  std::shared_ptr<timeapi::Clock> clock_;
  std::atomic<bool> closed_{false};
};

}  // namespace

util::Result<domain::ImageMetadata> LoadImageMetadata(const std::string& path, const std::string& name,
                                                      std::optional<std::string> sha256) {
  if (!filer->Stat(path)) return util::Fail(util::Sprintf("%s does NOT exist", path));
  auto iso = archive::IsoImage::Open(path);
  if (!iso) return util::Fail(util::Errorf("error parsing ISO file %s: %w", path, iso.error()));
  auto rec = archive::OpenImageFile(iso->get(), kMetadataFile);
  if (!rec) return util::Fail(util::Errorf("metadata.json file missing in %s: %w", path, rec.error()));
  if (rec->DataLength > kMaxMetadataSize)
    return util::Fail(util::Sprintf("malformed metadata opening %s: %d bytes is too large", path, rec->DataLength));
  auto reader = archive::GetFileReader(&*rec);
  if (!reader) return util::Fail(util::Errorf("malformed metadata opening %s: %w", path, reader.error()));
  auto text = fileapi::ReadAll(**reader);
  if (!text) return util::Fail(util::Errorf("malformed metadata opening %s: %w", path, text.error()));
  domain::ImageMetadata meta;
  auto json = vxjson::ParseWhole(*text);
  if (!json) return util::Fail(util::Errorf("malformed metadata opening %s: %w", path, json.error()));
  if (auto st = vxjson::FromJSON(*json, meta); !st)
    return util::Fail(util::Errorf("malformed metadata opening %s: %w", path, st.error()));
  // The record names the stored file: a "name" inside the image must not
  // point the record at another image's file.
  meta.Name = name;
  if (sha256) {
    meta.SHA256 = std::move(*sha256);
    return meta;
  }
  auto f = filer->Open(path);
  if (!f) return util::Fail(util::Errorf("failed to compute sha256 for %s: %w", path, f.error()));
  auto sum = fileapi::HexSHA256(f->get());
  auto closed = (*f)->Close();
  if (!sum) return util::Fail(util::Errorf("failed to compute sha256 for %s: %w", path, sum.error()));
  if (!closed) return util::Fail(util::Errorf("error closing %s: %w", path, closed.error()));
  meta.SHA256 = *sum;
  return meta;
}

Mgr::Mgr(std::string dir, const Config& config)
    : dir_(std::move(dir)),
      check_(config.FileCheckDuration.count() > 0 ? config.FileCheckDuration : std::chrono::seconds(600)),
      release_(config.FileReleaseDuration.count() > 0 ? config.FileReleaseDuration : std::chrono::seconds(1800)),
      force_(config.FileForceCloseDuration.count() > 0 ? config.FileForceCloseDuration : std::chrono::seconds(5400)),
      clock_(config.Clock ? config.Clock : timeapi::SystemClock()) {}

util::Result<std::shared_ptr<Mgr>> Mgr::New(const Config& config) {
  if (config.DataPath.empty()) return util::Fail("data directory not specified");
  if (auto st = filer->Stat(config.DataPath); !st || !st->IsDir())
    return util::Fail(util::Sprintf("data directory does not exist: %s", config.DataPath));
  std::string dir = config.DataPath + "/offline-updates";
  if (!filer->Stat(dir)) {
    if (auto st = filer->Mkdir(dir, 0755); !st) return util::Fail(util::Errorf("failed to create %s: %w", dir, st.error()));
  }
  std::shared_ptr<Mgr> m(new Mgr(dir, config));
  Mgr* self = m.get();
  m->idle_ = std::jthread([self](std::stop_token stop) {
    while (self->clock_->SleepUntil(self->clock_->Now() + self->check_, stop)) self->CheckIdle();
  });
  return m;
}

Mgr::~Mgr() {
  idle_.request_stop();
  if (idle_.joinable()) idle_.join();
}

void Mgr::CheckIdle() {
  const int64_t now = Ticks(clock_->Now());
  const int64_t release = std::chrono::duration_cast<util::TimePoint::duration>(release_).count();
  const int64_t force = std::chrono::duration_cast<util::TimePoint::duration>(force_).count();
  std::lock_guard g(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    const OpenImage& img = *it->second;
    const int64_t last_open = img.LastOpen.load();
    const int64_t last_use = std::max(last_open, img.LastRead.load());
    // An image still being read stays open until it has been idle for the
    // force time: closing it would cut downloads in the middle.
    const bool release_due = img.Readers.load() <= 0 && now - last_open > release;
    if (release_due || now - last_use > force) {
      logctl::Debugf("closing idle offline image %s", it->first);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Mgr::IsOpen(const std::string& name) const {
  std::lock_guard g(mu_);
  return open_.contains(name);
}

int64_t Mgr::Readers(const std::string& name) const {
  std::lock_guard g(mu_);
  auto it = open_.find(name);
  return it == open_.end() ? 0 : it->second->Readers.load();
}

util::Status Mgr::Delete(const std::string& name) {
  if (!ValidImageName(name)) return util::Fail(ErrNoImage);
  {
    // A later upload under the name must not be served from the old file.
    std::lock_guard g(mu_);
    open_.erase(name);
  }
  return filer->Remove(dir_ + "/" + name);
}

util::Result<std::unique_ptr<fileapi::ReadCloser>> Mgr::Download(const std::string& name) {
  if (!ValidImageName(name)) return util::Fail(ErrNoImage);
  auto f = filer->Open(dir_ + "/" + name);
  if (!f) {
    // A name no image has is the caller's mistake, not a failure.
    if (const auto* pe = f.error().As<fileapi::PathError>(); pe && (pe->Errno == ENOENT || pe->Errno == ENAMETOOLONG))
      return util::Fail(util::Errorf("offline image %s: %w", name, ErrNoImage));
    return util::Fail(f.error());
  }
  return std::unique_ptr<fileapi::ReadCloser>(std::move(*f));
}

util::Result<std::unique_ptr<ImageFileStream>> Mgr::GetFileContent(const std::string& name, std::string_view path) {
  logctl::Debugf("GetFileContent %v %v", name, path);
  if (!ValidImageName(name)) return util::Fail(ErrNoImage);
  const std::string full = dir_ + "/" + name;
  std::shared_ptr<OpenImage> img;
  {
    std::lock_guard g(mu_);
    auto it = open_.find(name);
    if (it == open_.end()) {
      logctl::Debugf("GetFileContent isoFile not exist");
      if (!filer->Stat(full)) return util::Fail(ErrNoImage);
      auto iso = archive::IsoImage::Open(full);
      if (!iso) return util::Fail(util::Errorf("error parsing ISO file %s: %w", full, iso.error()));
      auto fresh = std::make_shared<OpenImage>();
      fresh->Iso = std::move(*iso);
      auto root = fresh->Iso->RootDir();
      util::Status indexed = root ? IndexDir(*fresh->Iso, *root, "", 0, fresh->Files) : util::Fail(root.error());
      if (!indexed) return util::Fail(util::Errorf("error parsing ISO file %s: %w", full, indexed.error()));
      it = open_.emplace(name, std::move(fresh)).first;
    }
    img = it->second;
  }
  auto rec = img->Files.find(IndexKey(path));
  if (rec == img->Files.end()) return util::Fail(ErrNotFound);
  auto reader = archive::GetFileReader(&rec->second);
  if (!reader) return util::Fail(reader.error());
  img->Readers.fetch_add(1);
  img->LastOpen.store(Ticks(clock_->Now()));
  return std::unique_ptr<ImageFileStream>(new ImageStream(img, std::move(*reader), clock_));
}

std::vector<std::string> Mgr::GetFilesNoLongerExists(const std::vector<domain::ImageMetadata>& images) {
  std::vector<std::string> gone;
  for (const auto& im : images) {
    if (!ValidImageName(im.Name)) {
      logctl::Errorf("offline images err: %s", util::Sprintf("%q: %s", im.Name, ErrNoImage.Message()));
      gone.push_back(im.Name);
      continue;
    }
    if (auto st = filer->Stat(dir_ + "/" + im.Name); !st) {
      logctl::Errorf("offline images err: %s", st.error().Message());
      gone.push_back(im.Name);
    }
  }
  return gone;
}

util::Result<std::string> Mgr::NewestValidImage() {
  auto entries = filer->ReadDir(dir_);
  if (!entries) return util::Fail(util::Errorf("failed to read %s: %w", dir_, entries.error()));
  std::string best;
  std::chrono::system_clock::time_point best_time{};
  for (const auto& e : *entries) {
    if (e.IsDir() || e.Name.starts_with(kUploadPrefix)) continue;
    const std::string full = dir_ + "/" + e.Name;
    if (auto meta = LoadImageMetadata(full, e.Name); !meta) {
      logctl::Warnf("non offline update image file ignored - %s", e.Name);
      continue;
    }
    auto st = filer->Stat(full);
    if (!st) {
      logctl::Errorf("failed to get information for %s: %v", e.Name, st.error());
      continue;
    }
    if (best.empty() || st->ModTime() > best_time) {
      if (!best.empty()) logctl::Warnf("older offline update image file ignored - %s", best);
      best = e.Name;
      best_time = st->ModTime();
    }
  }
  return best;
}

namespace {

// An image whose metadata names no creation date takes the time it reached
// the server: stored as the zero time, it would be served as year 1.
void DateUndated(domain::ImageMetadata& meta, util::TimePoint arrived) {
  if (meta.CreationDate && *meta.CreationDate != util::TimePoint{}) return;
  meta.CreationDate = arrived;
  logctl::Infof("offline image %s names no creation_date in %s: its upload time %s is taken", meta.Name, kMetadataFile,
                util::FormatRFC3339(arrived));
}

}  // namespace

util::Result<domain::ImageMetadata> Mgr::GetLegacyMetadata() {
  auto best = NewestValidImage();
  if (!best) return util::Fail(best.error());
  if (best->empty()) return util::Fail(ErrNoImage);
  const std::string full = dir_ + "/" + *best;
  auto meta = LoadImageMetadata(full, *best);
  if (!meta) return meta;
  // An image put in the directory by hand arrived when its file was written.
  if (auto st = filer->Stat(full)) DateUndated(*meta, st->ModTime());
  meta->Enabled = true;
  return meta;
}

util::Result<domain::ImageMetadata> Mgr::Upload(const std::string& name, fileapi::Reader& content) {
  if (!ValidImageName(name)) return util::Fail(ErrNoImage);
  const std::string full = dir_ + "/" + name;
  // The name is refused before anything is written: replacing the file
  // would leave the old record (maybe the enabled one) over new content.
  {
    std::lock_guard g(upload_mu_);
    if (filer->Lstat(full) || uploading_.contains(name))
      return util::Fail(util::Error::WithCauses(util::Sprintf("offline image %q already exists", name), {ErrImageExists}));
    uploading_.insert(name);
  }
  auto done = [&] {
    std::lock_guard g(upload_mu_);
    uploading_.erase(name);
  };
  auto tmp = filer->CreateTemp(dir_, std::string(kUploadPrefix) + "*");
  if (!tmp) {
    done();
    return util::Fail(tmp.error());
  }
  const std::string tmp_path = (*tmp)->Name();
  // Hashed on its way to the file, so that a large image is not read a
  // second time; written (and hashed) on the manager's writer while the
  // next bytes arrive, in large pieces, as each read of an upload waits for
  // the connection's thread.
  fileapi::HashWriter hashed(**tmp, fileapi::HashKind::SHA256);
  auto copied = vxsync::CopyOverlapped(hashed, content, upload_writes_, kUploadBuffer);
  auto closed = (*tmp)->Close();
  if (!copied || !closed) {
    if (!copied && !closed) logctl::Warnf("also failed to close %s: %s", tmp_path, closed.error().Message());
    (void)filer->Remove(tmp_path);
    done();
    return util::Fail(!copied ? copied.error() : closed.error());
  }
  // Read before the rename, so that what is not an image never takes the
  // name in the directory.
  auto meta = LoadImageMetadata(tmp_path, name, util::HexEncode(hashed.Sum()));
  if (!meta) {
    (void)filer->Remove(tmp_path);
    done();
    return util::Fail(util::Error::WithCauses(util::Sprintf("%s: %s", ErrNotAnImage.Message(), meta.error().Message()),
                                              {ErrNotAnImage, meta.error()}));
  }
  DateUndated(*meta, clock_->Now());
  auto renamed = filer->Rename(tmp_path, full);
  if (!renamed) (void)filer->Remove(tmp_path);
  done();
  if (!renamed) return util::Fail(renamed.error());
  return meta;
}

}  // namespace tavrin::offlineupdates::imp
