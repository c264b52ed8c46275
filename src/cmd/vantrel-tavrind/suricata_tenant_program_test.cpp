// Suricata VLAN tenants and the YARA rule-file upload on the running
// program over loopback HTTPS with curl: a user of an organisation, signed
// in through the login route, makes a tenant of its sensor policy, reads it
// back, is refused an invalid VLAN list, and uploads a rule file that lands
// as one archive blob in the content directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vantrel-tavrind/testsupport/program.h"
#include "domain/records.h"
#include "domain/suricata.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "sensordb/sensordb.h"
#include "testing/archives.h"
#include "testing/testing.h"

namespace tavrin::cmd::vantrel_tavrind {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the sorted file names directly under `dir`; subdirectories are neither listed nor entered.
// A missing directory gives an empty list, so an "is empty" check on it passes too.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  // A directory iterator promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the server twice over one data directory: the first run creates the users and the
// organisation over the API, the second serves the test. Between them the fixture writes the two
// policies straight into the store, so the test body starts with a running server, alice's token
// and both policy IDs.
class SuricataTenantProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_PROGRAM("curl");
    TAVRIN_REQUIRE_PROGRAM("tar");
    fs::create_directories(tmp_);
    auto made = s_.Cmd({"create-user", "-a", "root"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto reset = RunWithInput({"-c", s_.conf, "reset-password", "-p", "root"}, "Root-pass-1\n");
    ASSERT_EQ(reset.status, 0) << reset.err;
    Start();
    const std::string admin = Login(s_, "root", "Root-pass-1");
    ASSERT_FALSE(admin.empty());

    // An organisation and its user with exactly the actions under test.
    ASSERT_EQ(Curl(s_, "POST", "/tenants", admin, R"({"tenant_id":"acme","name":"Acme"})").status, 200);
    alice_ = UserWith(s_, admin, "alice", "list_policies,edit_policies,edit_suricata_policies,edit_yara_rulesets",
                      "acme");
    ASSERT_FALSE(alice_.empty());

    // The policy routes are not served yet: the organisation's Suricata
    // policy and sensor policy are written through the store while the
    // server is stopped.
    ASSERT_EQ(srv_->Stop(), 0) << srv_->p.Describe();
    {
      // These paths must name the same places under the data directory that the program uses, or
      // the restarted server would not find the records. The inner block ends the store's use
      // before Start runs the server again.
      domain::LocalFileStoreConfig local;
      local.DataPath = s_.data;
      local.DatabasePath = (fs::path(s_.data) / "sensor-catalog").string();
      local.SecretsPath = (fs::path(s_.data) / "secrets").string();
      local.FileContentPath = (fs::path(s_.data) / "file-content").string();
      local.BundlesPath = (fs::path(s_.data) / "bundle-files").string();
      local.SuricataModifierFilesPath = (fs::path(s_.data) / "updater/suricata/config-files").string();
      local.SuricataSourcesPath = (fs::path(s_.data) / "updater/suricata/sources").string();
      auto db = sensordb::OpenDatabase(local, sensordb::OpenOptions{});
      ASSERT_TRUE(db) << db.error().Message();
      domain::SuricataPolicy rules;
      rules.Name = "acme rules";
      rules.TenantID = "acme";
      rules.CreatedBy = rules.UpdatedBy = "root";
      auto st = (*db)->AddSuricataPolicy(rules);
      ASSERT_TRUE(st) << st.error().Message();
      // The add call fills in the ID of the record passed to it, so it is read only after the call
      // has succeeded.
      suricata_ = rules.ID;
      domain::Policy sensors;
      sensors.Name = "acme sensors";
      sensors.TenantID = "acme";
      sensors.EnableSuricataVLAN = true;
      sensors.CreatedBy = sensors.UpdatedBy = "root";
      st = (*db)->AddPolicy(sensors);
      ASSERT_TRUE(st) << st.error().Message();
      policy_ = sensors.ID;
      (*db)->Close();
    }
    Start();
    // Replaces the token of the first run with one issued by the server now running.
    alice_ = Login(s_, "alice", "User-pass-1");
    ASSERT_FALSE(alice_.empty());
  }

  // The new child is started before the assignment releases the old Server, so an earlier one must
  // already be stopped or both would want the same port. TMPDIR points into the site's directory,
  // which lets the test see what the server leaves there.
  void Start() {
    srv_ = std::make_unique<Server>(s_, std::vector<std::string>{}, std::vector<std::string>{"TMPDIR=" + tmp_.string()});
    ASSERT_TRUE(srv_->p.WaitForPort(s_.port, 90s)) << srv_->p.Describe();
  }

  Site s_;
  // Initialised from `s_`, so it must stay declared after it. `srv_` also follows `s_` and is
  // therefore destroyed before the site's directory.
  fs::path tmp_ = s_.dir / "tmp";
  std::unique_ptr<Server> srv_;
  std::string alice_;
  int64_t suricata_ = 0, policy_ = 0;
};

TEST_F(SuricataTenantProgram, TenantsAndARuleFileUpload) {
  // VLAN IDs 0 and 4095 are reserved in 802.1Q, so the two requests try both ends just outside 1
  // to 4094. The validation route answers 200 and puts the verdict in the body, while creation
  // refuses with 400.
  auto check = Curl(s_, "POST", "/suricata/validateVLAN", alice_, R"({"vlan":[0]})");
  EXPECT_EQ(check.status, 200);
  EXPECT_FALSE(check.json.object_if()->AsBoolean("isValid"));
  EXPECT_THAT(check.Text("err"), ::testing::StartsWith("validating vlan IDs: "));
  auto invalid = Curl(s_, "POST", "/suricata/tenants", alice_,
                      util::Sprintf(R"({"name":"lab","policyID":%d,"suricataPolicyID":%d,"vlan":[4095]})", policy_,
                                    suricata_));
  EXPECT_EQ(invalid.status, 400) << invalid.body;

  // The list mixes both accepted forms: the single ID 100 and the range 200 to 210.
  auto made = Curl(s_, "POST", "/suricata/tenants", alice_,
                   util::Sprintf(R"({"name":"lab","policyID":%d,"suricataPolicyID":%d,
                                     "vlan":[100,{"rangeBegin":200,"rangeEnd":210}]})",
                                 policy_, suricata_));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = made.json.object_if()->AsInt64("id");
  EXPECT_EQ(made.Text("createdBy"), "alice");
  // The query flag asks for the Suricata policy inside each tenant; its name below is the one
  // SetUp stored.
  auto listed = Curl(s_, "GET", util::Sprintf("/suricata/tenants/bySensorPolicy/%d?loadSuricataPolicy=true", policy_),
                     alice_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto* tenants = listed.json.array_if();
  ASSERT_TRUE(tenants && tenants->size() == 1) << listed.body;
  EXPECT_EQ((*tenants)[0].object_if()->AsInt64("id"), id);
  EXPECT_EQ((*tenants)[0].object_if()->AsObject("suricataPolicy").AsString("name"), "acme rules");
  EXPECT_EQ(Curl(s_, "GET", "/suricata/tenants/999", alice_).body, Error("Suricata tenant not found"));
  EXPECT_EQ(Curl(s_, "DELETE", "/suricata/tenants/999", alice_).body, Error("Suricata tenant not found"));

  // One rule file: a new archive blob named by its hash, nothing else left.
  const std::string rule = s_.dir.Write("a.yar", "rule a { condition: true }\n").string();
  // curl splits the argument at "=": the form field is "rules:malware" and "@" sends the file's
  // contents. The part after the colon comes back as the namespace in the manifest.
  auto upload = Curl(s_, "POST", "/yara/rules", alice_, "", {"rules:malware=@" + rule});
  ASSERT_EQ(upload.status, 201) << upload.body;
  EXPECT_EQ(upload.Text("name"), "yara-single-sensor.tar.gz");
  const fs::path content = fs::path(s_.data) / "file-content";
  const fs::path blob = content / upload.Text("hash");
  ASSERT_TRUE(fs::exists(blob)) << blob;
  // The shell output keeps the newline that cut prints, hence the one added to the expected hash.
  EXPECT_EQ(testing::Shell("sha256sum '" + blob.string() + "' | cut -d' ' -f1"), upload.Text("hash") + "\n");
  // The member order matters here: manifest.json comes second, which is why members[1] is read
  // below.
  EXPECT_EQ(testing::Shell("tar tzf '" + blob.string() + "'"), "a.yar\nmanifest.json\n");
  const auto members = testing::ReadTarGz(testing::ReadFile(blob));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_THAT(members[1].content, HasSubstr(R"("namespace":"malware")"));
  // A SHA-256 in hex has 64 characters, so a leftover file with a name of another length fails
  // here.
  for (const auto& name : Names(content)) EXPECT_EQ(name.size(), 64u) << "left in the content directory: " << name;
  EXPECT_TRUE(Names(tmp_).empty()) << "form files left behind";
  EXPECT_EQ(Curl(s_, "POST", "/yara/rules", alice_, R"({"rules":1})").body,
            Error("unable to read multi-part form data for yara rule files"));

  EXPECT_EQ(Curl(s_, "DELETE", util::Sprintf("/suricata/tenants/%d", id), alice_).status, 204);
  // The server has ended before the audit files are read, so it can no longer be writing to them.
  EXPECT_EQ(srv_->Stop(), 0);
  std::string audit;
  // Joins the files in whatever order they come; each check below looks for one piece of text, so
  // neither file names nor order matter.
  for (const auto& e : fs::directory_iterator(fs::path(s_.data) / "audit")) audit += testing::ReadFile(e.path());
  EXPECT_THAT(audit, HasSubstr(util::Sprintf("Added suricata tenant: %d - lab", id)));
  EXPECT_THAT(audit, HasSubstr(util::Sprintf("Deleted Suricata tenant: %d", id)));
  EXPECT_THAT(audit, HasSubstr("YaraCreateSucceeded"));
}

}  // namespace
}  // namespace tavrin::cmd::vantrel_tavrind
