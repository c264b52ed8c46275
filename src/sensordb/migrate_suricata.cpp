// Suricata policy settings of older databases tidied: file-ID keys, the
// rules-automation key and "suricata.enable" leave the stored settings.

#include <functional>
#include <string>
#include <vector>

#include "lib/vxjson/codec.h"
#include "sensordb/datamigrations.h"

namespace tavrin::sensordb {

// Named, not anonymous: the package's sources share unity batches.
namespace suricata_steps {

using sql::DBAccess;

struct CleanMessages {
  std::string_view prepare, scan, encode, update;
};

// Removes the keys `drop` selects from every Suricata policy's settings; a
// row without such a key is not written.
util::Status CleanSettings(DBAccess& tx, const std::function<bool(std::string_view)>& drop, const CleanMessages& msg) {
  std::vector<std::pair<int64_t, std::string>> rows_read;
  {
    auto rows = tx.QueryRC("SELECT ID, Settings from SuricataPolicies");
    if (!rows) return util::Fail(util::Errorf("querying suricata policy settings => %w", rows.error()));
    while (rows->Next()) {
      int64_t id = 0;
      std::string settings;
      if (auto st = rows->Scan(id, settings); !st) return util::Fail(util::Errorf(msg.scan, st.error()));
      rows_read.emplace_back(id, std::move(settings));
    }
    if (auto st = rows->Err(); !st) return util::Fail(util::Errorf(msg.scan, st.error()));
  }
  auto update = tx.PrepareRC("UPDATE SuricataPolicies SET Settings = ? WHERE ID = ?");
  if (!update) return util::Fail(util::Errorf(msg.prepare, update.error()));
  for (const auto& [id, text] : rows_read) {
    vxjson::JSONValue parsed;
    auto st = vxjson::Decode(text, parsed);
    const vxjson::JSONObject* settings = st ? parsed.object_if() : nullptr;
    if (!settings)
      return util::Fail(util::Errorf("unmarshaling settings for suricata policy %d => %w", id,
                                     st ? util::Error("the settings are not a JSON object") : st.error()));
    vxjson::JSONObject kept = vxjson::JSONObject::New();
    bool removed = false;
    for (const auto& [key, value] : *settings) {
      if (drop(key))
        removed = true;
      else
        kept.Set(key, value);
    }
    if (!removed) continue;
    vxjson::EncodeOptions opts;
    opts.trailing_newline = false;
    auto out = vxjson::Encode(vxjson::JSONValue(kept), opts);
    if (!out) return util::Fail(util::Errorf(msg.encode, id, out.error()));
    if (auto r = update->Exec({*out, id}); !r) return util::Fail(util::Errorf(msg.update, id, r.error()));
  }
  return util::Ok();
}

}  // namespace suricata_steps

using namespace suricata_steps;

util::Status CleanSuricataSettings(DBAccess& tx) {
  return CleanSettings(
      tx, [](std::string_view key) { return key.ends_with("-file-id") || key.ends_with("suricata.rules_automation"); },
      {"creating prepare statement to cleanup suricata policies settings => %w",
       "scanning suricata policy during settings cleanup => %w",
       "marshaling clean settings for suricata policy %d => %w",
       "cleaning suricata settings update failed for suricata policy %d => %w"});
}

util::Status CleanSuricataEnableFromSettings(DBAccess& tx) {
  return CleanSettings(tx, [](std::string_view key) { return key == "suricata.enable"; },
                       {"creating prepare statement to cleanup suricata policies settings 'suricata.enable' => %w",
                        "scanning suricata policy during settings 'suricata.enable' cleanup => %w",
                        "marshaling clean settings after removing `suricata.enable` for suricata policy %d => %w",
                        "cleaning suricata settings `suricata.enable` update failed for suricata policy %d => %w"});
}

}  // namespace tavrin::sensordb
