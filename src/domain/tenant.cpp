/*
 * Converts a tenant's VLAN list and Suricata variables between stored JSON, typed structs and the
 * text that goes into the tenant bag. A stored VLAN list is checked in two stages: a JSON schema
 * judges its shape, then VlanTags::UnmarshalJSON, also used for ordinary decoding, checks the
 * order of each range. On the way out, VLAN items are reduced to distinct, sorted texts and
 * tenants are sorted by id, so input order does not affect the bag's text. TenantBag hashes that
 * text and keeps it, so tenants must be complete before its first MarshalJSON call.
 */
#include "domain/tenant.h"

#include <algorithm>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/schema.h"

namespace tavrin::domain {
namespace {

// Bounds each range end separately, since the schema does not compare the two; the later decode in
// Validate does. uniqueItems rejects equal items such as [7, 7] but not overlaps: 10 beside a
// range 1-20 passes.
constexpr std::string_view kVlanSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "array",
  "minItems": 1,
  "uniqueItems": true,
  "items": {
    "oneOf": [
      {"type": "integer", "minimum": 1, "maximum": 4094},
      {"type": "object", "additionalProperties": false, "required": ["rangeBegin", "rangeEnd"],
       "properties": {"rangeBegin": {"type": "integer", "minimum": 1, "maximum": 4094},
                      "rangeEnd": {"type": "integer", "minimum": 1, "maximum": 4094}}}
    ]
  }
})";

// Leaves out the trailing newline so the text can be quoted inside an error message. A value that
// fails to encode yields an empty string.
std::string CompactText(const JSONValue& v) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(v, opts).value_or("");
}

util::Result<const vxjson::Schema*> VlanSchema() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid. A failed build is kept too, and every later call reports the same error.
  static const util::Result<vxjson::Schema> schema = []() -> util::Result<vxjson::Schema> {
    vxjson::Schema s;
    if (auto st = s.UnmarshalJSON(kVlanSchema); !st) return std::unexpected(st.error());
    return s;
  }();
  if (!schema) return util::Fail(util::Errorf("instantiating schema validator: %w", schema.error()));
  return &*schema;
}

std::string RangeText(const TagRange& r) { return util::Sprintf(R"({"rangeBegin":%d,"rangeEnd":%d})", r.Begin, r.End); }

}  // namespace

VXJSON_DEFINE_OUT_OF_LINE_CODEC(SuricataTenant)
VXJSON_DEFINE_OUT_OF_LINE_CODEC(Tenant)

util::Status SuricataTenant::Validate() const {
  auto schema = VlanSchema();
  if (!schema) return std::unexpected(schema.error());
  // Parsed separately so that malformed text is reported as a loading error rather than as a
  // schema violation.
  auto parsed = vxjson::Parse(VLAN.text);
  if (!parsed) return util::Fail(util::Errorf("loading vlan json: %w", parsed.error()));
  vxjson::ValidationReport report = (*schema)->ValidateBytes(VLAN.text);
  if (!report.status) {
    // Joins all schema messages with "; ", falling back to the status's own message when the
    // report lists none.
    std::string joined;
    for (const auto& m : report.messages) joined += (joined.empty() ? "" : "; ") + m;
    if (joined.empty()) joined = report.status.error().Message();
    return util::Fail(util::Sprintf("validating vlan IDs: %s", joined));
  }
  // Decoding into a throwaway value catches what the schema lets through: {"rangeBegin": 300,
  // "rangeEnd": 200} has both ends within 1-4094 but is refused here.
  VlanTags scratch;
  return scratch.UnmarshalJSON(VLAN.text);
}

std::string SuricataTenant::RulesFileName() const { return util::Sprintf("tenant-%d.rules", ID); }

util::Result<std::vector<std::string>> uniqueItems(const std::vector<int64_t>& items, std::set<std::string>& seen) {
  std::vector<std::string> out;
  for (int64_t i : items) {
    std::string text = std::to_string(i);
    // insert reports whether the text was new, so the first occurrence is kept in input order:
    // 100, 20, 100 gives "100", "20".
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

util::Result<std::vector<std::string>> uniqueItems(const std::vector<TagRange>& items, std::set<std::string>& seen) {
  std::vector<std::string> out;
  for (const TagRange& r : items) {
    std::string text = RangeText(r);
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

util::Result<std::string> VlanTags::MarshalJSON() const {
  std::set<std::string> seen;
  std::vector<std::string> items = uniqueItems(Tags, seen).value_or(std::vector<std::string>{});
  for (auto& r : uniqueItems(TagRanges, seen).value_or(std::vector<std::string>{})) items.push_back(std::move(r));
  // Sorts as text, not by number: 100, 20, 3 stays in that order because '1' < '2' < '3'. Ranges
  // follow since '{' sorts after the digits.
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

util::Status VlanTags::UnmarshalJSON(std::string_view text) {
  auto parsed = vxjson::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const vxjson::JSONArray* arr = parsed->array_if();
  if (!arr) return util::Fail(util::Sprintf("cannot decode %s into a vlan list", vxjson::JSONKindName(*parsed)));
  for (const JSONValue& item : *arr) {
    // Needs both an int64 value and a numeric representation; anything else, such as the string
    // "10", falls through to the range check and then to the error.
    if (auto i = vxjson::NumberAsInt64(item); i && (item.int64_if() || item.IsNumberText())) {
      Tags.push_back(*i);
      continue;
    }
    if (item.IsObject()) {
      TagRange r;
      if (vxjson::FromJSON(item, r)) {
        // Equal ends are accepted as a range of one tag. Items read before a failure remain in
        // Tags and TagRanges.
        if (r.Begin > r.End) return util::Fail("invalid vlan tag range: being > end");
        TagRanges.push_back(r);
        continue;
      }
    }
    return util::Fail(util::Sprintf("unknown vlan tag %q", CompactText(item)));
  }
  return util::Ok();
}

// Compares in stored order and with duplicates, so {10, 20} and {20, 10} differ here although
// MarshalJSON gives them the same text.
bool VlanTags::operator==(const VlanTags& o) const {
  if (Tags != o.Tags || TagRanges.size() != o.TagRanges.size()) return false;
  for (size_t i = 0; i < TagRanges.size(); ++i)
    if (TagRanges[i].Begin != o.TagRanges[i].Begin || TagRanges[i].End != o.TagRanges[i].End) return false;
  return true;
}

void EncodeJSON(vxjson::Writer& w, const VlanTags& v) {
  auto text = v.MarshalJSON();
  // Goes through MarshalJSON and parses the result back, so a nested list gets the same
  // deduplication and order as a standalone one. On failure the error is recorded on the writer
  // and null is written in the value's place.
  auto parsed = text ? vxjson::Parse(*text) : util::Result<JSONValue>(std::unexpected(text.error()));
  if (!parsed) {
    w.SetError(parsed.error());
    w.Null();
    return;
  }
  w.Value(*parsed);
}

void DecodeJSON(const JSONValue& j, VlanTags& v, vxjson::DecodeContext& c) {
  // Null leaves the current value untouched; other input is appended to it by UnmarshalJSON.
  if (j.IsNull()) return;
  if (!v.UnmarshalJSON(CompactText(j))) c.Mismatch(j, "domain.VlanTags");
}

util::Status VarList::UnmarshalJSON(std::string_view text) {
  JSONObject settings = JSONObject::New();
  if (auto st = vxjson::Decode(text, settings); !st) return st;
  JSONObject addresses = JSONObject::New(), ports = JSONObject::New();
  constexpr std::string_view kAddr = "suricata.address_groups.", kPort = "suricata.port_groups.";
  if (!settings.IsAbsent()) {
    for (const auto& [key, v] : settings) {
      bool addr = key.starts_with(kAddr);
      if (!addr && !key.starts_with(kPort)) continue;
      // Strips the prefix and uppercases the rest to match the names in JSONFields:
      // "suricata.port_groups.http_ports" becomes "HTTP_PORTS".
      std::string name = util::ToUpper(std::string_view(key).substr(addr ? kAddr.size() : kPort.size()));
      std::string value;
      if (const std::string* s = v.string_if()) {
        value = *s;
      } else {
        // The group fields are strings, so other values are turned into text first, as 8080 into
        // "8080"; one without a string form becomes empty.
        auto form = vxjson::ValueAsString(v);
        value = form ? form->first : "";
      }
      (addr ? addresses : ports).Set(std::move(name), std::move(value));
    }
  }
  // Must come after the loop, so that the caller's value replaces any home_net found in the
  // settings.
  addresses.Set("HOME_NET", AddressGroups.HomeNet);
  if (auto st = vxjson::FromJSON(JSONValue(addresses), AddressGroups); !st)
    return util::Fail(util::Errorf("unmarshaling address groups: %w", st.error()));
  if (!ports.empty())
    if (auto st = vxjson::FromJSON(JSONValue(ports), PortGroups); !st)
      return util::Fail(util::Errorf("unmarshaling port groups: %w", st.error()));
  return util::Ok();
}

util::Result<std::string> TenantBag::MarshalJSON() {
  if (cache_.empty()) {
    // Reorders the public Tenants vector itself, not a copy.
    std::sort(Tenants.begin(), Tenants.end(), [](const Tenant& a, const Tenant& b) { return a.ID < b.ID; });
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    auto text = vxjson::Encode(Tenants, opts);
    if (!text) return std::unexpected(text.error());
    cache_ = std::move(*text);
    fileapi::StringReader r(cache_);
    auto sum = fileapi::HexSHA256(&r);
    if (!sum) return std::unexpected(sum.error());
    GeneratorID = *sum;
  }
  // cache_ is inserted verbatim because the generator id is the hash of exactly these bytes;
  // re-encoding them here could break that match.
  return util::Sprintf(R"({"generator-id":%q,"tenant-bag":%s})", GeneratorID, cache_);
}

std::string String(const CIDRBlocks& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i)
    out += (i ? ", " : "") + blocks[i].Address + "/" + std::to_string(blocks[i].PrefixLength);
  return out;
}

const CIDRBlocks& PrivateCIDRBlocks() {
  // Built once, so the returned reference stays valid for callers.
  static const CIDRBlocks kBlocks = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}};
  return kBlocks;
}

}  // namespace tavrin::domain
