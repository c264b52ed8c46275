// A fresh store for the tests of Suricata content: the two mirror
// directories in the test's directory, small Suricata defaults (two
// settings, the three empty modifier files, two disabled URL sources), and
// helpers that make policies, stored files and parsed rules.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "domain/defaultmeta.h"
#include "domain/suricata.h"
#include "sensordb/testsupport/testsupport.h"
#include "updater/suricata/parser.h"

namespace tavrin::sensordb::testsupport {

// Suricata tests share one constant set of defaults, built on the first call and kept for the
// whole process. The fixture passes that function to the store through its options and creates the
// mirror directories while making the configuration, so both are in place before the store opens.
// Policies, sources and modifier files are built as plain records that reach the store only when a
// test hands them over, while sensor policies are inserted with SQL. Rules are parsed from text
// without a store.
inline const domain::DefaultMeta& SuricataTestDefaults() {
  static const domain::DefaultMeta d = [] {
    domain::DefaultMeta m;
    auto s = std::make_shared<domain::SuricataDefaults>();
    s->Settings = vxjson::JSONObject({{"suricata.eve", true}, {"suricata.address_groups.external_net", "!$HOME_NET"}});
    s->Config = {.EnableFlowbits = false, .DeleteDisabledRules = false};
    for (const char* name : {"disable.conf", "enable.conf", "modify.conf"}) {
      domain::SuricataModifierFile f;
      f.Name = name;
      // Id 0 goes with the status "empty": there is no stored file behind the entry.
      f.FileID = 0;
      f.Status = "empty";
      s->ModifierFiles.push_back(f);
    }
    // The pairs are spelled out because a loop over a braced list needs elements of one deducible
    // type.
    for (const auto& [name, url] : {std::pair{"Vantrel Feed", "https://rules.example/vantrel.rules"},
                                    std::pair{"ET Open", "https://rules.example/emerging.rules.tar.gz"}}) {
      domain::SuricataSource src;
      src.Name = name;
      src.URL = url;
      src.EntityType = "url";
      s->Sources.push_back(src);
    }
    m.DefaultSuricataPolicySettings = std::move(s);
    return m;
  }();
  return d;
}

class SuricataStoreTest : public FreshStoreTest {
 protected:
  domain::LocalFileStoreConfig Config() override {
    auto c = StoreConfig(dir_);
    c.SuricataModifierFilesPath = (dir_ / "updater/suricata/config-files").string();
    c.SuricataSourcesPath = (dir_ / "updater/suricata/sources").string();
    // The configuration is made again on a reopen; creating a directory that already exists is no
    // error, so the mirrored files stay.
    std::filesystem::create_directories(c.SuricataModifierFilesPath);
    std::filesystem::create_directories(c.SuricataSourcesPath);
    return c;
  }
  OpenOptions Options() override {
    auto o = StoreOptions();
    // The function is passed, not its result, so the defaults are built when it is first called.
    o.policy_defaults = &SuricataTestDefaults;
    return o;
  }

  // Both paths come from the open store's configuration, so they can be asked for only while db_
  // is set.
  std::filesystem::path ModifierDir() const { return db_->Config().SuricataModifierFilesPath; }
  std::filesystem::path SourceDir() const { return db_->Config().SuricataSourcesPath; }

  static domain::SuricataPolicy Record(const std::string& name, const std::string& tenant = "t1") {
    domain::SuricataPolicy p;
    p.Name = name;
    p.TenantID = tenant;
    p.CreatedBy = p.UpdatedBy = "maker";
    return p;
  }
  // The policy is a copy: the caller's record does not receive the id, so use the returned one.
  int64_t Add(domain::SuricataPolicy p) {
    auto st = db_->AddSuricataPolicy(p);
    EXPECT_TRUE(st) << st.error().Message();
    return p.ID;
  }
  domain::SuricataPolicy Get(int64_t id) {
    auto p = db_->GetSuricataPolicy(id);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : domain::SuricataPolicy{};
  }
  // A file source backed by a stored file, as the API layer hands it over.
  static domain::SuricataSource FileSource(const std::string& name, int64_t file_id, bool enabled = true) {
    domain::SuricataSource s;
    s.Name = name;
    s.EntityType = "file";
    s.FileID = file_id;
    s.Enabled = enabled;
    return s;
  }
  // Disabled unless the test says otherwise, while FileSource and ModifierFile are enabled by
  // default.
  static domain::SuricataSource URLSource(const std::string& name, const std::string& url, bool enabled = false) {
    domain::SuricataSource s;
    s.Name = name;
    s.URL = url;
    s.EntityType = "url";
    s.Enabled = enabled;
    return s;
  }
  static domain::SuricataModifierFile ModifierFile(const std::string& name, int64_t file_id, bool enabled = true) {
    domain::SuricataModifierFile f;
    f.Name = name;
    f.FileID = file_id;
    f.Enabled = enabled;
    f.Status = "loaded";
    return f;
  }
  // A sensor policy of the tenant that refers to the Suricata policy (none:
  // 0).
  int64_t SensorPolicy(const std::string& name, int64_t suricata_policy_id = 0, const std::string& tenant = "t1") {
    // Without a Suricata policy the column is left out of the insert and takes its default, rather
    // than holding 0 as if that were an id.
    if (suricata_policy_id)
      Exec("INSERT INTO Policy (Name, SuricataPolicyID) VALUES (?, ?)", {name, suricata_policy_id});
    else
      Exec("INSERT INTO Policy (Name) VALUES (?)", {name});
    // The lookup goes by name alone, so names must differ within a test even between tenants.
    const int64_t id = Count("SELECT ID FROM Policy WHERE Name = ?", {name});
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('policy', ?, ?)",
         {std::to_string(id), tenant});
    return id;
  }
  // Parsed rules of one rule file.
  static std::vector<domain::RulePtr> ParseRules(const std::string& text, const std::string& file = "local.rules") {
    std::vector<std::unique_ptr<fileapi::FsFile>> files;
    files.push_back(updater::suricata::RuleText(file, text));
    auto parsed = updater::suricata::Parse(std::move(files));
    EXPECT_FALSE(parsed.error) << parsed.error->Message();
    // Without a rule set the result is an empty list, so a caller can go through it after a
    // failure.
    return parsed.rules ? parsed.rules->List : std::vector<domain::RulePtr>{};
  }
  static unsigned Mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and special bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
};

}  // namespace tavrin::sensordb::testsupport
