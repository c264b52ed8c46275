// What the rule-set builder is given for a Suricata policy: its sources and
// modifiers as builder resources (the stored modifiers written into the
// policy's modifier file first), and the descriptions of a policy's stored
// configuration files.

#include <cerrno>
#include <filesystem>
#include <map>

#include "domain/errors.h"
#include "domain/suricata.h"
#include "lib/fileapi/io.h"
#include "lib/logctl/logger.h"
#include "lib/util/text.h"
#include "sensordb/helpers.h"
#include "sensordb/sensordb.h"
#include "updater/storage/policy.h"

namespace tavrin::sensordb {

namespace {

// These operations reach operations that take the store lock: under the
// caller's hold they would wait for themselves.
util::Status RefuseLockHolder(SensorDB& db, std::string_view operation) {
  if (!db.DataConsistencyMutex().HeldByThisThread()) return util::Ok();
  logctl::Errorf("%s called with the sensor database lock held", operation);
  return util::Fail(util::Sprintf("%s must not be called with the sensor database lock held", operation));
}

std::vector<const domain::SuricataResourceRecord*> ResourceRecords(const auto& list) {
  std::vector<const domain::SuricataResourceRecord*> out;
  for (const auto& r : list) out.push_back(&r);
  return out;
}

// The builder takes only sources of the source type and modifiers of the
// modifier type, and refuses the whole policy otherwise. The conversion
// types an entry by its name: right for the three modifier files, but an
// operator's source name ("ET Open") and the generated modifier file are no
// names of that table. A source is typed by its kind, as its validation
// checks it; the generated file is a modifier file.
void TypeSources(std::vector<updater::suricata::Resource>& resources,
                 const std::vector<domain::SuricataSource>& sources) {
  std::map<std::string, const domain::SuricataSource*> by_id;
  for (const auto& s : sources) by_id.emplace(std::to_string(s.ID), &s);
  for (auto& r : resources) {
    auto it = by_id.find(r.ID);
    if (it == by_id.end()) continue;
    auto type = domain::UpdaterResourceType(util::ToLower(util::TrimSpace(it->second->EntityType)));
    if (type) r.Type = *type;
  }
}

}  // namespace

std::string SensorDB::modifierFilePath(int64_t suricata_policy_id) const {
  return (std::filesystem::path(config_.SuricataModifierFilesPath) /
          util::Sprintf("%d.modifiers.conf", suricata_policy_id))
      .string();
}

util::Status SensorDB::removeModifierFile(int64_t suricata_policy_id) {
  auto st = filer().Remove(modifierFilePath(suricata_policy_id));
  if (st) return st;
  const auto* pe = st.error().As<fileapi::PathError>();
  if (pe && pe->Errno == ENOENT) return util::Ok();
  return st;
}

util::Result<std::string> SensorDB::GenerateSuricataModifiersFile(int64_t suricata_policy_id) {
  if (auto st = RefuseLockHolder(*this, "GenerateSuricataModifiersFile"); !st) return util::Fail(st.error());
  auto modifiers = GetSuricataRulesModifiers(suricata_policy_id, "");
  if (!modifiers) return util::Fail(modifiers.error());
  if (modifiers->empty()) return util::Fail(sql::ErrNoRows);
  // Rows stored before line breaks were refused would add lines.
  for (const auto& m : *modifiers)
    if (auto st = m.ValidateText(); !st) return util::Fail(util::Errorf("modifier %d: %w", m.ID, st.error()));
  if (config_.SuricataModifierFilesPath.empty()) return util::Fail("no Suricata modifier-file directory is configured");
  fileapi::StringReader content(domain::String(*modifiers));
  return replaceFileWhole(config_.SuricataModifierFilesPath, util::Sprintf("%d.modifiers.conf", suricata_policy_id),
                          "modifier file", content);
}

util::Result<domain::BuilderPolicyPtr> SensorDB::GetSuricataUpdaterPolicy(const domain::SuricataPolicy& policy) {
  if (auto st = RefuseLockHolder(*this, "GetSuricataUpdaterPolicy"); !st) return util::Fail(st.error());
  auto out = std::make_shared<updater::storage::Policy>();
  out->ID = policy.ID;

  std::vector<domain::SuricataModifierFile> modifiers;
  if (policy.UseModifierFiles) {
    if (auto st = removeModifierFile(policy.ID); !st)
      logctl::Warnf("removing %q: %v", modifierFilePath(policy.ID), st.error());
    modifiers = policy.ModifierFiles;
  } else {
    auto path = GenerateSuricataModifiersFile(policy.ID);
    if (path) {
      domain::SuricataModifierFile generated;
      generated.Enabled = true;
      generated.Name = std::filesystem::path(*path).filename().string();
      generated.URL = domain::FileURL(*path);
      modifiers.push_back(std::move(generated));
    } else if (!path.error().Is(sql::ErrNoRows)) {
      return util::Fail(util::Errorf("generating Suricata modifiers file: %w", path.error()));
    }
  }

  if (policy.RulesAutomation) {
    // The builder reads file-backed entries where the store mirrored them,
    // whatever URL the records carry, and is given the sources' secret
    // headers in the clear.
    std::vector<domain::SuricataSource> sources = policy.Sources;
    for (auto& f : modifiers) {
      if (!f.Enabled || f.FileID.value_or(0) <= 0) continue;
      auto path = modifierFileMirrorPath(f);
      if (!path) return util::Fail(util::Errorf("locating modifier file %q: %w", f.Name, path.error()));
      f.URL = domain::FileURL(*path);
    }
    auto st = ViewOnPool([&]() -> util::Status {
      for (auto& s : sources) {
        if (!s.Enabled) continue;
        if (s.EntityType == domain::kSourceFile && s.FileID.value_or(0) > 0) {
          auto path = sourceMirrorPath(*this, s);
          if (!path) return util::Fail(util::Errorf("locating source %q: %w", s.Name, path.error()));
          s.URL = domain::FileURL(*path);
        }
        if (auto opened = s.OpenSecretHeaders(*crypter_); !opened) return opened;
      }
      return util::Ok();
    });
    if (!st) return util::Fail(st.error());
    out->Modifiers = domain::ToSuricataResources(ResourceRecords(modifiers));
    if (!policy.UseModifierFiles)
      for (auto& m : out->Modifiers) m.Type = updater::suricata::ResourceType::Modifier;
    out->Sources = domain::ToSuricataResources(ResourceRecords(sources));
    TypeSources(out->Sources, sources);
  }

  if (out->Sources.empty())
    if (auto st = ReplaceSuricataRules(policy.ID, {}); !st)
      logctl::Infof("removing suricata rules for suricata policy %d: %v", policy.ID, st.error());
  out->EnsureFlowbits = policy.Config.EnableFlowbits.value_or(false);
  out->DeleteDisabled = policy.Config.DeleteDisabledRules.value_or(false);
  return domain::BuilderPolicyPtr(std::move(out));
}

util::Result<domain::BuilderPolicyPtr> SensorDB::GetSuricataUpdaterPolicyFromID(int64_t suricata_policy_id) {
  if (auto st = RefuseLockHolder(*this, "GetSuricataUpdaterPolicyFromID"); !st) return util::Fail(st.error());
  auto policy = GetSuricataPolicy(suricata_policy_id);
  if (!policy) return util::Fail(util::Errorf("retrieving suricata policy %d: %w", suricata_policy_id, policy.error()));
  return GetSuricataUpdaterPolicy(*policy);
}

util::Result<std::vector<domain::BuilderPolicyPtr>> SensorDB::GetSuricataUpdaterPolicies(
    const domain::TenantFilter& tenant) {
  if (auto st = RefuseLockHolder(*this, "GetSuricataUpdaterPolicies"); !st) return util::Fail(st.error());
  auto policies = GetSuricataPolicies(tenant);
  if (!policies) return util::Fail(policies.error());
  std::vector<domain::BuilderPolicyPtr> out;
  for (const auto& p : *policies) {
    auto input = GetSuricataUpdaterPolicy(p);
    if (!input) return util::Fail(input.error());
    out.push_back(std::move(*input));
  }
  return out;
}

util::Result<domain::FileInfo> SensorDB::buildFileInfo(int64_t file_id) {
  auto file = sensordb::getFileInfo(*this, file_id);
  if (!file) return util::Fail(file.error());
  domain::FileInfo out;
  out.ID = file->ID;
  out.Name = file->Name;
  out.Desc = file->Desc;
  out.SizeBytes = file->SizeBytes;
  out.LoadedAt = file->UpdatedAt;
  out.LoadedBy = file->UpdatedBy;
  out.LoadedVia = domain::UploadMethod::ViaTavrin;
  return out;
}

util::Result<domain::FileInfo> SensorDB::BuildFileInfo(int64_t file_id) {
  ReadHold hold(lock_);
  return buildFileInfo(file_id);
}

util::Result<std::map<std::string, domain::FileInfo>> SensorDB::GetSuricataPolicyFileInfo(int64_t suricata_policy_id) {
  ReadHold hold(lock_);
  auto policy = getSuricataPolicy(suricata_policy_id);
  if (!policy) return util::Fail(util::Errorf("get suricata policy %d: %w", suricata_policy_id, policy.error()));
  std::map<std::string, domain::FileInfo> out;
  for (const auto& [key, id] : policy->GetFileIDs()) {
    if (!id) continue;
    auto info = buildFileInfo(*id);
    if (!info) return util::Fail(util::Errorf("retrieving file info %d: %w", *id, info.error()));
    out.emplace(key, std::move(*info));
  }
  return out;
}

}  // namespace tavrin::sensordb
