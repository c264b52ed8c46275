/*
 * Ranks access levels and converts a sensor's endpoint and package lists from and to JSON.
 * Decoding reads the whole text into plain records first, so a failure returns the error and no
 * partial list.
 */
#include "lib/metadata/apirecords.h"

#include "lib/vxjson/codec.h"

namespace tavrin::metadata {

// Matching is exact and case-sensitive, so "RW" ranks 0 like any unknown text.
int MorskApidNeededAccessLevel::Rank() const {
  if (level == AccessRead) return 1000;
  if (level == AccessRW) return 2000;
  if (level == AccessGlobalAdmins) return 4000;
  if (level == AccessSystemOnly) return 8000;
  return 0;
}

const std::vector<MorskApidDataField>& ConfirmationCommandResponseFieldMD() {
  // Built on the first call and kept, so the returned reference stays valid and later calls copy
  // nothing.
  static const std::vector<MorskApidDataField> fields = [] {
    MorskApidDataField url;
    url.Name = "confirmation-url";
    url.Type = "link";
    url.Required = true;
    url.Description = "The tavrin internal definition of a confirmation url field";
    MorskApidDataField msg;
    msg.Name = "message";
    msg.Type = "string";
    msg.Required = true;
    msg.Description = "The tavrin internal definition of a message field";
    return std::vector<MorskApidDataField>{url, msg};
  }();
  return fields;
}

util::Result<EndpointList> DecodeEndpointList(std::string_view json) {
  EndpointList list;
  if (auto st = vxjson::Decode(json, list); !st) return std::unexpected(st.error());
  return list;
}

util::Result<PackagesMeta> PackagesMeta::Decode(std::string_view json) {
  std::vector<MorskApidPackageInfo> items;
  if (auto st = vxjson::Decode(json, items); !st) return std::unexpected(st.error());
  PackagesMeta out;
  // Moves each record into its own shared object; items is not used afterwards.
  for (auto& p : items) out.Packages.push_back(std::make_shared<MorskApidPackageInfo>(std::move(p)));
  return out;
}

util::Result<std::string> PackagesMeta::Encode() const {
  std::string out;
  vxjson::Writer w(out);
  w.BeginArray();
  for (const auto& p : Packages) {
    // A null pointer is written as JSON null, which keeps the positions of the other packages.
    if (p)
      vxjson::Codec<MorskApidPackageInfo>::Encode(w, *p);
    else
      w.Null();
  }
  w.EndArray();
  w.Finish();
  if (!w.ok()) return std::unexpected(*w.error());
  return out;
}

}  // namespace tavrin::metadata
