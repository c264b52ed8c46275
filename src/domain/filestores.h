// The file stores of the sensor database as the configuration sees them:
// which configuration key holds a file id of which store, the file name a
// store's file gets on a sensor, the collection type of a store, the
// older schema's hash column, and the checks of file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::sql {
class Value;
}

namespace tavrin::domain {

// The name of a file store: "input", "intel", "ca-bundles", ...
using FileStoreName = std::string;

// The kind of a file collection: "INPUT", "INTEL", "RESOURCE", "CA_BUNDLES".
using FileCollectionType = std::string;
inline constexpr std::string_view CollectionInput = "INPUT";
inline constexpr std::string_view CollectionIntel = "INTEL";
inline constexpr std::string_view CollectionResource = "RESOURCE";
inline constexpr std::string_view CollectionCABundles = "CA_BUNDLES";

struct StoreInfo {
  FileStoreName StoreName;
  // The configuration key whose value is a file id of the store, or a
  // family of keys ("input-file-id.*").
  std::string PropName;
  // The file's name on a sensor; empty for the families, whose keys carry
  // their own names.
  std::string DefaultName;
  // The file is shown in a sensor's detail view.
  bool InDetail = false;

  bool operator==(const StoreInfo&) const = default;
};

// The thirteen stores, in their fixed order.
const std::vector<StoreInfo>& StoreInfoList();

// The row of a configuration key: a key of the families "ca-bundle-file-id.",
// "input-file-id." and "resource-file-id." gives the family's row, a
// per-tenant "suricata-tenant-rules-file-id." key the Suricata rules row;
// an unknown key an empty row.
StoreInfo GetStoreInfo(std::string_view key);

// "input", "intel", "resource" and "ca-bundles" hold the files of
// collections; other stores none.
std::optional<FileCollectionType> GetCollectionType(std::string_view store);

// The services a file source of type "RESOURCE" may feed.
inline const std::vector<std::string> SupportedResourceServices{"asset-classification"};

// A CA-bundle name: ^[a-zA-Z0-9_-]+$.
bool ValidCABundleName(std::string_view name);
// An input-file name: ^[a-zA-Z0-9_:+~-][a-zA-Z0-9_.:+~-]*$ (no leading dot).
bool ValidInputFileName(std::string_view name);

// A content hash as the older schema keeps it: bytes in memory, standard
// base64 text in its column.
struct FileMgrHashDeprecated {
  std::string bytes;

  // The column value: the base64 text.
  sql::Value Value() const;
  // NULL reads as an empty hash; a text must be base64 ("decode error: %w");
  // any other column type fails with "incompatible type for FileMgrHash".
  util::Status Scan(const sql::Value& v);

  bool operator==(const FileMgrHashDeprecated&) const = default;
};

}  // namespace tavrin::domain
