// The process-wide registry of password-type keys (kept across restarts in
// "splatPasswords"), the union of the exporter types every sensor published
// ("policyExporterMeta", also held in memory), and the UID of the one
// sensor of a single-sensor deployment.

#include "domain/defaultmeta.h"
#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/version.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"

namespace tavrin::sensordb {

namespace {

// These are row names in GlobalStorage. Changing one leaves the value already stored under the old
// name unread, as if it had never been saved.
constexpr std::string_view kSplatPasswords = "splatPasswords";
constexpr std::string_view kPolicyExporterMeta = "policyExporterMeta";
constexpr std::string_view kSingleSensorUID = "singleSensorUID";

// Registers the password-type fields of an element tree; whether any was
// new.
bool RegisterSecretFields(const std::vector<metadata::ExporterTypeElement>& elements) {
  // The |= below evaluates its right side every time, so each secret field is registered. Writing
  // added || ... instead would stop registering after the first new one.
  bool added = false;
  for (const auto& e : elements) {
    if (e.FieldProperties) {
      const auto& f = *e.FieldProperties;
      // A noLog field counts as secret whatever its type, and an absent noLog counts as false. The
      // * takes the place of the instance name, so "token" gives "bro.exporters.*.token", which
      // also covers "bro.exporters.any.token".
      if (f.Type == "password" || f.NoLog.value_or(false))
        added |= vxjson::AddSplatPassword(util::Sprintf("bro.exporters.*.%s", f.FieldName));
    } else if (e.FieldSetProperties) {
      // The name of the set is not part of the key: a field nested at any depth is registered
      // under its own FieldName alone.
      added |= RegisterSecretFields(e.FieldSetProperties->Elements);
    }
  }
  return added;
}

}  // namespace

std::shared_ptr<const metadata::ExporterMetadata> SensorDB::policyExporterMeta() const {
  static const auto empty = std::make_shared<const metadata::ExporterMetadata>();
  // The lock covers only the copying of the pointer. A reader keeps its snapshot alive while a
  // later commit swaps in a new union, and before there is one it gets the shared empty object
  // instead of null.
  std::shared_lock hold(memo_mu_);
  return policy_exporter_meta_ ? policy_exporter_meta_ : empty;
}

util::Status SensorDB::initSplatPasswords() {
  auto saved = readGlobalValue(std::string(kSplatPasswords));
  if (!saved || saved->empty()) {
    // Never saved: the built-in policy parameters are the known passwords.
    if (const auto& md = domain::Defaults().PolicyMetadata)
      for (const auto& [key, param] : md->Properties)
        if (param && param->IsPassword()) vxjson::AddSplatPassword(key);
    return util::Ok();
  }
  // A saved registry that does not parse fails the call; there is no falling back to the built-in
  // parameters, which would lose the keys learned since.
  if (auto st = vxjson::LoadPasswordsFromJSON(*saved); !st)
    return util::Fail(util::Errorf("Failed to load splat passwords: %v", st.error()));
  return util::Ok();
}

// SetSplatPasswords takes lock_ for writing itself, so the locks are taken in the order pw_mutex_,
// then lock_.
util::Status SensorDB::saveSplatPasswords() {
  auto text = vxjson::DumpPasswordsAsJSON();
  if (!text) return util::Fail(text.error());
  return SetSplatPasswords(std::string(kSplatPasswords), *text);
}

util::Status SensorDB::CheckForNewPasswords(const metadata::ConfigMetadata& meta) {
  // Held over registering, dumping and storing together. Otherwise two checks at once could store
  // their dumps in the wrong order, and the older one would drop the other's keys.
  std::lock_guard pw(pw_mutex_);
  bool added = false;
  for (const auto& [key, param] : meta.Properties)
    if (param && param->IsPassword()) added |= vxjson::AddSplatPassword(key);
  if (!added) return util::Ok();
  auto text = vxjson::DumpPasswordsAsJSON();
  if (!text) {
    logctl::Errorf("Failed to dump splat passwords: %v", text.error());
    return util::Fail(text.error());
  }
  if (auto st = SetSplatPasswords(std::string(kSplatPasswords), *text); !st) {
    logctl::Errorf("Failed to update splat passwords: %v", st.error());
    return st;
  }
  return util::Ok();
}

util::Status SensorDB::CheckForNewExporterSecrets(const metadata::ExporterMetadata& meta) {
  std::lock_guard pw(pw_mutex_);
  bool added = false;
  for (const auto& [name, type] : meta.Types) added |= RegisterSecretFields(type.Elements);
  if (!added) return util::Ok();
  if (auto st = saveSplatPasswords(); !st)
    return util::Fail(util::Errorf("Failed to update splat passwords: %w", st.error()));
  return util::Ok();
}

util::Status SensorDB::SetSplatPasswords(const std::string& name, const std::string& json) {
  WriteHold hold(lock_);
  return writeGlobalValue(name, json);
}

util::Result<std::string> SensorDB::GetSingleSensorUID() {
  ReadHold hold(lock_);
  return readGlobalValue(std::string(kSingleSensorUID));
}

util::Status SensorDB::SetSingleSensorUID(const std::string& uid) {
  WriteHold hold(lock_);
  return writeGlobalValue(std::string(kSingleSensorUID), uid);
}

util::Status SensorDB::initPolicyExporterMeta() {
  auto saved = readGlobalValue(std::string(kPolicyExporterMeta));
  if (!saved) {
    // No row is normal for a store that has merged nothing yet: the pointer stays null and
    // policyExporterMeta() answers with the empty object.
    if (saved.error().Is(sql::ErrNoRows)) return util::Ok();
    return util::Fail(saved.error());
  }
  if (saved->empty()) return util::Ok();
  auto md = metadata::ExporterMetadata::Decode(*saved);
  if (!md) return util::Fail(md.error());
  // This trims only the copy in memory. A type dropped here no longer blocks a merge: if it was
  // stored without elements at version 9, a sensor's version 1 is now taken.
  std::erase_if(md->Types, [](const auto& entry) { return entry.second.Elements.empty(); });
  auto held = std::make_shared<const metadata::ExporterMetadata>(*std::move(md));
  std::unique_lock hold(memo_mu_);
  policy_exporter_meta_ = std::move(held);
  return util::Ok();
}

domain::ExporterMetadataPtr SensorDB::GetPolicyExporterMeta() {
  ReadHold hold(lock_);
  // The held union is shared and const, so the caller gets a copy of its own to change. A failed
  // clone gives null, which callers must check for.
  auto copy = policyExporterMeta()->Clone();
  if (!copy) {
    logctl::Errorf("GetPolicyExporterMeta failed to clone exporter metadata: %v", copy.error());
    return nullptr;
  }
  return std::make_shared<metadata::ExporterMetadata>(*std::move(copy));
}

util::Status SensorDB::mergePolicyExporterMeta(sql::SmarterTx& tx, const metadata::ExporterMetadata& sensor) {
  // Starts from the union in memory, not the stored row, and replaces it only at commit. Merges
  // must therefore run one at a time, or the later commit would lose the types of the other.
  auto merged = policyExporterMeta()->Clone();
  if (!merged) return util::Fail(merged.error());
  bool changed = false;
  for (const auto& [name, type] : sensor.Types) {
    auto held = merged->Types.find(name);
    // Equal versions keep the held type. With 1.10.0 held, 1.2.0 is skipped, since 10 is greater
    // than 2, while 1.11.0 replaces it.
    if (held != merged->Types.end() && util::CompareVersions(held->second.Version, type.Version) >= 0) continue;
    auto copy = type.Clone();
    if (!copy) return util::Fail(copy.error());
    copy->RemoveDeviceSpecificFields();
    merged->Types.insert_or_assign(name, *std::move(copy));
    changed = true;
  }
  if (!changed) return util::Ok();
  auto text = merged->Encode();
  if (!text) return util::Fail(text.error());
  // Written in the caller's transaction, so the union and the rest of that update are stored
  // together or not at all.
  if (auto r = tx.ExecRC("INSERT OR REPLACE INTO GlobalStorage (Name, Value, UpdatedAt) VALUES (?, ?, "
                         "CURRENT_TIMESTAMP)",
                         {std::string(kPolicyExporterMeta), *text});
      !r)
    return util::Fail(r.error());
  // Held only once stored: a rolled-back update leaves the old union.
  tx.OnCommit([this, held = std::make_shared<const metadata::ExporterMetadata>(*std::move(merged))] {
    std::unique_lock hold(memo_mu_);
    policy_exporter_meta_ = held;
  });
  return util::Ok();
}

}  // namespace tavrin::sensordb
