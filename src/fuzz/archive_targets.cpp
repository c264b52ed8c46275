// Archives from outside: ISO images, zip backups, Zeek package bundles and
// the git data inside them.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/archive/iso.h"
#include "lib/archive/zip.h"
#include "lib/bundlereader/bundlereader.h"
#include "lib/fileapi/io.h"
#include "lib/gitter/gitter.h"

namespace tavrin::fuzz {

namespace {

// Reads at most `limit` bytes of a reader, in small steps.
void Drain(fileapi::Reader& r, size_t limit) {
  char buf[4096];
  size_t total = 0;
  while (total < limit) {
    // A read error ends the draining as quietly as the end of the data, because damaged contents
    // are expected here.
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

// Walks the tree below a directory record, bounded in depth and in records:
// a crafted image can make a directory its own child.
void WalkIso(const archive::IsoImage& image, const archive::IsoRecord& dir, int depth, int& budget,
             std::vector<std::string>& paths, const std::string& prefix) {
  // The root is depth 0, so directories are listed down to depth 8. The depth stops a directory
  // that contains itself, and the budget stops a tree that is shallow but very wide.
  if (depth > 8 || budget <= 0) return;
  auto children = image.ReadDir(dir);
  if (!children) return;
  for (const archive::IsoRecord& rec : *children) {
    // The budget is one counter passed by reference through the whole walk, not one per directory.
    // Starting from 2000, the record that brings it to 0 is dropped and every caller up the stack
    // then stops too.
    if (--budget <= 0) return;
    std::string path = prefix + "/" + rec.Name;
    if (rec.IsDir()) {
      WalkIso(image, rec, depth + 1, budget, paths, path);
      continue;
    }
    // Only files are collected. With the empty prefix of the root, a file A in directory D becomes
    // "/D/A", the form that FuzzIso looks up again from the root.
    paths.push_back(path);
    auto reader = archive::GetFileReader(&rec);
    if (reader && *reader) {
      Drain(**reader, 1 << 16);
      char byte;
      (void)(*reader)->ReadAt({&byte, 1}, (*reader)->Size() - 1);
    }
  }
}

}  // namespace

int FuzzIso(const uint8_t* data, size_t size) {
  QuietLogs();
  ClearScratch();
  auto path = WriteScratchFile("image.iso", AsText(data, size));
  auto image = archive::IsoImage::Open(path.string());
  if (!image) return 0;
  auto root = (*image)->RootDir();
  if (!root) return 0;
  int budget = 2000;
  std::vector<std::string> paths;
  WalkIso(**image, *root, 0, budget, paths, "");
  // The walk reached these files through their records. Here the first 16 are found again by path,
  // which exercises the lookup by name.
  for (size_t i = 0; i < paths.size() && i < 16; ++i) {
    auto rec = archive::OpenImageFile(image->get(), paths[i]);
    if (rec) (void)archive::GetFileReader(&*rec);
  }
  (void)archive::OpenImageFile(image->get(), "/no/such/FILE.TXT");
  return 0;
}

int FuzzZip(const uint8_t* data, size_t size) {
  QuietLogs();
  // The walk at the end judges everything in the scratch directory, so a file left by an earlier
  // input would be reported as an escape.
  ClearScratch();
  auto path = WriteScratchFile("backup.zip", AsText(data, size));
  auto archive = archive::ZipArchive::Open(path.string());
  if (!archive) return 0;
  archive::ZipArchive& a = **archive;
  const int64_t count = a.NumEntries();
  Check(count >= 0, "an archive counts negative entries");
  // The count comes from the input, so only the first 64 entries are opened, each by index and
  // then by name. The two reads are not compared, since entries may share a name.
  for (int64_t i = 0; i < count && i < 64; ++i) {
    std::string name = a.EntryName(i);
    (void)a.EntryIsDir(i);
    if (auto entry = a.OpenIndex(i)) {
      Drain(**entry, 1 << 20);
      (void)(*entry)->Close();
    }
    if (auto entry = a.OpenByName(name)) {
      Drain(**entry, 1 << 16);
      (void)(*entry)->Close();
    }
  }
  // Restoring writes below the destination only.
  const std::filesystem::path dest = ScratchDir() / "restore";
  (void)archive::UnzipDir(a, "data", dest.string());
  (void)archive::UnzipFile(a, "data/users.db", (ScratchDir() / "users.db").string());
  // With an error code the iteration does not throw. A directory that cannot be read ends the
  // loop.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(ScratchDir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    // Allowed are the archive itself, the one file restored by name, and whatever has all the
    // components of dest at its front. Comparing components rather than characters means that a
    // sibling such as "restore2" does not pass for "restore".
    bool inside = p == path || p == ScratchDir() / "users.db" || p == dest ||
                  std::mismatch(dest.begin(), dest.end(), p.begin(), p.end()).first == dest.end();
    Check(inside, "restoring wrote outside its destination: " + p.string());
  }
  return 0;
}

int FuzzBundle(const uint8_t* data, size_t size) {
  QuietLogs();
  ClearScratch();
  auto path = WriteScratchFile("bundle.bundle", AsText(data, size));
  bundlereader::BundleLimits limits;
  limits.total = 64 << 20;  // a small input may still inflate far
  (void)bundlereader::ParseCustomerBundleByPath(path.string(), true, limits);
  (void)bundlereader::ParseCustomerBundleByPath(path.string(), false, limits);
  return 0;
}

int FuzzGit(const uint8_t* data, size_t size) {
  std::string text(AsText(data, size));
  {
    // Each parser gets its own reader over the same text, so that each starts at the first byte.
    fileapi::StringReader r(text);
    (void)gitter::ParsePackedRefs(r);
  }
  {
    fileapi::StringReader r(text);
    auto obj = gitter::ReadObject(r, 1 << 16);
    if (obj) {
      // The limit is inclusive: content of exactly 65536 bytes passes.
      Check(obj->Content.size() <= (1 << 16), "an object larger than its limit was read");
      if (obj->Type == "tag") (void)gitter::ResolveTag(obj->Content);
    }
  }
  (void)gitter::ResolveTag(text);
  {
    fileapi::StringReader r(text);
    (void)bundlereader::parseGitHeadRef(r);
  }
  (void)bundlereader::parseGitRevFromString(text);
  (void)bundlereader::normalizeBundleNameFromRepositoryName(text);
  return 0;
}

}  // namespace tavrin::fuzz
