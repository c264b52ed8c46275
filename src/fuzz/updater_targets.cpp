// What a rule source's server sends: archives (gzip-compressed tars, and the
// zips converted to them) and the HTTP cache's entries and headers.
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/fileapi/io.h"
#include "updater/http.h"
#include "updater/job.h"
#include "updater/sourcemanager.h"

namespace tavrin::fuzz {

namespace {

// Small limits, so that a small input can reach every one of them.
updater::ArchiveLimits SmallLimits() {
  updater::ArchiveLimits l;
  l.MaxMemberBytes = 1 << 20;
  l.MaxTotalBytes = 4 << 20;
  l.MaxEntries = 256;
  return l;
}

// Everything extracted lies below the folder and within the limits.
void CheckExtracted(const std::filesystem::path& dir, const updater::ArchiveLimits& limits) {
  std::error_code ec;
  int64_t total = 0;
  const std::string prefix = (dir.lexically_normal() / "").string();
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    Check(it->path().lexically_normal().string().starts_with(prefix), "extracted outside the folder");
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  Check(total <= limits.MaxTotalBytes, "extracted more than the limit");
}

}  // namespace

int FuzzRuleArchive(const uint8_t* data, size_t size) {
  QuietLogs();
  ClearScratch();
  const auto limits = SmallLimits();
  auto body = updater::Body::Create(ScratchDir());
  Check(body.has_value(), "no scratch body");
  Check(static_cast<bool>((*body)->Append(AsText(data, size))), "the input cannot be spooled");
  const std::filesystem::path out = ScratchDir() / "extracted";
  std::filesystem::create_directories(out);
  if (auto files = updater::detail::ExtractTarGz(**body, out, "rules.tar.gz", limits, updater::logger::Nop())) {
    for (const auto& f : *files)
      Check(f.lexically_normal().string().starts_with((out / "").string()), "a rule file outside the folder");
  }
  CheckExtracted(out, limits);
  // The same bytes as a zip: its ".rules" members become a tar.gz, which
  // must then extract.
  if (auto tgz = updater::ZipToTarGz(**body, limits, ScratchDir())) {
    const std::filesystem::path again = ScratchDir() / "converted";
    std::filesystem::create_directories(again);
    auto files = updater::detail::ExtractTarGz(**tgz, again, "zip.tar.gz", limits, updater::logger::Nop());
    Check(files.has_value(), "a converted zip does not extract");
    CheckExtracted(again, limits);
  }
  return 0;
}

int FuzzHTTPCache(const uint8_t* data, size_t size) {
  // "<cache entry>\0<Cache-Control value>\0<date>"
  auto parts = SplitParts(AsText(data, size), 3);
  {
    fileapi::StringReader r{std::string(parts[0])};
    if (auto stored = updater::detail::DecodeStored(r)) {
      fileapi::StringReader again{updater::detail::EncodeStored(*stored)};
      auto back = updater::detail::DecodeStored(again);
      Check(back.has_value() && back->status == stored->status && back->request_time == stored->request_time &&
                back->response_time == stored->response_time &&
                back->headers.Fields().size() == stored->headers.Fields().size(),
            "a cache entry's head does not read back");
    }
  }
  if (parts.size() > 1) {
    updater::Headers h;
    h.Add("Cache-Control", parts[1]);
    h.Add("Cache-Control", parts[1]);
    for (const auto& [name, value] : updater::detail::ParseCacheControl(h))
      for (char c : name) Check(!(c >= 'A' && c <= 'Z'), "a directive's name is not lower case");
  }
  if (parts.size() > 2) (void)updater::detail::ParseHTTPDate(parts[2]);
  (void)updater::detail::ParseHTTPDate(parts[0]);
  return 0;
}

}  // namespace tavrin::fuzz
