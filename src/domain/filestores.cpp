/*
 * Maps property keys to the file stores they refer to, and checks names and hashes used with those
 * stores. One fixed table is the source of the store data; an index built from it on first use
 * answers lookups, after keys with a variable suffix are reduced to their table entry. The name
 * checks and the hash conversion to and from a database value stand apart from that table.
 */
#include "domain/filestores.h"

#include <map>

#include "lib/sql/value.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"

namespace tavrin::domain {

namespace {

// Built once and never freed, so references to it stay valid even during static destruction. The
// transparent std::less<> lets find take a string_view without making a string.
const std::map<std::string, StoreInfo, std::less<>>& ByPropName() {
  static const auto* index = [] {
    auto* m = new std::map<std::string, StoreInfo, std::less<>>;
    for (const auto& s : StoreInfoList()) m->emplace(s.PropName, s);
    return m;
  }();
  return *index;
}

bool InputFileChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case ':':
    case '+':
    case '~':
    case '-': return true;
    // A dot may not come first: "a.dat" passes, ".dat" and ".." do not.
    case '.': return !first;
  }
  return false;
}

}  // namespace

// An entry whose property ends in ".*" also needs a prefix branch in GetStoreInfo, or its concrete
// keys will not be found.
const std::vector<StoreInfo>& StoreInfoList() {
  static const std::vector<StoreInfo> list{
      {"ca-bundles", "ca-bundle-file-id.*", "", false},
      {"gcs-key", "gcs-key-file-id", "gcs-key.json", false},
      {"input", "input-file-id.*", "", false},
      {"intel", "intel-file-id", "bro-intel.dat", false},
      {"kafka", "kafka-file-id", "schema.tgz", false},
      {"resource", "resource-file-id.*", "", false},
      {"zorpapcap", "zorpapcap-file-id", "zorpapcap_rules.json", true},
      {"suricata-classification", "suricata-classification-file-id", "classification.config", false},
      {"suricata-reference", "suricata-reference-file-id", "reference.config", false},
      {"suricata", "suricata-file-id", "suricata.rules", false},
      {"suricata-threshold", "suricata-threshold-file-id", "threshold.config", false},
      {"suricata-yaml", "suricata-yaml-file-id", "suricata.yaml", false},
      {"yara", "yara-file-id", "yara-rules.tgz", false},
  };
  return list;
}

// For example, "input-file-id.hosts" becomes "input-file-id.*" and yields the "input" store. An
// unknown key yields a default StoreInfo, not an error.
StoreInfo GetStoreInfo(std::string_view key) {
  std::string_view prop = key;
  if (key.starts_with("ca-bundle-file-id."))
    prop = "ca-bundle-file-id.*";
  else if (key.starts_with("input-file-id."))
    prop = "input-file-id.*";
  else if (key.starts_with("suricata-tenant-rules-file-id."))
    prop = "suricata-file-id";
  else if (key.starts_with("resource-file-id."))
    prop = "resource-file-id.*";
  const auto& index = ByPropName();
  auto it = index.find(prop);
  return it == index.end() ? StoreInfo{} : it->second;
}

std::optional<FileCollectionType> GetCollectionType(std::string_view store) {
  if (store == "input") return std::string(CollectionInput);
  if (store == "intel") return std::string(CollectionIntel);
  if (store == "resource") return std::string(CollectionResource);
  if (store == "ca-bundles") return std::string(CollectionCABundles);
  return std::nullopt;
}

// Stricter than ValidInputFileName: dots, colons, "+" and "~" are refused too.
bool ValidCABundleName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

bool ValidInputFileName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!InputFileChar(name[i], i == 0)) return false;
  return true;
}

sql::Value FileMgrHashDeprecated::Value() const { return sql::Value(util::Base64Encode(bytes)); }

// Reverses Value. Null gives empty bytes, and a failed decode leaves the old bytes untouched,
// since they are assigned only after success.
util::Status FileMgrHashDeprecated::Scan(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null: bytes.clear(); return util::Ok();
    case sql::Value::Type::Text: {
      auto decoded = util::Base64Decode(v.text());
      if (!decoded) return util::Fail(util::Errorf("decode error: %w", decoded.error()));
      bytes = std::move(*decoded);
      return util::Ok();
    }
    default: return util::Fail("incompatible type for FileMgrHash");
  }
}

}  // namespace tavrin::domain
