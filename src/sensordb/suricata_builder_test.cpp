/*
 * Runs the store's builder-input operations against a fresh store and compares three results: the
 * policy handed over, the files left in the modifier directory and the rule rows left in the
 * database. The fixture adds policies, with modifiers going in by plain SQL, and then asks for the
 * input by policy ID. That call reads the policy, writes or removes its generated modifier file
 * and fills in sources and modifiers if automation is on. Building an input therefore has side
 * effects, and several cases depend on what an earlier call left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "domain/crypt.h"
#include "domain/suricata.h"
#include "lib/fileapi/hash.h"
#include "sensordb/sensordb.h"
#include "sensordb/storelock.h"
#include "sensordb/testsupport/suricata.h"
#include "testing/testing.h"
#include "updater/storage/policy.h"

namespace tavrin::sensordb::suricata_builder_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using updater::suricata::ResourceType;

class SuricataBuilderTest : public testsupport::SuricataStoreTest {
 protected:
  // Starts from the base fixture's options so that the crypter is the one difference; the case on
  // secret headers needs them sealed in the table.
  OpenOptions Options() override {
    auto o = SuricataStoreTest::Options();
    o.crypter_factory = nullptr;  // the stored-secret form of the server
    return o;
  }
  // A policy with two parsed rules and, unless `modifiers` is 0, that
  // many stored modifiers.
  int64_t WithContent(domain::SuricataPolicy p, int modifiers) {
    // Two rules, so that a later count tells "kept" (2) from "cleared" (0).
    const int64_t id = Add(std::move(p));
    EXPECT_TRUE(db_->ReplaceSuricataRules(
        id, ParseRules("alert ip any any -> any any (sid:1;)\nalert ip any any -> any any (sid:2;)\n")));
    // Modifier i matches sid i+1, so a count of 2 stores "- sid:1" and "- sid:2".
    for (int i = 0; i < modifiers; ++i)
      Exec(
          "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, "
          "Comment) VALUES (?, '-', 'sid', ?, '', '', '')",
          {id, std::to_string(i + 1)});
    return id;
  }
  // A failure is recorded here and an empty policy returned, so callers can dereference the result
  // without a check of their own.
  domain::BuilderPolicyPtr Input(int64_t id) {
    auto in = db_->GetSuricataUpdaterPolicyFromID(id);
    EXPECT_TRUE(in) << in.error().Message();
    return in ? *in : std::make_shared<updater::storage::Policy>();
  }
  static std::vector<std::string> URLs(const std::vector<updater::suricata::Resource>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.URL ? r.URL->String() : "<none>");
    return out;
  }
  // Whether the builder takes the input; the store leaves the interval
  // zero, which the builder's check refuses on its own.
  static bool Accepted(const updater::storage::Policy& in) {
    // The interval is set on a copy, so the input under test stays as the store returned it.
    auto p = in;
    p.UpdateInterval = std::chrono::hours(1);
    auto st = p.Validate();
    EXPECT_TRUE(st) << st.error().Message();
    return static_cast<bool>(st);
  }
  int64_t Rules(int64_t id) { return Count("SELECT count(*) FROM SuricataRules WHERE SuricataPolicyID = ?", {id}); }
  // Repeats the naming of modifierFilePath: policy 7 has 7.modifiers.conf. The two must change
  // together.
  fs::path Generated(int64_t id) const { return ModifierDir() / (std::to_string(id) + ".modifiers.conf"); }
  std::vector<std::string> ModifierDirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ModifierDir())) out.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sources and modifiers are handed over under automation only, and an input that ends up with no
// sources clears the policy's parsed rules. With automation off, even an enabled source gives 0
// sources, 0 modifiers and 0 rules left; with one enabled source the input has 1 source and both
// rules stay.
TEST_F(SuricataBuilderTest, AutomationDecidesWhatIsBuilt) {
  struct Case {
    std::string name;
    bool automation;
    bool source_enabled;
    size_t sources, modifiers;
    int64_t rules_left;
  };
  const Case cases[] = {
      {"automation off", false, true, 0, 0, 0},
      {"every source disabled", true, false, 0, 1, 0},
      {"a source enabled", true, true, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Record("p " + c.name);
    rec.RulesAutomation = c.automation;
    // The second source is disabled in each case, so a count of 1 also shows that disabled sources
    // are dropped.
    rec.Sources = {URLSource("feed", "https://rules.example/a.rules", c.source_enabled),
                   URLSource("off", "https://rules.example/b.rules", false)};
    const int64_t id = WithContent(rec, 1);
    auto in = Input(id);
    EXPECT_EQ(in->ID, id);
    EXPECT_EQ(in->Sources.size(), c.sources);
    EXPECT_EQ(in->Modifiers.size(), c.modifiers);
    EXPECT_EQ(Rules(id), c.rules_left) << "without sources the parsed rules go";
    if (c.sources) {
      EXPECT_EQ(URLs(in->Sources), std::vector<std::string>{"https://rules.example/a.rules"});
      EXPECT_EQ(in->Sources[0].ID, std::to_string(Get(id).Sources[0].ID)) << "resources carry their row IDs";
    }
    // The modifier file is generated before automation is looked at, so it exists even in the case
    // that hands over no modifiers.
    EXPECT_TRUE(fs::exists(Generated(id))) << "the stored modifiers are written either way";
  }
}

// With UseModifierFiles set, the policy's own files replace the stored modifiers. Two stored
// modifiers are added all the same, and the single resource expected below shows that they are
// ignored.
TEST_F(SuricataBuilderTest, ModifierFilesInUseAreGivenByName) {
  const auto file = AddFile("suricata-configuration-files", "enable.conf", "sid:1\n", "t1");
  auto rec = Record("files");
  rec.RulesAutomation = true;
  rec.UseModifierFiles = true;
  rec.Sources = {URLSource("feed", "https://rules.example/a.rules", true)};
  auto enable = ModifierFile("enable.conf", file.ID);
  enable.URL = "file:///etc/passwd";  // a stored URL names no path
  // The other two slots are disabled and have file ID 0, so no mirror path is looked up for them
  // and they yield no resource.
  rec.ModifierFiles = {enable, ModifierFile("disable.conf", 0, false), ModifierFile("modify.conf", 0, false)};
  const int64_t id = WithContent(rec, 2);
  // Plants a generated file as if the policy had used stored modifiers before; building the input
  // has to remove it.
  std::ofstream(Generated(id)) << "- sid:99";

  auto in = Input(id);
  EXPECT_FALSE(fs::exists(Generated(id))) << "a generated file left from earlier is removed";
  ASSERT_EQ(in->Modifiers.size(), 1u);
  EXPECT_EQ(in->Modifiers[0].Type, ResourceType::Modifier);
  EXPECT_TRUE(Accepted(*in));
  // The mirrored copy is named by the file's ID, not by "enable.conf", and its path replaces the
  // URL stored with the record.
  EXPECT_EQ(URLs(in->Modifiers),
            std::vector<std::string>{domain::FileURL((ModifierDir() / std::to_string(file.ID)).string())});
  EXPECT_EQ(testing::ReadFile(ModifierDir() / std::to_string(file.ID)), "sid:1\n");
  const auto stored = Get(id);
  for (const auto& f : stored.ModifierFiles)
    if (f.Name == "enable.conf") {
      // The resource carries the row ID of the policy's modifier-file entry, which is a different
      // number from the ID of the stored file.
      EXPECT_EQ(in->Modifiers[0].ID, std::to_string(f.ID));
    }
  // The first call already removed the generated file, so this one meets ENOENT, which
  // removeModifierFile turns into success.
  EXPECT_EQ(Input(id)->Modifiers.size(), 1u) << "no file to remove is no failure";
}

// Follows three stored rows into one file and from there into the input. The rows cover the three
// actions, a comment of two lines, an empty comment and a modifier with a change part.
TEST_F(SuricataBuilderTest, TheStoredModifiersBecomeOneFile) {
  auto rec = Record("plain");
  rec.RulesAutomation = true;
  rec.Sources = {URLSource("feed", "https://rules.example/a.rules", true)};
  const int64_t id = Add(rec);
  Exec(
      "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue, "
      "Comment) VALUES (?, '-', 'sid', '1', '', '', 'noisy\nsince May'), (?, '+', 'msg', 'scan', '', '', ''), "
      "(?, '~', 'sid', '2', 'action', 'drop', 'block it')",
      {id, id, id});

  auto in = Input(id);
  // Each line of a comment gets its own "# ", since a bare second line would be read as a
  // modifier. An empty comment adds no line, and the last modifier has no line break after it.
  EXPECT_EQ(testing::ReadFile(Generated(id)),
            "# noisy\n# since May\n- sid:1\n+ msg:scan\n# block it\n~ sid:2 action:drop");
  EXPECT_EQ(Mode(Generated(id)), 0600u);
  EXPECT_EQ(ModifierDirEntries(), std::vector<std::string>{std::to_string(id) + ".modifiers.conf"})
      << "no temporary file stays";
  ASSERT_EQ(in->Modifiers.size(), 1u);
  EXPECT_EQ(URLs(in->Modifiers), std::vector<std::string>{domain::FileURL(Generated(id).string())});
  // The conversion types by name and does not know this one, so the store sets the type itself
  // when the file is generated.
  EXPECT_EQ(in->Modifiers[0].Type, ResourceType::Modifier) << "though its name is none of the three";
  EXPECT_TRUE(Accepted(*in));

  // Called directly, the operation replaces the file that Input wrote and returns the same path.
  auto path = db_->GenerateSuricataModifiersFile(id);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, Generated(id).string());

  // Without stored modifiers nothing is written and nothing given.
  Exec("DELETE FROM SuricataModifiers");
  // The earlier file has to go first: with no rows the operation returns before it touches the
  // directory, and the last check would find the old file.
  fs::remove(Generated(id));
  auto none = db_->GenerateSuricataModifiersFile(id);
  ASSERT_FALSE(none);
  // Callers tell "nothing stored" from a real failure by this error; GetSuricataUpdaterPolicy
  // accepts it and goes on without modifiers, as the next check shows.
  EXPECT_TRUE(none.error().Is(sql::ErrNoRows));
  EXPECT_THAT(Input(id)->Modifiers, IsEmpty());
  EXPECT_FALSE(fs::exists(Generated(id)));
}

// The stored change value holds a line break followed by "- sid:5", which would become a modifier
// line of its own in the file. The text is validated before the file is opened, so nothing is left
// on disk.
TEST_F(SuricataBuilderTest, StoredRowsWithLineEndsAreNotWritten) {
  const int64_t id = Add(Record("old"));
  Exec(
      "INSERT INTO SuricataModifiers (SuricataPolicyID, Action, MatchKey, MatchValue, ChangeKey, ChangeValue) "
      "VALUES (?, '~', 'sid', '1', 'priority', '1' || char(10) || '- sid:5')",
      {id});
  auto path = db_->GenerateSuricataModifiersFile(id);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().Message(), HasSubstr("control character"));
  EXPECT_FALSE(fs::exists(Generated(id)));
  // Only ErrNoRows is tolerated while generating, so this error fails the whole input and arrives
  // with the prefix checked below.
  auto in = db_->GetSuricataUpdaterPolicyFromID(id);
  ASSERT_FALSE(in);
  EXPECT_THAT(in.error().Message(), HasSubstr("generating Suricata modifiers file: "));
}

TEST_F(SuricataBuilderTest, SourcesAreReadWhereTheStoreMirroredThem) {
  const std::string rules = "alert ip any any -> any any (sid:1;)\n";
  // The name has a directory part on purpose: the mirror path expected below keeps just
  // "local.rules", under a directory named by the SHA-256 of the content.
  const auto file = AddFile("suricata", "../local.rules", rules, "t1");
  fileapi::StringReader r(rules);
  const std::string hash = *fileapi::HexSHA256(&r);
  auto rec = Record("mirrored");
  rec.RulesAutomation = true;
  auto local = FileSource("local", file.ID);
  // Must not reach the builder; an enabled file source with a file ID gets its URL from the mirror
  // path.
  local.URL = "file:///etc/shadow";
  auto feed = URLSource("feed", "https://rules.example/a.rules", true);
  feed.Headers = {{"Authorization", {"Bearer s3cret"}}, {"Accept", {"text/plain"}}};
  rec.Sources = {local, feed, FileSource("off", file.ID, false)};
  const int64_t id = Add(rec);
  EXPECT_THAT(testsupport::Texts(*db_, "SELECT Headers FROM SuricataSources WHERE SuricataPolicyID = ? AND Name = 'feed'",
                                 {id}),
              ElementsAre(Not(HasSubstr("s3cret"))))
      << "sealed at rest";

  auto in = Input(id);
  ASSERT_EQ(in->Sources.size(), 2u);
  EXPECT_EQ(URLs(in->Sources), (std::vector<std::string>{domain::FileURL((SourceDir() / hash / "local.rules").string()),
                                                         "https://rules.example/a.rules"}));
  // "local" is no name the conversion knows; TypeSources finds the source by its ID and types it
  // from EntityType.
  EXPECT_EQ(in->Sources[0].Type, ResourceType::Source) << "typed by its kind, not its name";
  EXPECT_EQ(in->Sources[1].Type, ResourceType::Source);
  EXPECT_TRUE(Accepted(*in));
  EXPECT_THAT(in->Sources[1].Headers.at("Authorization"), ElementsAre("Bearer s3cret")) << "the builder's copy is clear";
  EXPECT_THAT(in->Sources[1].Headers.at("Accept"), ElementsAre("text/plain"));
  // The headers are opened on a copy of the sources, so reading the policy again still yields the
  // sealed value.
  EXPECT_THAT(Get(id).Sources[1].Headers.at("Authorization"), Not(ElementsAre("Bearer s3cret")))
      << "a read of the policy stays sealed";
}

// Both switches are optional, and an unset one counts as false. The policy passed in holds just an
// ID and the switches, because the operation takes them from its argument and does not reload the
// policy.
TEST_F(SuricataBuilderTest, SwitchesNeverSetAreOff) {
  struct Case {
    std::optional<bool> flowbits, delete_disabled;
    bool want_flowbits, want_delete;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {true, false, true, false},
      {false, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const int64_t id = Add(Record("switches " + std::to_string(n++)));
    domain::SuricataPolicy p;
    p.ID = id;
    p.Config.EnableFlowbits = c.flowbits;
    p.Config.DeleteDisabledRules = c.delete_disabled;
    auto in = db_->GetSuricataUpdaterPolicy(p);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*in)->EnsureFlowbits, c.want_flowbits);
    EXPECT_EQ((*in)->DeleteDisabled, c.want_delete);
    EXPECT_THAT((*in)->Sources, IsEmpty());
  }
}

// One policy that fails makes the call for all of them fail, and the inputs already built for the
// others are not returned. The tenant filter is checked first, while both policies still build.
TEST_F(SuricataBuilderTest, TheInputsOfAllPoliciesFailAsAWhole) {
  auto a = Record("a");
  const int64_t first = WithContent(a, 1);
  const int64_t second = WithContent(Record("b", "t2"), 1);
  auto all = db_->GetSuricataUpdaterPolicies(std::nullopt);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<int64_t> ids;
  for (const auto& p : *all) ids.push_back(p->ID);
  EXPECT_THAT(ids, ElementsAre(first, second));
  auto t2 = db_->GetSuricataUpdaterPolicies(std::string("t2"));
  ASSERT_TRUE(t2);
  ASSERT_EQ(t2->size(), 1u);
  EXPECT_EQ((*t2)[0]->ID, second);

  // A directory where the second policy's file goes: its rename fails.
  fs::remove(Generated(second));
  // The regular file was removed first because no directory can be created under its name. The
  // subdirectory is created along with it, so the target is a directory that is not empty.
  fs::create_directories(Generated(second) / "in-the-way");
  all = db_->GetSuricataUpdaterPolicies(std::nullopt);
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().Message(), HasSubstr("generating Suricata modifiers file: "));
  EXPECT_THAT(all.error().Message(), HasSubstr("moving temp file"));
  // The second name is the blocking directory itself; a leftover temporary file would be a third
  // entry.
  EXPECT_EQ(ModifierDirEntries(), (std::vector<std::string>{std::to_string(first) + ".modifiers.conf",
                                                           std::to_string(second) + ".modifiers.conf"}))
      << "the temporary file is removed";

  auto missing = db_->GetSuricataUpdaterPolicyFromID(424242);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("retrieving suricata policy 424242: "));
}

// A slot without a file is left out of the map rather than given an empty entry, so a policy
// without files yields an empty map and no error.
TEST_F(SuricataBuilderTest, FileInformationHasOneKeyPerFilledSlot) {
  const auto rules = AddFile("suricata", "all.rules", "alert ip any any -> any any (sid:1;)\n", "t1");
  const auto yaml = AddFile("suricata-configuration-files", "suricata.yaml", "%YAML 1.1\n", "t1");
  auto rec = Record("files");
  rec.RulesFileID = rules.ID;
  const int64_t only_rules = Add(rec);
  rec = Record("both");
  rec.RulesFileID = rules.ID;
  rec.ConfigFileID = yaml.ID;
  const int64_t both = Add(rec);
  const int64_t none = Add(Record("none"));
  struct Case {
    int64_t policy;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {only_rules, {"suricata-file-id"}},
      {both, {"suricata-file-id", "suricata-yaml-file-id"}},
      {none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto info = db_->GetSuricataPolicyFileInfo(c.policy);
    ASSERT_TRUE(info) << info.error().Message();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *info) keys.push_back(k);
    // The map iterates in key order, so the expected keys are listed sorted.
    EXPECT_EQ(keys, c.keys);
  }
  // Copied by value, because the result that holds the map is a temporary and ends with this
  // statement.
  const auto info = db_->GetSuricataPolicyFileInfo(only_rules)->at("suricata-file-id");
  EXPECT_EQ(info.ID, rules.ID);
  EXPECT_EQ(info.Name, "all.rules");
  // The rule text has 36 characters and the line break makes 37.
  EXPECT_EQ(info.SizeBytes, 37);
  EXPECT_EQ(info.LoadedBy, "tester");
  EXPECT_TRUE(info.LoadedAt);
  EXPECT_EQ(info.LoadedVia, domain::UploadMethod::ViaTavrin);
  EXPECT_FALSE(info.DeployedAt);
  EXPECT_FALSE(info.RulesLoaded);

  // A file whose store record is incomplete no longer reads.
  Exec("DELETE FROM ResourceTenant WHERE ResourceType = 'file' AND ResourceID = ?", {std::to_string(rules.ID)});
  // One file that cannot be read fails the whole map; the entry is not skipped.
  auto gone = db_->GetSuricataPolicyFileInfo(only_rules);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), HasSubstr(util::Sprintf("retrieving file info %d: ", rules.ID)));
  auto missing = db_->GetSuricataPolicyFileInfo(424242);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("get suricata policy 424242: "));
  EXPECT_FALSE(db_->BuildFileInfo(999));
  auto direct = db_->BuildFileInfo(yaml.ID);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->Name, "suricata.yaml");
}

// Each operation checks for the lock itself before doing anything else, so the message names the
// operation that was called and not one it would reach further down.
TEST_F(SuricataBuilderTest, TheOperationsRefuseACallerHoldingTheLock) {
  const int64_t id = WithContent(Record("locked"), 1);
  // Read before any hold is taken, so the calls under the lock need no read of their own to get
  // their argument.
  const auto p = Get(id);
  // The message of each operation's failure, "" when it succeeds.
  const auto messages = [&] {
    const auto text = [](const auto& r) { return r ? std::string() : r.error().Message(); };
    // The order here has to match the list of expected refusals below.
    return std::vector<std::string>{text(db_->GenerateSuricataModifiersFile(id)),
                                    text(db_->GetSuricataUpdaterPolicy(p)),
                                    text(db_->GetSuricataUpdaterPolicyFromID(id)),
                                    text(db_->GetSuricataUpdaterPolicies(std::nullopt))};
  };
  const std::string held = " must not be called with the sensor database lock held";
  const std::vector<std::string> refused = {"GenerateSuricataModifiersFile" + held, "GetSuricataUpdaterPolicy" + held,
                                            "GetSuricataUpdaterPolicyFromID" + held,
                                            "GetSuricataUpdaterPolicies" + held};
  {
    // Each hold has its own block, so the read side is given back before the same thread asks for
    // the write side.
    ReadHold hold(db_->DataConsistencyMutex());
    EXPECT_EQ(messages(), refused) << "under the read side";
  }
  {
    WriteHold hold(db_->DataConsistencyMutex());
    EXPECT_EQ(messages(), refused) << "under the write side";
  }
  // Four empty strings: the same calls succeed once the holds are gone, so the refusals came from
  // the lock and not from the data.
  EXPECT_EQ(messages(), std::vector<std::string>(4)) << "without the lock";
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_builder_test
