// File collections as configuration sees them: the four collection types
// with their policy column, file store, property-name prefix and merge kind;
// the checks of CA-bundle and input file names; the names of file-valued
// properties; and the merge that turns a policy's collection entries into
// property values while a sensor's intended configuration is computed.
// A file-valued property's value is the decimal id of a stored file, or the
// empty text for none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/filestores.h"
#include "domain/fwd.h"
#include "lib/util/error.h"

namespace tavrin::domain {
class CollectionMerger;
}

namespace tavrin::pkg::zeek {

enum class CollectionMergeType : int64_t { Simple = 0, Dynamic = 1, Service = 2 };

// "INPUT" -> "InputCollectionID", "INTEL" -> "IntelCollectionID",
// "RESOURCE" -> "ResourceCollectionID", "CA_BUNDLES" ->
// "CABundleCollectionID"; any other type the empty text.
std::string ToPolicyField(std::string_view type);
// "input", "intel", "resource", "ca-bundles".
std::string ToStoreName(std::string_view type);
// "input-file-id.", "intel-file-id" (the whole name of the one intel
// property), "resource-file-id.", "ca-bundle-file-id.".
std::string ToPropPrefix(std::string_view type);
// INTEL simple, INPUT and CA_BUNDLES dynamic, RESOURCE service; others simple.
CollectionMergeType ToMergeType(std::string_view type);

// "the CA bundle name must consist of just letters, digits, underscores and
// hyphens".
util::Status ValidateCABundleName(std::string_view name);
// "input file name '%s' contains invalid characters"; the names the sensor's
// own packages own: "managing the '%s' file via the input framework API is
// not allowed".
util::Status ValidateInputFileName(std::string_view name);

std::string CABundlePropKey(std::string_view name);
std::string InputPropKey(std::string_view name);
std::string IntelPropKey();
// "resource-file-id.<service>.<file name>" -> service and file name (dots
// after the first belong to the file name; none: an empty file name).
util::Result<std::tuple<std::string, std::string>> ResourceExtractServiceAndFilename(std::string_view prop);

// One merge of a policy's collection of one type into a configuration.
struct CollectionMerge {
  // The policy's collection of this type; null when it has none.
  const domain::FileCollection* Collection = nullptr;
  // The caller's open transaction; the merge reads only through it.
  sql::DBAccess* Tx = nullptr;
  domain::CollectionMerger* Merger = nullptr;
  domain::FileCollectionType Type;
  CollectionMergeType MergeType = CollectionMergeType::Simple;

  // Changes the configuration in place. Clearing sets every key of the
  // type's prefix to the empty text (keys are kept); simple and dynamic
  // merges leave the configuration alone when the policy has no collection,
  // the service merge always clears. A failure leaves the map partly
  // changed.
  util::Status Merge(std::map<std::string, std::string>& config) const;
};

// A merge of the type, its kind taken from the type.
CollectionMerge NewCollectionMerge(const domain::FileCollection* collection, sql::DBAccess* tx,
                                   domain::CollectionMerger* merger, domain::FileCollectionType type);

}  // namespace tavrin::pkg::zeek
