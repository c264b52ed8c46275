/*
 * Takes databases left at an older schema step, carries them forward and compares the resulting
 * tables and blob files with what the old rows should turn into. The tests seed rows in the shape
 * of their step through BuildAt, then read the outcome back as joined text, so that one matcher
 * checks several columns of a row at once. Rows and blob files are tied together by the hash in
 * lowercase hex, which is also the file's name under the test directory. Blobs that a migration
 * should find on disk have to be written before the store is opened.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "sensordb/testsupport/legacy.h"

namespace tavrin::sensordb {
namespace files_migration_test {  // named: the test sources share unity batches

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class FileMigrationTest : public testsupport::LegacyStoreTest {
 protected:
  std::vector<std::string> Texts(sql::DBAccess& db, std::string_view q, const sql::Args& args = {}) {
    // The qualification matters: a plain Texts would find this method first and call itself.
    return testsupport::Texts(db, q, args);
  }
  std::filesystem::path Blobs() { return dir_ / "file-content"; }
  // A missing file is reported under its name and then reads as empty text. EXPECT is used because
  // ASSERT macros cannot return from a function that yields a value.
  std::string ReadBlob(const std::string& name) {
    std::ifstream in(Blobs() / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of its statement, so the bytes are on disk when this
  // returns.
  void WriteBlob(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(Blobs());
    std::ofstream(Blobs() / name, std::ios::binary) << bytes;
  }
  // Gives the hex digest that serves both as blob name and as the stored hash text. A hashing
  // error turns into an empty string.
  static std::string Sha(const std::string& bytes) {
    fileapi::StringReader r(bytes);
    return fileapi::HexSHA256(&r).value_or("");
  }
};

TEST_F(FileMigrationTest, ContentsLeaveTheDatabaseAndHashesBecomeText) {
  WriteBlob("beef", "stale bytes");
  // Rows 1 and 2 share a hash and so must share one file. Row 3 hashes to the name of the blob
  // written above, whose bytes differ from its Data.
  BuildAt(47, R"sql(
INSERT INTO FileContent (ID, SizeBytes, Hash, Data) VALUES (1, 3, X'0AFF', X'616263'), (2, 3, X'0AFF', X'616263'),
  (3, 3, X'BEEF', X'6E6577');
)sql");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  // Equal hashes write one blob; an existing blob of the name gets the
  // stored bytes.
  EXPECT_EQ(ReadBlob("0aff"), "abc");
  EXPECT_EQ(ReadBlob("beef"), "new");
  // The mode is checked on 0aff because the migration creates that file itself, while beef was
  // there before. The mask drops the file type bits and leaves the permissions.
  struct stat st {};
  ASSERT_EQ(::stat((Blobs() / "0aff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Texts(store->DB(), "SELECT ID || ':' || typeof(Hash) || ':' || Hash FROM FileContent ORDER BY ID"),
              ElementsAre("1:text:0aff", "2:text:0aff", "3:text:beef"));
  EXPECT_THAT(Texts(store->DB(), "SELECT name FROM pragma_table_info('FileContent') WHERE name = 'Data'"),
              ::testing::IsEmpty());
}

TEST_F(FileMigrationTest, ModifierFilesRewrittenIntoNewBlobs) {
  // The rewrite puts a plus sign in place of the first of the two leading spaces and leaves the
  // comment and the blank line alone. Both texts are 22 bytes long, so only the hash tells the old
  // content from the new.
  const std::string plain = "# comment\n\n  sid:1000\n";
  const std::string augmented = "# comment\n\n+ sid:1000\n";
  const std::string old_hash = Sha(plain);
  WriteBlob(old_hash, plain);
  // Rows 3 to 5 each miss on one point: the case of the name, the store, or the name itself.
  // Content 2 has no blob on disk, and the store must open all the same.
  BuildAt(51, util::Sprintf(R"sql(
INSERT INTO FileContent (ID, SizeBytes, Hash) VALUES (1, %d, X'%s'), (2, 4, X'00AA');
INSERT INTO File (ID, StoreID, Name, Desc, ContentID) VALUES
  (1, (SELECT ID FROM FileStore WHERE Name = 'suricata-configuration-files'), 'enable.conf', '', 1),
  (2, (SELECT ID FROM FileStore WHERE Name = 'suricata-configuration-files'), 'enable.conf', '', 1),
  (3, (SELECT ID FROM FileStore WHERE Name = 'suricata-configuration-files'), 'Enable.conf', '', 1),
  (4, (SELECT ID FROM FileStore WHERE Name = 'suricata'), 'enable.conf', '', 1),
  (5, (SELECT ID FROM FileStore WHERE Name = 'suricata-configuration-files'), 'disable.conf', '', 2);
)sql",
                            plain.size(), old_hash));
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  const std::string new_hash = Sha(augmented);
  // Only the enable.conf rows of the store move to the new content; the
  // others sharing the old blob keep it, and its bytes stay as they were.
  EXPECT_THAT(Texts(store->DB(),
                    "SELECT f.ID || ':' || c.Hash || ':' || c.SizeBytes FROM File f JOIN FileContent c ON c.ID = "
                    "f.ContentID ORDER BY f.ID"),
              ElementsAre("1:" + new_hash + ":" + std::to_string(augmented.size()),
                          "2:" + new_hash + ":" + std::to_string(augmented.size()),
                          "3:" + old_hash + ":" + std::to_string(plain.size()),
                          "4:" + old_hash + ":" + std::to_string(plain.size()), "5:00aa:4"));
  EXPECT_EQ(ReadBlob(new_hash), augmented);
  EXPECT_EQ(ReadBlob(old_hash), plain);
  struct stat st {};
  ASSERT_EQ(::stat((Blobs() / new_hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileMigrationTest, RuleCountsAndFileIDParameters) {
  BuildAt(54, R"sql(
INSERT INTO Sensor (ID, UID) VALUES (1, 's');
INSERT INTO File (ID, StoreID, Name, Desc) VALUES (1, 1, 'f', '');
INSERT INTO SensorFileInfo (ParentID, StoreID, FileID, RulesCount, RulesLoaded, RulesFailed, Attributes) VALUES
  (1, 1, 1, 9, 5, NULL, '{"x":"y"}'), (1, 2, 1, 9, NULL, NULL, '{"a": 1}'), (1, 4, 1, 0, 2, 3, NULL);
INSERT INTO Policy (ID, Name) VALUES (1, 'p');
INSERT INTO PolicyConfig (ParentID, Key, Value, ValueType) VALUES
  (1, 'kafka-file-id', '0', 3), (1, 'zorpapcap-file-id', '17', 3), (1, 'intel-file-id', '5', 4),
  (1, 'bzar-allowlist-file-id', '9', 3), (1, 'bro.other', '3', 3);
INSERT INTO SensorDesiredConfig (ParentID, Key, Value, ValueType) VALUES (1, 'conn-allowlist-file-id', '0', 3);
INSERT INTO SensorLastKnownConfig (ParentID, Key, Value, ValueType) VALUES (1, 'yara-file-id', '4', 3);
)sql");
  // The server of that time then recorded the sensor's metadata.
  BuildAt(62, "UPDATE Sensor SET ConfigMetadata = '{}', PackagesMeta = '[]';");
  // Up to the step that drops parameters repeating the defaults.
  BuildAt(120, "");
  auto raw = Raw();
  ASSERT_NE(raw, nullptr);
  sql::Database& db = *raw;
  // Loaded and failed counts are merged into the attributes, and NULL counts add no key. Store 2
  // has neither count, so its text keeps even the space after the colon. RulesCount, 9 in two of
  // the rows, is not carried over.
  EXPECT_THAT(
      Texts(db, "SELECT StoreID || ':' || coalesce(Attributes, '<null>') FROM SensorFileInfo ORDER BY StoreID"),
      ElementsAre(R"(1:{"rules-loaded":5,"x":"y"})", R"(2:{"a": 1})", R"(4:{"rules-failed":3,"rules-loaded":2})"));
  // File parameters change from value type 3 to 4 and a '0' becomes empty text; bro.other is no
  // file parameter and stays as it was. The query has no ORDER BY, hence the unordered match.
  EXPECT_THAT(Texts(db, "SELECT Key || '=' || Value || ':' || ValueType FROM PolicyConfig"),
              UnorderedElementsAre("kafka-file-id=:4", "zorpapcap-file-id=17:4", "intel-file-id=5:4",
                                   "bzar-allowlist-file-id=9:4", "bro.other=3:3"));
  EXPECT_THAT(Texts(db, "SELECT Key || '=' || Value || ':' || ValueType FROM SensorDesiredConfig"),
              ElementsAre("input-file-id.conn-allowlist.txt=:4"));
  EXPECT_THAT(Texts(db, "SELECT Key || '=' || Value || ':' || ValueType FROM SensorLastKnownConfig"),
              ElementsAre("yara-file-id=4:3"));
}

TEST_F(FileMigrationTest, DeployedFilesKeyedByNameAndAllowListsFoldedIntoInput) {
  // Foreign keys are off so that a deployed file can point at FileID 99, which has no File row.
  // That entry must not show up in the result.
  BuildAt(61, R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO Sensor (ID, UID) VALUES (1, 's');
INSERT INTO File (ID, StoreID, Name, Desc) VALUES
  (1, (SELECT ID FROM FileStore WHERE Name = 'suricata'), 'uploaded.rules', ''),
  (2, (SELECT ID FROM FileStore WHERE Name = 'conn-allowlist'), 'mine.txt', '');
INSERT INTO SensorFileInfo (ParentID, StoreID, FileID, Attributes) VALUES
  (1, (SELECT ID FROM FileStore WHERE Name = 'suricata'), 1, '{}'),
  (1, (SELECT ID FROM FileStore WHERE Name = 'conn-allowlist'), 2, NULL),
  (1, (SELECT ID FROM FileStore WHERE Name = 'kafka'), 99, NULL);
)sql");
  BuildAt(62, "UPDATE Sensor SET ConfigMetadata = '{}', PackagesMeta = '[]';");
  auto store = MustOpen();
  ASSERT_NE(store, nullptr);
  sql::Database& db = store->DB();
  // The deployed name does not follow the uploaded file's own name: uploaded.rules is listed as
  // suricata.rules and mine.txt as conn-allowlist.txt.
  EXPECT_THAT(Texts(db,
                    "SELECT s.Name || ':' || i.Name || ':' || i.FileID FROM SensorFileInfo i JOIN FileStore s ON s.ID "
                    "= i.StoreID ORDER BY i.FileID"),
              ElementsAre("suricata:suricata.rules:1", "input:conn-allowlist.txt:2"));
  // The uploaded file itself has to move to the input store as well, since its old store is gone
  // afterwards.
  EXPECT_THAT(Texts(db, "SELECT s.Name FROM File f JOIN FileStore s ON s.ID = f.StoreID WHERE f.ID = 2"),
              ElementsAre("input"));
  EXPECT_THAT(Texts(db, "SELECT Name FROM FileStore WHERE Name LIKE '%allowlist'"), ::testing::IsEmpty());
}

}  // namespace files_migration_test
}  // namespace tavrin::sensordb
