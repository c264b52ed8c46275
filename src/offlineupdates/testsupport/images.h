// Fixture offline images for tests and benchmarks: ISO 9660 files made with
// xorriso (ISO level 3, so the 30-character hashed names fit) from files
// given in memory or already on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "lib/util/gofmt.h"
#include "offlineupdates/imagemgr.h"
#include "testing/testing.h"

namespace tavrin::offlineupdates::testsupport {

// The metadata file of an image of "sensor-os" `version`, updating the
// versions listed.
inline std::string Metadata(std::string_view version = "4.2", std::string_view supported = R"(["4.0","4.1"])") {
  return util::Sprintf(R"({"os.name":"sensor-os","os.version":%q,"creation_date":"2026-01-05T08:00:00Z",)"
                       R"("supported.versions":%s})",
                       version, supported);
}

// Makes `out` from the directory `src`; the command's output on failure,
// "" on success.
inline std::string MakeImageFromDir(const std::filesystem::path& src, const std::filesystem::path& out) {
  auto r = testing::RunShell("xorriso -as mkisofs -quiet -iso-level 3 -o '" + out.string() + "' '" + src.string() +
                             "' 2>&1");
  return r.exit_code == 0 ? "" : "xorriso failed: " + r.output;
}

// Writes the files (path inside the image -> content) below `dir`/"src-<file>"
// and makes the image `dir`/`file` of them; its path, or the failure.
inline util::Result<std::filesystem::path> MakeImage(const testing::TempDir& dir, const std::string& file,
                                                     const std::map<std::string, std::string>& files) {
  const std::string src = "src-" + file;
  std::filesystem::create_directories(dir / src);
  for (const auto& [p, c] : files) dir.Write(src + "/" + p, c);
  const auto out = dir / file;
  if (auto failed = MakeImageFromDir(dir / src, out); !failed.empty()) return util::Fail(failed);
  std::filesystem::remove_all(dir / src);
  return out;
}

}  // namespace tavrin::offlineupdates::testsupport
