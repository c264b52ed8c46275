// Reads a Zeek package bundle (the package manager's gzip-compressed tar of a
// manifest and one git clone per package) without unpacking it and without
// git, and tells the commit the bundle pins for every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/datastructures/bundle.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::bundlereader {

inline const util::Error ErrNoBundleManifest =
    util::Error::Sentinel("No manifest.txt file was found at the root of the package");
inline const util::Error ErrInvalidPackageMetadata = util::Error::Sentinel("The zkg.meta file is invalid");
inline const util::Error ErrNoPackages = util::Error::Sentinel("No packages found in bundle");
// An HTTP error with status 400 (found with As<webctx::HTTPError>()).
extern const util::Error ErrInvalidFileFormat;
// Returned, wrapped with the name of what was too large, when a bundle goes
// over one of its limits.
inline const util::Error ErrBundleTooLarge = util::Error::Sentinel("bundle exceeds a size limit");

// Bundles are uploaded by operators: everything read from one is bounded.
struct BundleLimits {
  int64_t manifest = 1 << 20;        // manifest.txt
  int64_t metadata = 1 << 20;        // each package metadata file
  int64_t packed_refs = 16 << 20;    // each packed-refs file
  int64_t object = 1 << 20;          // inflated content of each tag object
  int64_t total = int64_t{4} << 30;  // bytes of the tar stream after gunzip
};

// The maker's package-repository host, whose repositories are named
// "vantrel:<path>" without the curated-bundles part.
inline constexpr std::string_view MakerPackageHost = "packages.vantrel.com";

util::Result<datastructures::BundleInfo> ParseCustomerBundleByPath(const std::string& path, bool allow_bro_meta,
                                                                   const BundleLimits& limits = {});

// Internal steps, exposed for their tests.
std::string normalizeBundleNameFromRepositoryName(std::string_view repo);
util::Result<std::string> parseGitHeadRef(fileapi::Reader& r);
util::Result<std::string> parseGitRev(fileapi::Reader& r);
util::Result<std::string> parseGitRevFromString(std::string_view text);

}  // namespace tavrin::bundlereader
