/*
 * Answers lookups about file collection types from one constant table and merges a collection's
 * entries into a configuration map as file-id properties. NewCollectionMerge fixes the merge kind
 * from the type; Merge then reads the entries, and only after that read succeeds does it clear old
 * values and write new ones. The service kind makes a second read, of the collection's sources,
 * after clearing, because its keys carry a service name taken from the source metadata. The keys
 * it writes have the form that ResourceExtractServiceAndFilename splits.
 */
#include "pkg/zeek/collections.h"

#include <optional>
#include <vector>

#include "domain/files.h"
#include "domain/repo.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/record.h"

namespace tavrin::pkg::zeek {

namespace {

// Shared by the table and the property parser, so that keys written by the service merge pass the
// parser's prefix check.
constexpr std::string_view kResourcePrefix = "resource-file-id.";

struct TypeRow {
  std::string_view type, policy_field, store, prefix;
  CollectionMergeType merge;
};

// The intel prefix has no trailing dot because it is a complete key; the others end in a dot and
// get a name appended.
constexpr TypeRow kTypes[] = {
    {domain::CollectionInput, "InputCollectionID", "input", "input-file-id.", CollectionMergeType::Dynamic},
    {domain::CollectionIntel, "IntelCollectionID", "intel", "intel-file-id", CollectionMergeType::Simple},
    {domain::CollectionResource, "ResourceCollectionID", "resource", kResourcePrefix, CollectionMergeType::Service},
    {domain::CollectionCABundles, "CABundleCollectionID", "ca-bundles", "ca-bundle-file-id.",
     CollectionMergeType::Dynamic},
};

// Compares exactly, so "input" does not match "INPUT". The result points into the constant table
// and stays valid; null means an unknown type, which callers must check.
const TypeRow* Row(std::string_view type) {
  for (const auto& r : kTypes)
    if (r.type == type) return &r;
  return nullptr;
}

int64_t Kind(CollectionMergeType t) { return static_cast<int64_t>(t); }

// An entry without a file yields the same empty text that clearing leaves; file 5 yields "5".
std::string EntryValue(const domain::FileCollectionData& e) { return e.FileID ? std::to_string(*e.FileID) : ""; }

// Empties values in place and erases nothing, so a property that left the collection still shows
// up as a key with an empty value.
void Clear(std::map<std::string, std::string>& config, const std::string& prefix, const std::string& type) {
  for (auto& [key, value] : config) {
    if (!key.starts_with(prefix)) continue;
    logctl::Debugf("clearing config value %s for matching %s for file collection type %v", key, prefix, type);
    value.clear();
  }
}

// Logs first, because key and value are moved from in the assignment.
void Write(std::map<std::string, std::string>& config, std::string key, std::string value, const std::string& type) {
  logctl::Debugf("setting config value %s -> %s for file collection type %v", key, value, type);
  config[std::move(key)] = std::move(value);
}

}  // namespace

std::string ToPolicyField(std::string_view type) {
  auto* r = Row(type);
  return r ? std::string(r->policy_field) : "";
}
std::string ToStoreName(std::string_view type) {
  auto* r = Row(type);
  return r ? std::string(r->store) : "";
}
std::string ToPropPrefix(std::string_view type) {
  auto* r = Row(type);
  return r ? std::string(r->prefix) : "";
}
CollectionMergeType ToMergeType(std::string_view type) {
  auto* r = Row(type);
  return r ? r->merge : CollectionMergeType::Simple;
}

util::Status ValidateCABundleName(std::string_view name) {
  if (!domain::ValidCABundleName(name))
    return util::Fail("the CA bundle name must consist of just letters, digits, underscores and hyphens");
  return util::Ok();
}

util::Status ValidateInputFileName(std::string_view name) {
  if (!domain::ValidInputFileName(name))
    return util::Fail(util::Sprintf("input file name '%s' contains invalid characters", name));
  if (name == "vornik.txt" || name == "zpcap.rules")
    return util::Fail(util::Sprintf("managing the '%s' file via the input framework API is not allowed", name));
  return util::Ok();
}

std::string CABundlePropKey(std::string_view name) { return "ca-bundle-file-id." + std::string(name); }
std::string InputPropKey(std::string_view name) { return "input-file-id." + std::string(name); }
std::string IntelPropKey() { return "intel-file-id"; }

util::Result<std::tuple<std::string, std::string>> ResourceExtractServiceAndFilename(std::string_view prop) {
  if (!prop.starts_with(kResourcePrefix)) return util::Fail(util::Sprintf("invalid resource property name: %v", prop));
  auto rest = prop.substr(kResourcePrefix.size());
  // With no dot, find gives npos and substr takes the whole rest: "S" gives service "S" and an
  // empty file name, while "S.hosts_data.tsv" splits at the first dot into "S" and
  // "hosts_data.tsv".
  auto dot = rest.find('.');
  auto service = rest.substr(0, dot);
  if (service.empty()) return util::Fail(util::Sprintf("missing service name in resource property: %v", prop));
  std::string file = dot == std::string_view::npos ? "" : std::string(rest.substr(dot + 1));
  return std::tuple{std::string(service), std::move(file)};
}

CollectionMerge NewCollectionMerge(const domain::FileCollection* collection, sql::DBAccess* tx,
                                   domain::CollectionMerger* merger, domain::FileCollectionType type) {
  // The kind must be read before type is moved into the result.
  auto kind = ToMergeType(type);
  return CollectionMerge{collection, tx, merger, std::move(type), kind};
}

util::Status CollectionMerge::Merge(std::map<std::string, std::string>& config) const {
  // No collection (or one without an id) means no entries at all, which is
  // not the same as a collection with an empty list.
  std::optional<std::vector<domain::FileCollectionData>> entries;
  if (Collection && Collection->ID != 0) {
    auto got = Merger->GetFileCollectionDataByCollectionIDWithTx(*Tx, Collection->ID);
    if (!got)
      return util::Fail(util::Errorf("unable to get file collection data for %s (%d): %w", Collection->Name,
                                     Collection->ID, got.error()));
    entries = std::move(*got);
  }
  const std::string prefix = ToPropPrefix(Type);

  switch (MergeType) {
    case CollectionMergeType::Simple: {
      logctl::Debugf("simple merge being performed");
      // Returning ahead of Clear keeps the present value; an empty list goes on and empties it.
      if (!entries) {
        logctl::Debugf("no file collection data provided for %v", Kind(MergeType));
        return util::Ok();
      }
      Clear(config, prefix, Type);
      int count = 0;
      for (const auto& e : *entries) {
        auto value = EntryValue(e);
        // There is one key for the whole type, so a later entry overwrites an earlier one: files 5
        // and 9 leave "9", with a warning at the second.
        if (++count > 1)
          logctl::Warnf("multiple file collection data with the same name %s detected - value: %s count: %d", prefix,
                        value, count);
        Write(config, prefix, value, Type);
      }
      return util::Ok();
    }
    case CollectionMergeType::Dynamic: {
      logctl::Debugf("dynamic merge being performed");
      if (!entries) {
        logctl::Debugf("no file collection data provided for collection type %v", Type);
        return util::Ok();
      }
      Clear(config, prefix, Type);
      for (const auto& e : *entries) Write(config, prefix + e.Name, EntryValue(e), Type);
      return util::Ok();
    }
    case CollectionMergeType::Service: {
      logctl::Debugf("service merge being performed");
      // Clears before looking at the collection, so a policy without one ends up with empty
      // resource properties.
      Clear(config, prefix, Type);
      if (!Collection) {
        logctl::Debugf("no file collection provided for %v", Kind(MergeType));
        return util::Ok();
      }
      // Still reachable with a non-null collection, when its id is zero.
      if (!entries) {
        logctl::Debugf("no file collection data provided for %v", Kind(MergeType));
        return util::Ok();
      }
      auto sources = Merger->GetFileCollectionSourcesWithTX(*Tx, Collection->ID);
      if (!sources) return util::Fail(sources.error());
      // File name to service; if two sources share a name, the later one wins.
      std::map<std::string, std::string> services;
      for (const auto& s : *sources) {
        // A resource source without metadata cannot say which service its
        // file belongs to: the whole merge fails rather than guess.
        if (!s.Metadata.IsObject())
          return util::Fail(s.Metadata.IsNull() ? "unexpected end of JSON input"
                                                : "resource metadata is not a JSON object");
        domain::ResourceMetadata meta;
        if (auto st = vxjson::FromJSON(s.Metadata, meta); !st) return st;
        services[s.Name] = meta.Service;
      }
      for (const auto& e : *entries) {
        auto it = services.find(e.Name);
        // Entries are matched to sources by name. Failing here keeps the values already written
        // for earlier entries.
        if (it == services.end())
          return util::Fail(util::Sprintf("unable to find resource service for %s (%d)", e.Name, e.ID));
        Write(config, util::Sprintf("%s%s.%s", prefix, it->second, e.Name), EntryValue(e), Type);
      }
      return util::Ok();
    }
  }
  // Reached only when MergeType holds a number outside the enumerators; the map is then unchanged.
  return util::Ok();
}

}  // namespace tavrin::pkg::zeek
