// A file system whose new files refuse every write with ENOSPC, as on a
// full disk, for the routes that store uploads.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include "lib/fileapi/fileapi.h"

namespace tavrin::sensorapi::app::testsupport {

// Passes every call except Write to the wrapped file, which it owns, so names, reads, stats and
// closes behave as on a working disk. Write takes none of the data and returns a path failure
// carrying the file's own name and ENOSPC.
class FullDiskFile : public fileapi::File {
 public:
  explicit FullDiskFile(std::unique_ptr<fileapi::File> f) : f_(std::move(f)) {}
  const std::string& Name() const override { return f_->Name(); }
  util::Result<size_t> ReadAt(std::span<char> b, int64_t off) override { return f_->ReadAt(b, off); }
  util::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  util::Result<fileapi::FileStat> Stat() override { return f_->Stat(); }
  util::Status Close() override { return f_->Close(); }
  util::Result<size_t> Write(std::string_view) override {
    return util::Fail(fileapi::PathFailure("write", f_->Name(), ENOSPC));
  }

 private:
  std::unique_ptr<fileapi::File> f_;
};

class FullDisk : public fileapi::StdLib {
 public:
  // The real file is created first, so the path exists on disk after a success and only the later
  // writes fail.
  util::Result<std::unique_ptr<fileapi::File>> Create(const std::string& path) override {
    return Full(StdLib::Create(path));
  }
  util::Result<std::unique_ptr<fileapi::File>> CreateTemp(const std::string& dir, const std::string& pattern) override {
    return Full(StdLib::CreateTemp(dir, pattern));
  }

 private:
  static util::Result<std::unique_ptr<fileapi::File>> Full(util::Result<std::unique_ptr<fileapi::File>> f) {
    // A failed create goes back unchanged, because there is no file to move out of it and wrap.
    if (!f) return f;
    return std::unique_ptr<fileapi::File>(std::make_unique<FullDiskFile>(std::move(*f)));
  }
};

}  // namespace tavrin::sensorapi::app::testsupport
