// Zeek package bundles: the records, their owners, the package list of
// each bundle and the sensors' direct bundles.

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/vxjson/codec.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

util::Result<std::vector<std::string>> getBundlePackageNames(sql::DBAccess& access, int64_t bundle_id) {
  std::string stored;
  if (auto st = access.QueryRow("SELECT Packages FROM BroBundle WHERE ID=?", {bundle_id}).Scan(stored); !st) {
    if (st.error().Is(sql::ErrNoRows)) return std::vector<std::string>{};
    logctl::Errorf("getBundlePackageNames failed to Scan: %v", st.error());
    return util::Fail(st.error());
  }
  // An empty list is stored as "" as well as "[]".
  if (stored.empty()) return std::vector<std::string>{};
  vxjson::JSONArray list;
  if (auto st = vxjson::Decode(stored, list); !st) return util::Fail(st.error());
  std::vector<std::string> out;
  for (const auto& v : list) {
    const std::string* name = v.string_if();
    if (!name) return util::Fail(util::Errorf("bundle %d: package names must be text", bundle_id));
    out.push_back(*name);
  }
  return out;
}

}  // namespace tavrin::sensordb
