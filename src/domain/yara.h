// YARA content: the uploaded rule files (sources), the rule sets that group
// them, and the rule-set archive that sensors receive as the file of
// "yara-file-id": a gzip-compressed tar of the rule files followed by
// "manifest.json", which names each file with its YARA namespace, SHA-256
// and size. Here are the records with their JSON forms, the merge of a rule
// set into a sensor configuration, the writing and reading of archives, and
// the validation of uploaded rule files (each must parse as YARA and refer
// only to identifiers it defines; yaraparser.h reads them).
//
// Nothing here takes a lock; a manifest and its streams belong to one
// caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/records.h"
#include "domain/yaraparser.h"
#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::domain {

// One uploaded rule file.
struct YaraSource {
  int64_t ID = 0;
  std::string Name;  // unique
  std::string Description;
  std::optional<std::string> TenantID;
  std::string Namespace;            // the YARA namespace the sensor loads the file into
  bool Enabled = false;             // takes part in rule-set builds
  std::optional<int64_t> FileID;    // the rule file in the store "yara"
  std::optional<int64_t> Interval;  // kept as the client gives it
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;

  template <class S = YaraSource>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &S::ID), Field("name", &S::Name), Field("description", &S::Description),
                          Field("tenantID", &S::TenantID), Field("namespace", &S::Namespace),
                          Field("enabled", &S::Enabled), Field("fileID", &S::FileID), Field("interval", &S::Interval),
                          Field("createdAt", &S::CreatedAt), Field("updatedAt", &S::UpdatedAt),
                          Field("createdBy", &S::CreatedBy), Field("updatedBy", &S::UpdatedBy));
  }
};
VXJSON_OUT_OF_LINE_CODEC(YaraSource);

struct YaraRuleset {
  int64_t ID = 0;
  std::string Name;  // unique
  // Also the description of its archive in the file store.
  std::string Description;
  std::optional<std::string> TenantID;
  // The last built archive; absent when the set has no usable source.
  std::optional<int64_t> FileID;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::string CreatedBy, UpdatedBy;

  template <class S = YaraRuleset>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &S::ID), Field("name", &S::Name), Field("description", &S::Description),
                          Field("tenantID", &S::TenantID), Field("fileID", &S::FileID),
                          Field("createdAt", &S::CreatedAt), Field("updatedAt", &S::UpdatedAt),
                          Field("createdBy", &S::CreatedBy), Field("updatedBy", &S::UpdatedBy));
  }

  // Sets "yara-file-id" to the archive's id in decimal, or to "" when the
  // set has none.
  void Merge(JSONObject& config) const;
};
VXJSON_OUT_OF_LINE_CODEC(YaraRuleset);

// "enabled" and "interval" are written as null when absent; the others are
// left out.
struct YaraSourceOrder {
  std::optional<SortDirection> Name, Description, Namespace, Enabled, Interval, CreatedAt, CreatedBy, UpdatedAt,
      UpdatedBy;
  template <class O = YaraSourceOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &O::Name, OmitEmpty), Field("description", &O::Description, OmitEmpty),
                          Field("namespace", &O::Namespace, OmitEmpty), Field("enabled", &O::Enabled),
                          Field("interval", &O::Interval), Field("createdAt", &O::CreatedAt, OmitEmpty),
                          Field("createdBy", &O::CreatedBy, OmitEmpty), Field("updatedAt", &O::UpdatedAt, OmitEmpty),
                          Field("updatedBy", &O::UpdatedBy, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(YaraSourceOrder);

struct YaraRulesetOrder {
  std::optional<SortDirection> Name, Description, CreatedAt, CreatedBy, UpdatedAt, UpdatedBy;
  template <class O = YaraRulesetOrder>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("name", &O::Name, OmitEmpty), Field("description", &O::Description, OmitEmpty),
                          Field("createdAt", &O::CreatedAt, OmitEmpty), Field("createdBy", &O::CreatedBy, OmitEmpty),
                          Field("updatedAt", &O::UpdatedAt, OmitEmpty), Field("updatedBy", &O::UpdatedBy, OmitEmpty));
  }
};
VXJSON_OUT_OF_LINE_CODEC(YaraRulesetOrder);

template <class OrderT>
struct YaraQuery {
  std::optional<std::string> TenantID;
  std::optional<std::string> Search;
  std::optional<OrderT> Order;
  std::optional<domain::Pagination> Pagination;

  template <class Q = YaraQuery>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using vxjson::OmitEmpty;
    return vxjson::Fields(Field("tenantID", &Q::TenantID, OmitEmpty), Field("search", &Q::Search, OmitEmpty),
                          Field("order", &Q::Order, OmitEmpty), Field("pagination", &Q::Pagination, OmitEmpty));
  }
};
using YaraSourceQuery = YaraQuery<YaraSourceOrder>;
using YaraRulesetQuery = YaraQuery<YaraRulesetOrder>;

// ---- the rule-set archive -------------------------------------------------------

struct ManifestFile {
  // The file name; WriteTarGz keeps its last element only. The tar entry is
  // that name with the extension of Filepath's last element appended,
  // unless the name already ends with it.
  std::string Name;
  std::string Namespace;
  std::string Hash;  // lower-case hex SHA-256 of the content
  int64_t Size = 0;
  // Where the content lies, for writing; not part of the JSON form.
  std::string Filepath;
  // The content as a stream: for writing it takes precedence over
  // Filepath; read back from an archive it holds the entry in memory.
  std::shared_ptr<fileapi::Reader> Reader;

  template <class F = ManifestFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &F::Name), Field("namespace", &F::Namespace), Field("hash", &F::Hash),
                          Field("size", &F::Size));
  }
};
VXJSON_OUT_OF_LINE_CODEC(ManifestFile);

struct Manifest {
  std::string Name;
  std::vector<ManifestFile> Files;

  template <class M = Manifest>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("name", &M::Name), Field("files", &M::Files));
  }

  // Writes the archive to `dest`, filling Hash and Size of every file;
  // returns the lower-case hex SHA-256 of all bytes written. On failure part
  // of the archive may already be written; the caller discards it. Stream
  // contents are copied to a private temporary directory first (removed
  // afterwards, whatever the outcome).
  util::Result<std::string> WriteTarGz(fileapi::Writer& dest);
  // The same into memory: the archive and its hash.
  util::Result<std::pair<std::string, std::string>> ToTarGzBytes();
};
VXJSON_OUT_OF_LINE_CODEC(Manifest);

// Bounds of what reading an archive back may hold and inflate.
struct YaraArchiveLimits {
  int64_t max_archive_bytes = 256ll << 20;  // compressed, as read
  int64_t max_inflated_bytes = 1ll << 30;   // the whole tar stream, skipped entries included
};

// Reads an archive back: the manifest with each listed file that has an
// entry given its base name, its content (Reader, in memory) and its size.
util::Result<Manifest> ExtractYaraRuleset(fileapi::Reader& archive, const YaraArchiveLimits& limits = {});

// ---- validation -----------------------------------------------------------------

// The identifiers a condition may use without defining them: YARA's
// integer-read functions and module names.
const std::set<std::string, std::less<>>& YaraIdentifierWhitelist();

// The failure of a file that refers to identifiers it does not define: one
// line "Undefined variable in rule %s (line %d): %v" per identifier.
inline const util::Error ErrYARAUndefinedVariable = util::Error::Sentinel("undefined variable");

// Validates the rule files in order; the first failure ends the run.
util::Status ValidateYara(const std::vector<std::string>& paths);
util::Status ValidateRuleset(const YaraRuleSet& rules);
// The identifiers of the rule's condition that are neither rule names
// (exactly or by wildcard) nor loop variables nor whitelisted.
std::vector<std::string> ValidateVariableReferences(const YaraRule& rule,
                                                    const std::set<std::string, std::less<>>& rule_names);

namespace detail {
// A trailing "*" matches a name beginning with the rest; else (or failing
// that) a leading "*" matches a name ending with the rest.
bool MatchWildcard(std::string_view pattern, const std::set<std::string, std::less<>>& names);
// The tar entry name of a manifest file (see ManifestFile::Name): the last
// element of its name only.
std::string EntryName(const ManifestFile& file);
// The last element of a file name: never empty, "." or "..", nor holding a
// separator or a NUL ("../x.yar" -> "x.yar", "a/" -> "a", ".." -> "_..").
std::string BaseName(std::string_view name);
}  // namespace detail

}  // namespace tavrin::domain
