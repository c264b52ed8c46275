/*
 * Stores a Suricata policy's sources and modifier files, reads them back, completes them with
 * defaults and copies their files to disk, checking rows and directories after each step. Writes
 * run inside InTx, which hands the code under test a transaction, while Sources() and Files() read
 * through db_ for policy 1. A write fills new IDs into the vector it is given, and later checks
 * compare stored rows with those IDs. The second fixture runs the same store with the
 * stored-secret crypter and follows one secret header through the column, the read, the update and
 * an error message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/crypt.h"
#include "domain/suricata.h"
#include "lib/fileapi/hash.h"
#include "lib/vxjson/redact.h"
#include "sensordb/sensordb.h"
#include "sensordb/testsupport/suricata.h"
#include "testing/logcapture.h"

namespace tavrin::sensordb::suricata_sources_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Suricata policy 1 exists; its children are written by the helpers under
// test inside one transaction each.
class SuricataSourcesTest : public testsupport::SuricataStoreTest {
 protected:
  // The policy row gets the fixed ID 1 because Sources(), Files() and the tests pass 1 as the
  // policy ID.
  void SetUp() override {
    SuricataStoreTest::SetUp();
    Exec("INSERT INTO SuricataPolicies (ID, Name) VALUES (1, 'p')");
  }
  std::vector<domain::SuricataSource> Sources() {
    // A failed read is recorded and then answered with an empty list, since ASSERT_TRUE cannot be
    // used in a function that returns a value. A test that indexes the result needs its own size
    // check first.
    auto s = db_->getSuricataSources(*db_, 1);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : std::vector<domain::SuricataSource>{};
  }
  std::vector<domain::SuricataModifierFile> Files() {
    auto f = db_->getSuricataModifierFiles(*db_, 1);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : std::vector<domain::SuricataModifierFile>{};
  }
};

TEST_F(SuricataSourcesTest, ListsAreStoredReadAndReplacedWhole) {
  std::vector<domain::SuricataSource> sources = {URLSource("et", "https://a/x"), URLSource("et", "https://a/x"),
                                                 URLSource("other", "https://b/y")};
  // The inner ASSERT_TRUE leaves only the lambda, so the outer one is needed to stop the test when
  // the transaction fails.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->addSuricataSources(tx, 1, sources, "adder")); }));
  // The duplicate gets an ID of its own instead of the first one's, so sources[0].ID no longer
  // names a row afterwards.
  EXPECT_LT(sources[0].ID, sources[1].ID);
  EXPECT_EQ(sources[2].SuricataPolicyID, 1);
  auto read = Sources();
  ASSERT_EQ(read.size(), 2u) << "the same name and URL twice keeps one row";
  // The later of two equal entries wins: three sources go in, and the survivors are the second and
  // the third.
  EXPECT_EQ(read[0].ID, sources[1].ID);
  EXPECT_EQ(read[0].CreatedBy, "adder");
  EXPECT_EQ(read[0].Headers, domain::HeaderMap{});

  // File ID 0 stands for "no stored file" and 9 for "has one"; the two entries take the two
  // branches checked below.
  std::vector<domain::SuricataModifierFile> files = {testsupport::SuricataStoreTest::ModifierFile("enable.conf", 0),
                                                     testsupport::SuricataStoreTest::ModifierFile("modify.conf", 9)};
  // These values are set so that the test can see them dropped: an entry without a stored file
  // keeps neither its URL nor its user names.
  files[0].URL = "file:///somewhere";
  files[0].CreatedBy = files[0].UpdatedBy = "caller";
  files[1].UpdatedBy = files[1].CreatedBy = "editor";
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->updateSuricataModifierFiles(tx, 1, files)); }));
  auto stored = Files();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].ID, files[0].ID) << "the new IDs are written back";
  EXPECT_EQ(stored[1].ID, files[1].ID);
  // Without a stored file: disabled, no URL, "empty", no names, and no
  // last-modified time; with one, as sent.
  EXPECT_FALSE(stored[0].Enabled);
  EXPECT_EQ(stored[0].URL, "");
  EXPECT_EQ(stored[0].Status, "empty");
  // Joining both names checks in one comparison that each is empty.
  EXPECT_EQ(stored[0].CreatedBy + stored[0].UpdatedBy, "");
  EXPECT_EQ(stored[0].FileID, 0) << "0 is stored as given";
  EXPECT_FALSE(stored[0].UpdatedAt);
  EXPECT_TRUE(stored[1].Enabled);
  EXPECT_EQ(stored[1].Status, "loaded");
  EXPECT_EQ(stored[1].UpdatedBy, "editor");
  EXPECT_TRUE(stored[1].UpdatedAt);

  std::vector<domain::SuricataSource> none;
  // An empty new list together with the rows read before removes everything, so a caller must send
  // the full list it wants to keep.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->updateSuricataSources(tx, 1, none, read)); }));
  EXPECT_TRUE(Sources().empty());
}

TEST_F(SuricataSourcesTest, SourceFileNamesComeFromTheFileStore) {
  const auto file = AddFile("suricata", "local.rules", "alert ip any any -> any any (sid:1;)\n");
  // The second ID lies 100 past the only file added here, so looking it up fails.
  std::vector<domain::SuricataSource> sources = {testsupport::SuricataStoreTest::FileSource("mine", file.ID),
                                                 testsupport::SuricataStoreTest::FileSource("gone", file.ID + 100)};
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->addSuricataSources(tx, 1, sources, "u")); }));
  // The capture has to exist before the read, because the message is logged while file names are
  // looked up.
  testing::LogCapture logs;
  auto read = Sources();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].Filename, "local.rules");
  EXPECT_EQ(read[1].Filename, "unknown") << "a vanished file is no failure of the read";
  EXPECT_EQ(logs.Matching(R"(retrieving file info for "gone")").size(), 1u);
}

TEST_F(SuricataSourcesTest, HydrationAddsTheMissingDefaultsSorted) {
  domain::SuricataPolicy p;
  // The two given files are out of order and disable.conf is missing, so one call shows both the
  // adding and the sorting.
  p.ModifierFiles = {testsupport::SuricataStoreTest::ModifierFile("modify.conf", 4),
                     testsupport::SuricataStoreTest::ModifierFile("enable.conf", 3)};
  db_->hydrateModifierFiles(p);
  std::vector<std::string> names;
  // The -1 tells an absent file ID from the 0 that an added default carries.
  for (const auto& f : p.ModifierFiles) names.push_back(f.Name + ":" + std::to_string(f.FileID.value_or(-1)));
  EXPECT_THAT(names, ElementsAre("disable.conf:0", "enable.conf:3", "modify.conf:4"));
}

TEST_F(SuricataSourcesTest, MirrorsGoWhereTheStoreSaysWithTheOwnerAlone) {
  const std::string rules = "alert ip any any -> any any (sid:1;)\n";
  // The stored name climbs out of its directory; the copy is expected under its last component
  // alone, escape.rules.
  const auto source_file = AddFile("suricata", "../../escape.rules", rules);
  const auto modifier_file = AddFile("suricata-configuration-files", "enable.conf", "sid:1\n");
  fileapi::StringReader r(rules);
  // The directory of a source copy is named after the SHA-256 of its content, so the test computes
  // the same hash to find it.
  const std::string hash = *fileapi::HexSHA256(&r);

  domain::SuricataPolicy p;
  p.ID = 1;
  auto enabled = testsupport::SuricataStoreTest::FileSource("local", source_file.ID);
  enabled.URL = "file://" + (dir_ / "elsewhere").string();  // a stored URL names no path
  auto disabled = testsupport::SuricataStoreTest::FileSource("off", source_file.ID, false);
  auto no_file = testsupport::SuricataStoreTest::FileSource("nofile", 0);
  auto url = URLSource("feed", "https://rules.example/x");
  url.Enabled = true;
  // Of the four sources only the first is copied: the others are disabled, have file ID 0 or are
  // fetched from a URL.
  p.Sources = {enabled, disabled, no_file, url};
  p.ModifierFiles = {testsupport::SuricataStoreTest::ModifierFile("enable.conf", modifier_file.ID)};
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->mirrorSuricataFiles(tx, p)); }));

  const fs::path source_copy = SourceDir() / hash / "escape.rules";
  EXPECT_EQ(testing::ReadFile(source_copy), rules);
  EXPECT_EQ(Mode(source_copy), 0600u);
  EXPECT_EQ(Mode(source_copy.parent_path()), 0700u);
  // Modifier copies are laid out differently from sources: the file ID itself is the file name,
  // with no hash directory.
  const fs::path modifier_copy = ModifierDir() / std::to_string(modifier_file.ID);
  EXPECT_EQ(testing::ReadFile(modifier_copy), "sid:1\n");
  EXPECT_EQ(Mode(modifier_copy), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // Walking the whole tree catches strays that the path checks would miss. Two files are expected,
  // one source and one modifier.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "updater"))
    if (e.is_regular_file()) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 2u) << "the two copies, no temporary files";

  // With no sources left, the errors below can only come from the modifier file.
  p.Sources.clear();
  p.ModifierFiles[0].URL = "https://example.com/enable.conf";
  util::Status st;
  // The status is carried out of the lambda, so InTx can succeed while the mirroring inside it
  // fails.
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { st = db_->mirrorSuricataFiles(tx, p); }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(mirroring "enable.conf": cannot mirror file with scheme "https")");

  // The URL is cleared so that the scheme no longer stops the call and the unknown file ID is
  // reached.
  p.ModifierFiles[0].URL.clear();
  p.ModifierFiles[0].FileID = modifier_file.ID + 50;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { st = db_->mirrorSuricataFiles(tx, p); }));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(R"(retrieving "enable.conf" content: )"));
}

// Secret headers are sealed at rest and opened only for the rule builder;
// messages name sources by ID and name only.
class SuricataSecretHeadersTest : public SuricataSourcesTest {
 protected:
  OpenOptions Options() override {
    auto o = SuricataSourcesTest::Options();
    o.crypter_factory = nullptr;  // the stored-secret form of the server
    return o;
  }
  std::string StoredHeaders(int64_t id) {
    // Reads the raw column and so sees what is at rest, before any conversion by
    // getSuricataSources.
    auto v = testsupport::Texts(*db_, "SELECT Headers FROM SuricataSources WHERE ID = ?", {id});
    return v.empty() ? "<none>" : v[0];
  }
};

TEST_F(SuricataSecretHeadersTest, SecretsAreSealedKeptAndNeverPrinted) {
  // The token in the URL and the secret header are both planted here to be searched for in the
  // error message at the end.
  auto s = URLSource("falcon", "https://api.example/rules?token=urltoken");
  s.EntityType = "CRWD";
  s.Headers = {{"clientId", {"id-1"}}, {"clientSecret", {"hunter2"}}};
  std::vector<domain::SuricataSource> sources = {s};
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->addSuricataSources(tx, 1, sources, "u")); }));
  const std::string at_rest = StoredHeaders(sources[0].ID);
  EXPECT_THAT(at_rest, Not(HasSubstr("hunter2")));
  EXPECT_THAT(at_rest, HasSubstr(std::string(domain::kStoredSecretPrefix)));
  // Only the secret header is sealed; the client ID beside it stays readable in the column.
  EXPECT_THAT(at_rest, HasSubstr("id-1"));

  // The client hands the redacted form back: the stored secret stays.
  auto stored = Sources();
  auto edited = stored[0].Redacted();
  edited.Notes = "edited";
  std::vector<domain::SuricataSource> update = {edited};
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { ASSERT_TRUE(db_->updateSuricataSources(tx, 1, update, stored)); }));
  auto again = Sources();
  ASSERT_EQ(again.size(), 1u);
  // Compares the sealed forms, so it must run before OpenSecretHeaders puts the clear value in
  // their place. Equality shows that the old sealed text was carried over.
  EXPECT_EQ(again[0].Headers.at("clientSecret"), stored[0].Headers.at("clientSecret"));
  ASSERT_TRUE(again[0].OpenSecretHeaders(*db_->GetCrypter()));
  EXPECT_THAT(again[0].Headers.at("clientSecret"), ElementsAre("hunter2"));

  // A row written in the clear by an older server still reads.
  Exec("UPDATE SuricataSources SET Headers = ?", {R"({"clientSecret":["plain"]})"});
  auto old = Sources();
  // A value that was never sealed comes through opening unchanged.
  ASSERT_TRUE(old[0].OpenSecretHeaders(*db_->GetCrypter()));
  EXPECT_THAT(old[0].Headers.at("clientSecret"), ElementsAre("plain"));

  // The trigger makes deletes on the table fail, which forces the update into the error message
  // that lists its sources.
  Exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON SuricataSources BEGIN SELECT RAISE(ABORT, 'refused'); END");
  util::Status st;
  ASSERT_TRUE(InTx([&](sql::DBAccess& tx) { st = db_->updateSuricataSources(tx, 1, update, old); }));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(util::Sprintf(R"([{ID:%d Name:"falcon"}] => )", update[0].ID)));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("urltoken")));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("aes256")));
}

}  // namespace
}  // namespace tavrin::sensordb::suricata_sources_test
