/*
 * Gives each test its own migrated store without running the migrations each time. The first use
 * in a build opens a store in a template directory beside the test binary; later uses copy its
 * files into the test's directory and open the copy. The template and the default test options use
 * the same crypter, whose output is readable text tagged with its key. The fixture opens the copy
 * in SetUp, and its helpers need that open store until TearDown stops the background tasks and
 * releases it.
 */
#include "sensordb/testsupport/testsupport.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

namespace tavrin::sensordb::testsupport {

TaggingCrypter::TaggingCrypter(std::string key) : key_(std::move(key)) {}
TaggingCrypter::~TaggingCrypter() = default;

util::Result<std::string> TaggingCrypter::EncryptString(std::string_view plain) const {
  // Key k and text pw give "t:k:pw", so a test can see in a stored value which key sealed it.
  return "t:" + key_ + ":" + std::string(plain);
}

util::Result<std::string> TaggingCrypter::DecryptString(std::string_view stored) const {
  std::string prefix = "t:" + key_ + ":";
  // The key is part of the prefix, so "t:k1:pw" is refused under key k2. A value that is only the
  // prefix decrypts to an empty string.
  if (!stored.starts_with(prefix)) return util::Fail("invalid string provided - no prefix");
  return std::string(stored.substr(prefix.size()));
}

domain::LocalFileStoreConfig StoreConfig(const testing::TempDir& dir) {
  domain::LocalFileStoreConfig c;
  c.DataPath = dir.path().string();
  // This name and the one for the secrets must match those CopyFreshStore writes, or the open
  // would not find the copied files.
  c.DatabasePath = (dir / "sensor.db").string();
  c.SecretsPath = (dir / "secrets.json").string();
  return c;
}

OpenOptions StoreOptions(std::vector<std::string> builtin, std::vector<std::string> deprecated,
                         std::vector<std::string>* keys_seen) {
  OpenOptions o;
  o.init_default_meta = false;
  o.builtin_log_names = std::move(builtin);
  o.deprecated_log_names = std::move(deprecated);
  // The pointer is captured as it is: a list passed in must outlive the options and every use of
  // the factory. Null records nothing.
  o.crypter_factory =
      [keys_seen](const std::string& key) -> util::Result<std::shared_ptr<const domain::StringCrypter>> {
    if (keys_seen) keys_seen->push_back(key);
    return std::make_shared<TaggingCrypter>(key);
  };
  return o;
}

std::filesystem::path FreshStoreTemplate() {
  namespace fs = std::filesystem;
  static fs::path made;
  static std::once_flag once;
  std::call_once(once, [] {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // The binary's write time is part of the template's name, so a rebuilt binary, whose
    // migrations may differ, makes a new template.
    const auto stamp = fs::last_write_time(exe).time_since_epoch().count();
    const std::string base = exe.filename().string() + ".store.";
    made = exe.parent_path() / (base + std::to_string(stamp));
    // One process of the build makes it while the others wait.
    const int lock = ::open((made.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // A failed assertion only leaves the lambda, which counts as done: later calls return the path
    // without another try. An exception would let the next call try again.
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the lock on every way out, including the early return and a
    // failed assertion.
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Checked under the lock, so a process that waited finds the finished template and does not
    // build it again.
    if (fs::exists(made / "sensor.db")) return;
    // Built under a name of its own and renamed when complete, so an interrupted build cannot pass
    // for a finished template.
    const fs::path tmp = made.string() + ".tmp." + std::to_string(::getpid());
    fs::create_directories(tmp);
    domain::LocalFileStoreConfig c;
    c.DataPath = tmp.string();
    c.DatabasePath = (tmp / "sensor.db").string();
    c.SecretsPath = (tmp / "secrets.json").string();
    auto db = OpenDatabase(c, StoreOptions());
    ASSERT_TRUE(db) << db.error().Message();
    (*db)->Close();
    std::error_code ec;
    fs::rename(tmp, made, ec);
    if (ec) fs::remove_all(tmp, ec);
    // Templates of earlier builds of this binary.
    for (const auto& e : fs::directory_iterator(exe.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      // With the current name x.store.200, x.store.100 and x.store.100.lock go, while
      // x.store.200.lock stays because it begins with the current name.
      if (name.starts_with(base) && !name.starts_with(made.filename().string())) fs::remove_all(e.path(), ec);
    }
  });
  return made;
}

void CopyFreshStore(const testing::TempDir& dir) {
  const std::filesystem::path made = FreshStoreTemplate();
  // Committed changes may still be in the write-ahead log, so it is copied with the database. It
  // may also be absent, hence the check below.
  for (const char* name : {"sensor.db", "sensor.db-wal", "secrets.json"}) {
    if (!std::filesystem::exists(made / name)) continue;
    std::filesystem::copy_file(made / name, dir / name, std::filesystem::copy_options::overwrite_existing);
  }
}

std::unique_ptr<SensorDB> OpenFreshStore(const testing::TempDir& dir, domain::LocalFileStoreConfig config,
                                         OpenOptions options) {
  // The copy must come before the open, since it overwrites the database file.
  CopyFreshStore(dir);
  auto db = OpenDatabase(std::move(config), std::move(options));
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

std::vector<std::string> Texts(sql::DBAccess& db, std::string_view query, const sql::Args& args) {
  std::vector<std::string> out;
  auto rows = db.QueryRC(query, args);
  EXPECT_TRUE(rows) << query << ": " << rows.error().Message();
  // After a failed query the loop does not run and the list stays empty.
  while (rows && rows->Next()) {
    std::string s;
    EXPECT_TRUE(rows->Scan(s)) << query;
    out.push_back(s);
  }
  return out;
}

std::string UpdateStatuses(sql::DBAccess& db, const std::string& uid) {
  auto s =
      Texts(db,
            "SELECT IFNULL(u.UpdateStatus, '-') || '/' || s.ImageUpdateStatus FROM Sensor s LEFT JOIN SensorUpdate "
            "u ON u.UID = s.UID WHERE s.UID = ?",
            {uid});
  return s.empty() ? "<none>" : s.front();
}

void RefuseMirrorWrites(sql::DBAccess& db) {
  // The trigger fires when an update names the column, even if the value stays the same; inserts
  // and updates of other columns pass. It stays in the database, so it also holds after a reopen.
  auto r = db.ExecRC(
      "CREATE TRIGGER refuse_mirror BEFORE UPDATE OF ImageUpdateStatus ON Sensor "
      "BEGIN SELECT RAISE(ABORT, 'mirror refused'); END");
  ASSERT_TRUE(r) << r.error().Message();
}

void ExecOnAnotherConnection(const std::string& file, const std::string& statement) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(file.c_str(), &db);
  if (opened == SQLITE_OK) {
    // Waits up to 10 seconds for a lock that the store's own connections hold, instead of failing
    // at once.
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(db);
  } else {
    // The message comes from the result code because there may be no usable handle.
    ADD_FAILURE() << "opening " << file << ": " << sqlite3_errstr(opened);
  }
  // SQLite can hand out a handle even when opening fails, so it is closed on both paths; closing
  // null does nothing.
  sqlite3_close(db);
}

FreshStoreTest::FreshStoreTest() = default;
FreshStoreTest::~FreshStoreTest() = default;

void FreshStoreTest::SetUp() {
  // Config and Options are called here rather than in the constructor, where a derived fixture's
  // overrides would not yet be reached.
  db_ = OpenFreshStore(dir_, Config(), Options());
  ASSERT_NE(db_, nullptr);
}

void FreshStoreTest::TearDown() {
  // The store is null if SetUp failed, and TearDown still runs then.
  if (db_) db_->StopBackgroundTasks();
  db_.reset();
}

domain::LocalFileStoreConfig FreshStoreTest::Config() { return StoreConfig(dir_); }
OpenOptions FreshStoreTest::Options() { return StoreOptions(); }

std::filesystem::path FreshStoreTest::ContentDir() const { return db_->Config().FileContentPath; }

void FreshStoreTest::Reopen() {
  db_->StopBackgroundTasks();
  db_->Close();
  // The old store is gone before the new one opens the same files. No template is copied, so what
  // the test wrote is still there.
  db_.reset();
  auto db = OpenDatabase(Config(), Options());
  ASSERT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
}

domain::FileMgrContent FreshStoreTest::Blob(std::string bytes) {
  fileapi::StringReader r(std::move(bytes));
  // Saves only the content; the file record that refers to it is made by AddFile.
  auto saved = filemgr::SaveFileIfNotExist(ContentDir().string(), r);
  EXPECT_TRUE(saved) << saved.error().Message();
  return saved ? saved->content : domain::FileMgrContent{};
}

domain::FileMgrFile FreshStoreTest::AddFile(const std::string& store, const std::string& name, std::string bytes,
                                            const std::string& tenant) {
  auto f = db_->CreateFile(store, name, "", "tester", tenant, Blob(std::move(bytes)));
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : domain::FileMgrFile{};
}

int64_t FreshStoreTest::Count(std::string_view query, const sql::Args& args) {
  auto n = sql::QueryInteger(*db_, query, args);
  EXPECT_TRUE(n) << query << ": " << n.error().Message();
  // -1 cannot be mistaken for a real row count.
  return n.value_or(-1);
}

void FreshStoreTest::Exec(std::string_view statement, const sql::Args& args) {
  auto r = db_->DB().ExecRC(statement, args);
  ASSERT_TRUE(r) << statement << ": " << r.error().Message();
}

}  // namespace tavrin::sensordb::testsupport
