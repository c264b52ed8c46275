/*
 * Holds the record code that is more than a table: ranking resource types for deletion, checking
 * tenant ids and resource metadata, and reading upload times. Sorting for deletion asks
 * DeleteOrder for each rank, which is a position in one fixed list. Upload times are decoded by
 * turning the JSON value back into text and passing it to UnmarshalJSON, so both entry points
 * follow the same rules.
 */
#include <algorithm>
#include <limits>

#include "domain/errors.h"
#include "domain/files.h"
#include "domain/records.h"
#include "domain/updates.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::domain {

SensorCatalogItem::SensorCatalogItem() = default;
SensorCatalogItem::SensorCatalogItem(const SensorCatalogItem&) = default;
SensorCatalogItem::SensorCatalogItem(SensorCatalogItem&&) noexcept = default;
SensorCatalogItem& SensorCatalogItem::operator=(const SensorCatalogItem&) = default;
SensorCatalogItem& SensorCatalogItem::operator=(SensorCatalogItem&&) noexcept = default;
SensorCatalogItem::~SensorCatalogItem() = default;

// Only an error with two or more direct causes is replaced, by the first of them; one that wraps a
// single cause comes back whole, with its own message.
util::Error UnwrapErrJoin(const util::Error& err) {
  const auto& causes = err.Causes();
  return causes.size() >= 2 ? causes.front() : err;
}

std::string String(const APIFile* f) {
  if (!f) return "<nil>";
  return util::Sprintf("{ID:%s Name:%s}", f->ID, f->Name);
}

// ---- tenancy --------------------------------------------------------------------

bool ValidTenantID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

const std::vector<std::string>& ResourceTypesInDeleteOrder() {
  // The position is the rank: "sensor" is 0, "policy" 5, "bundle" 6. A policy refers to its
  // bundle, so it goes first.
  static const std::vector<std::string> order{
      "sensor",          "sensor_group",    "file_collection", "file_source", "file", "policy",       "bundle",
      "exporter_filter", "suricata_policy", "connector",       "secret",      "yara", "yara_ruleset", "tag"};
  return order;
}

int DeleteOrder(std::string_view resource_type) {
  const auto& order = ResourceTypesInDeleteOrder();
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] == resource_type) return static_cast<int>(i);
  // Larger than every listed rank, so unknown types sort last.
  return 9999;
}

void SortByDeleteOrder(ResourceTypeIDsWithDeleteOrder& resources) {
  // Stable, so resources of one type keep the order they were given in.
  std::stable_sort(resources.begin(), resources.end(), [](const ResourceTypeID& a, const ResourceTypeID& b) {
    return DeleteOrder(a.ResourceType) < DeleteOrder(b.ResourceType);
  });
}

// ---- resource files ---------------------------------------------------------------

util::Status ValidateResourceMetadata(std::string_view raw) {
  if (raw.empty()) return util::Fail("metadata is required for RESOURCE type");
  auto parsed = vxjson::Parse(raw);
  if (!parsed) return util::Fail(util::Errorf("invalid metadata JSON: %w", parsed.error()));
  ResourceMetadata md;
  if (auto st = vxjson::FromJSON(*parsed, md); !st)
    return util::Fail(util::Errorf("invalid metadata JSON: %w", st.error()));
  if (md.Service.empty()) return util::Fail("metadata.service is required for RESOURCE type");
  // Only the comparison is normalised: "Asset_Classification" matches "asset-classification",
  // while the error below quotes the name as sent.
  std::string normalised = util::ToLower(md.Service);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  for (const auto& s : SupportedResourceServices)
    if (normalised == s) return util::Ok();
  return util::Fail(
      util::Sprintf("unsupported resource service %q, supported services: %v", md.Service, SupportedResourceServices));
}

util::Status ResourceUploadedTime::UnmarshalJSON(std::string_view raw) {
  auto parsed = vxjson::Parse(raw);
  const util::Error bad("uploaded field must be Unix timestamp (int64) or RFC3339 string");
  if (!parsed) return util::Fail(bad);
  std::optional<int64_t> seconds;
  if (const int64_t* i = parsed->int64_if())
    seconds = *i;
  else if (const std::string* n = parsed->number_if()) {
    // A number that does not parse as an integer leaves seconds unset and ends at the last return
    // with the general error.
    if (auto v = vxjson::ParseInt64(*n)) seconds = *v;
  }
  if (seconds) {
    // A time point counts nanoseconds in 64 bits (until the year 2262).
    if (*seconds > std::numeric_limits<int64_t>::max() / 1'000'000'000) return util::Fail(bad);
    // Zero and negative counts are accepted but leave Time as it was.
    if (*seconds > 0) Time = TimePoint(std::chrono::seconds(*seconds));
    return util::Ok();
  }
  if (const std::string* s = parsed->string_if()) {
    if (s->empty()) return util::Ok();
    auto t = util::ParseRFC3339(*s);
    if (!t) return util::Fail(util::Errorf("invalid RFC3339 timestamp: %w", t.error()));
    Time = *t;
    return util::Ok();
  }
  return util::Fail(bad);
}

void EncodeJSON(vxjson::Writer& w, const ResourceUploadedTime& t) { vxjson::Codec<TimePoint>::Encode(w, t.Time); }

void DecodeJSON(const vxjson::JSONValue& j, ResourceUploadedTime& t, vxjson::DecodeContext& c) {
  if (auto st = t.UnmarshalJSON(vxjson::Encode(j, {.trailing_newline = false}).value_or("")); !st) c.Fail(st.error());
}

}  // namespace tavrin::domain
