/*
 * Gathers the pieces of capture segments under their keys, stores them in an SQLite file, and
 * answers lookups from that file on local disk or through ranged reads of a remote object.
 * Additions wait in memory until Flush gives their segment files row ids and inserts the pieces in
 * batches. Lookups go through Query, which takes the connection from Current under the lock, reads
 * the rows outside it, and tries once more on a new connection after a failure. Current opens a
 * remote database at its first use, renews it before the signed URL ends and checks the schema
 * once per connection. Close flushes before it drops the connection.
 */
#include "zpcapkit/indexer/indexer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "lib/httpclient/httpclient.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "zpcapkit/indexer/rangevfs.h"

namespace tavrin::zpcapkit::index {

// The two lengths change places, since ZIPLocation puts the compressed one first: {f, 900, 4096,
// 1200} becomes {f, 900, 1200, 4096}.
ZIPLocation ToZIPLocation(const Location& l) { return {l.Filename, l.Offset, l.CompressedLength, l.Length}; }

namespace {

// Fills the message's places itself and hands the finished text to Errorf as an argument, so a
// percent sign inside a value is not read as a format.
class LogctlLogger final : public Logger {
 public:
  explicit LogctlLogger(std::string name) : name_(std::move(name)) {}
  void Error(const std::optional<util::Error>& err, std::string_view message,
             const std::vector<std::string>& values) override {
    std::string text(message);
    // A value replaces the first "%s" left in the text, so values fill the places in order.
    // Surplus values are dropped, and surplus places stay as they are.
    for (const auto& v : values) {
      auto at = text.find("%s");
      if (at == std::string::npos) break;
      text.replace(at, 2, v);
    }
    if (err)
      logctl::Errorf("%s: %s: %v", name_, text, *err);
    else
      logctl::Errorf("%s: %s", name_, text);
  }
  // The new name replaces the old one and does not extend it.
  std::shared_ptr<Logger> Named(std::string_view name) const override {
    return std::make_shared<LogctlLogger>(std::string(name));
  }

 private:
  std::string name_;
};

// Both modes build their location from this name, so an uploaded local file is found again by a
// remote index.
constexpr const char* kIndexFile = "day.index.db";

// With IF NOT EXISTS the script can run on an existing file and keep its rows. CheckSchema
// compares files with these tables, column types and index, so a change here needs the same change
// there. segment_id refers to the implicit rowid of segments.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS segments (
  -- Uses implicit ROWID
  filename TEXT
);
CREATE TABLE IF NOT EXISTS idx (
  uid varchar(32),
  segment_id int,
  offset int,
  len int,
  compressed_len int
);
PRAGMA synchronous = OFF;
PRAGMA temp_store = memory;
CREATE INDEX IF NOT EXISTS idx_uid ON idx(uid)
)";

// Rows per insert statement. A row binds five parameters, so a full batch binds 2500; a larger
// value must stay within SQLite's limit on parameters per statement.
constexpr size_t kBatchRows = 500;

// Cuts trailing slashes so that exactly one separates directory and file: "caps/day//" gives
// "caps/day/day.index.db". An empty path, or one made of slashes alone, gives the bare file name.
std::string JoinIndexName(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d.empty() ? kIndexFile : d + "/" + kIndexFile;
}

// Characters that would end or change the path part of an SQLite URI.
std::string UriPath(std::string_view path) {
  std::string out;
  // The percent sign is escaped as well, because SQLite decodes %XX in a URI: "a%41" would
  // otherwise be read as "aA", and becomes "a%2541" here.
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%')
      out += util::Sprintf("%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    else
      out += c;
  }
  return out;
}

std::string Lower(std::string s) {
  // Taking the character as unsigned matters, since tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::shared_ptr<Logger> NewLogctlLogger() { return std::make_shared<LogctlLogger>(""); }

// One open connection of the file: the database with, in remote mode, the
// reader registration it reads through. Lookups hold it until their rows
// are read, so a reopening never closes a database under them.
struct SqliteOsIndexer::Conn {
  // Null in local mode, which is what the counting of GETs tests for.
  std::unique_ptr<RangeVfs> vfs;
  // Set from the start in local mode; in remote mode null until Current opens it.
  std::unique_ptr<sql::SQLiteDB> db;
  // Remote mode: what the database is opened from at the first query,
  // since the engine reads the file's header as soon as it opens it.
  std::string uri;
  sql::SQLiteOptions options;
  std::string name;  // how errors name the file
  // The largest time point means that the connection is never renewed, as for a local file.
  std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
  // Starts false for a reopened connection too, so the file is checked again before it answers.
  bool schema_checked = false;
  // Runs when the last holder lets go, which may be a lookup that outlived a reopening. The test
  // for null covers a remote connection that was never queried.
  ~Conn() {
    if (db) db->Close();
    db.reset();
    vfs.reset();  // after the database: no connection may still use it
  }
};

// The store decides the mode: none, or one with a local root, gives a directory; any other sets
// os_, which remote() tests. That must happen before OpenConnection, which branches on it. A
// remote opening reads nothing, so an absent object shows only at the first query.
util::Result<std::unique_ptr<SqliteOsIndexer>> NewSqliteOsIndexer(objectstore::ObjectStore* store,
                                                                 const std::string& day_dir,
                                                                 std::shared_ptr<Logger> logger, Options options) {
  std::unique_ptr<SqliteOsIndexer> x(new SqliteOsIndexer());
  if (logger) x->logger_ = logger->Named("sqlite_os_indexer");
  x->path_ = day_dir;
  x->opts_ = std::move(options);
  if (store == nullptr) {
    x->dir_ = day_dir;
  } else if (auto root = store->LocalRoot()) {
    x->dir_ = (std::filesystem::path(*root) / day_dir).string();
  } else {
    x->os_ = store;
    httpclient::Options ho;
    ho.ca_file = x->opts_.ca_file;
    // The URL's host comes from the store's settings.
    ho.guard_destinations = true;
    ho.guard_allow_loopback = x->opts_.allow_loopback;
    ho.connect_timeout = std::chrono::seconds(10);
    // Signed URLs carry bearer credentials: never over plain HTTP.
    ho.protocols = "https";
    x->client_ = std::make_shared<httpclient::Client>(ho);
  }
  auto c = x->OpenConnection();
  if (!c) return util::Fail(c.error());
  // No lock is needed yet, as no other thread can know the index before it is returned.
  x->conn_ = *c;
  if (!x->remote()) {
    // The tables must exist before PopulateSegments reads them.
    if (auto st = (*c)->db->ExecRC(kSchema); !st) {
      x->LogError(st.error(), "failed to create table");
      if (auto cl = x->Close(); !cl) x->LogError(cl.error(), "failed to close");
      return util::Fail(st.error());
    }
    // A failure here is only logged. Lookups don't depend on the loaded names, because they join
    // segments by row id.
    if (auto st = x->PopulateSegments(); !st) x->LogError(st.error(), "failed to populate segments");
  }
  return x;
}

// Pending additions are not written here; a caller that wants them stored calls Flush or Close
// first.
SqliteOsIndexer::~SqliteOsIndexer() {
  std::lock_guard lk(lock_);
  conn_.reset();
}

void SqliteOsIndexer::LogError(const std::optional<util::Error>& err, std::string_view message,
                               const std::vector<std::string>& values) {
  if (logger_) logger_->Error(err, message, values);
}

// Adds the current reader's count to that of replaced ones, which Current, ReopenConnection and
// Close save in retired_gets_ before letting a reader go. Replaced readers with 7 and 5 GETs and a
// current one with 3 give 15.
int64_t SqliteOsIndexer::range_gets() const {
  std::lock_guard lk(lock_);
  return retired_gets_ + (conn_ && conn_->vfs ? conn_->vfs->source().gets() : 0);
}

// Leaves conn_ alone, so that Current still has the old connection when this fails.
util::Result<std::shared_ptr<SqliteOsIndexer::Conn>> SqliteOsIndexer::OpenConnection() {
  return remote() ? OpenRemoteConnection() : OpenLocalConnection();
}

util::Result<std::shared_ptr<SqliteOsIndexer::Conn>> SqliteOsIndexer::OpenLocalConnection() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);  // a failure shows at the opening
  // Set explicitly, because the mode of a new directory depends on the process's umask.
  if (!ec) std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
  db_path_ = (std::filesystem::path(dir_) / kIndexFile).string();
  sql::SQLiteOptions o;
  // One file and nothing beside it: sensors upload the file as it is.
  o.wal = false;
  o.foreign_keys = false;
  o.max_readers = 2;
  o.untrusted = true;
  auto db = sql::OpenSQLite(db_path_, o);
  if (!db) return util::Fail(db.error());
  auto c = std::make_shared<Conn>();
  c->db = std::move(*db);
  c->name = db_path_;
  return c;
}

// Prepares everything but the database: a signed URL, a reader registered for it and the URI that
// names this reader. db stays null until Current opens it.
util::Result<std::shared_ptr<SqliteOsIndexer::Conn>> SqliteOsIndexer::OpenRemoteConnection() {
  const std::string object = JoinIndexName(path_);
  auto url = os_->SignedUrl({}, object, opts_.url_lifetime);
  if (!url) return util::Fail(url.error());
  // Only success matters here: a URL without a usable origin is refused before a reader is
  // registered for it.
  auto origin = httpclient::Origin(*url);
  if (!origin) return util::Fail(origin.error());
  auto source = std::make_shared<RangeSource>(client_, *url);
  auto vfs = RangeVfs::Register(source);
  if (!vfs) return util::Fail(vfs.error());
  auto c = std::make_shared<Conn>();
  c->vfs = std::move(*vfs);
  c->name = source->label();
  // The minute taken off leaves time to finish for a lookup that starts just before the renewal. A
  // lifetime of 15 minutes renews after 14; one of a minute or less renews at each lookup.
  c->expires = std::chrono::steady_clock::now() + opts_.url_lifetime - std::chrono::minutes(1);
  sql::SQLiteOptions o;
  o.wal = false;
  o.foreign_keys = false;
  o.read_only = true;
  o.uri = true;
  o.untrusted = true;
  o.vfs = c->vfs->name();
  o.max_readers = 4;
  // immutable=1 tells SQLite that the file will not change, so it works without locks and change
  // checks. The vfs parameter leads to this connection's own reader, which keeps equal object
  // names in two stores apart.
  c->uri = util::Sprintf("file:%s?vfs=%s&mode=ro&immutable=1", UriPath(object), c->vfs->name());
  c->options = o;
  return c;
}

namespace {

// The file's schema against what the queries read; anything else (a view
// or trigger anywhere, a table that is a view, missing or retyped columns)
// is refused before a query runs.
util::Status CheckSchema(sql::SQLiteDB& db, const std::string& name) {
  auto bad = [&] { return util::Fail(util::Errorf("index schema not as expected in %s", name)); };
  auto rows = db.QueryRC("SELECT type, name, tbl_name FROM sqlite_master");
  if (!rows) return util::Fail(rows.error());
  std::map<std::string, std::pair<std::string, std::string>> objects;
  while (rows->Next()) {
    std::string type, oname, table;
    if (auto st = rows->Scan(type, oname, table); !st) return bad();
    if (type == "view" || type == "trigger") return bad();
    // The name is enough as a key, since tables and indexes share one namespace in SQLite.
    objects[oname] = {type, table};
  }
  // Next also returns false after a failure. Without this check a broken read would pass for
  // missing tables.
  if (auto st = rows->Err(); !st) return st;
  rows->Close();
  // Looking up an absent name creates an empty entry, which fails the comparison, so missing
  // objects need no test of their own. Further tables are let through.
  if (objects["segments"].first != "table" || objects["idx"].first != "table" ||
      objects["idx_uid"] != std::pair<std::string, std::string>{"index", "idx"})
    return bad();
  using Columns = std::vector<std::pair<std::string, std::string>>;
  // table_info gives the columns in their declared order, so comparing the lists checks names,
  // types, count and order at once. Lowering lets "UID VARCHAR(32)" pass for "uid varchar(32)".
  auto columns = [&](const std::string& pragma) -> util::Result<Columns> {
    auto r = db.QueryRC(pragma);
    if (!r) return util::Fail(r.error());
    Columns out;
    while (r->Next()) {
      // A column without a default has NULL there, so the fields are taken as generic values and
      // only name and type are turned into text.
      sql::Value cid, cname, ctype, notnull, dflt, pk;
      if (auto st = r->Scan(cid, cname, ctype, notnull, dflt, pk); !st) return util::Fail(st.error());
      std::string n, t;
      if (!sql::ScanInto(cname, n) || !sql::ScanInto(ctype, t)) return util::Fail("unreadable column");
      out.emplace_back(Lower(n), Lower(t));
    }
    if (auto st = r->Err(); !st) return util::Fail(st.error());
    return out;
  };
  auto seg = columns("PRAGMA table_info(segments)");
  if (!seg) return util::Fail(seg.error());
  auto idx = columns("PRAGMA table_info(idx)");
  if (!idx) return util::Fail(idx.error());
  if (*seg != Columns{{"filename", "text"}}) return bad();
  if (*idx != Columns{{"uid", "varchar(32)"},
                      {"segment_id", "int"},
                      {"offset", "int"},
                      {"len", "int"},
                      {"compressed_len", "int"}})
    return bad();
  // The right name on the right table doesn't tell which columns the index covers, so these are
  // checked too.
  auto on = db.QueryRC("PRAGMA index_info(idx_uid)");
  if (!on) return util::Fail(on.error());
  std::vector<std::string> indexed;
  while (on->Next()) {
    int64_t seqno = 0, cid = 0;
    std::string cname;
    if (auto st = on->Scan(seqno, cid, cname); !st) return bad();
    indexed.push_back(Lower(cname));
  }
  if (auto st = on->Err(); !st) return st;
  if (indexed != std::vector<std::string>{"uid"}) return bad();
  return util::Ok();
}

// The engine's error with what the store answered, when a read failed.
util::Error WithReadError(const util::Error& e) {
  // The engine by itself reports little more than a failed read; the reader's message adds the
  // cause, such as status 404 for an absent object.
  if (auto why = TakeLastReadError()) return util::Errorf("%w (%s)", e, *why);
  return e;
}

}  // namespace

// Brings the connection up to date in a fixed order: renew it, open its database, check its
// schema. A renewed remote connection comes without a database and unchecked, so it passes through
// the later steps too. The caller must hold lock_, because conn_ may be replaced. After a failed
// check the flag stays false and the next call checks again.
util::Result<std::shared_ptr<SqliteOsIndexer::Conn>> SqliteOsIndexer::Current() {
  // Under lock_.
  if (closed_ || !conn_) return util::Fail("index is closed");
  if (std::chrono::steady_clock::now() >= conn_->expires) {
    // The signed URL runs out soon: a new one before the next read.
    auto fresh = OpenConnection();
    if (!fresh) return util::Fail(fresh.error());
    // Saved only once the replacement exists. If the opening failed, conn_ would stay and its GETs
    // would count twice.
    if (conn_->vfs) retired_gets_ += conn_->vfs->source().gets();
    conn_ = *fresh;
  }
  if (!conn_->db) {
    // Clears a message left by earlier work, so that WithReadError cannot attach it to this
    // opening.
    TakeLastReadError();
    auto db = sql::OpenSQLite(conn_->uri, conn_->options);
    if (!db) return util::Fail(WithReadError(db.error()));
    conn_->db = std::move(*db);
  }
  if (!conn_->schema_checked) {
    TakeLastReadError();
    if (auto st = CheckSchema(*conn_->db, conn_->name); !st) return util::Fail(WithReadError(st.error()));
    conn_->schema_checked = true;
  }
  return conn_;
}

// Takes lock_ itself, so callers must not hold it. If the opening fails, conn_ stays empty, and
// the next Query recovers through its own second attempt.
util::Status SqliteOsIndexer::ReopenConnection() {
  std::lock_guard lk(lock_);
  if (closed_) return util::Fail("index is closed");
  if (conn_ && conn_->vfs) retired_gets_ += conn_->vfs->source().gets();
  conn_.reset();  // lookups still reading keep the old one until they finish
  auto c = OpenConnection();
  if (!c) return util::Fail(c.error());
  conn_ = *c;
  // The ping: the schema read goes through the new reader, so a file that
  // is still missing or unreadable fails here.
  auto cur = Current();
  if (!cur) return util::Fail(cur.error());
  return util::Ok();
}

util::Status SqliteOsIndexer::Query(const std::string& text, const std::vector<std::string>& args,
                                    const std::function<void()>& reset,
                                    const std::function<util::Status(sql::Rows&)>& row) {
  sql::Args bound(args.begin(), args.end());
  std::optional<util::Error> last;
  bool handed_over = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (handed_over) break;  // rows already visited cannot be taken back
      if (auto st = ReopenConnection(); !st) return st;
    }
    if (reset) reset();
    // Holds the connection while its rows are read outside the lock, so another thread may replace
    // conn_ meanwhile and lookups can run side by side.
    std::shared_ptr<Conn> conn;
    util::Result<sql::Rows> rows = util::Fail("not started");
    {
      std::lock_guard lk(lock_);
      auto c = Current();
      if (!c) {
        last = c.error();
        continue;
      }
      conn = *c;
      TakeLastReadError();
      rows = conn->db->QueryRC(text, bound);
    }
    if (!rows) {
      last = WithReadError(rows.error());
      continue;
    }
    while (rows->Next()) {
      if (auto st = row(*rows); !st) {
        LogError(st.error(), "failed to scan row");
        continue;
      }
      // A query with a reset can start clean, so only one without it is bound by its first
      // delivered row.
      if (!reset) handed_over = true;
    }
    if (auto st = rows->Err(); !st) {
      // Not the end of the rows: never a shorter answer served as whole.
      last = WithReadError(st.error());
      rows->Close();
      continue;
    }
    rows->Close();
    return util::Ok();
  }
  // The loop ends only after a failed attempt, which has set this error; a failed reopening has
  // already returned its own.
  return util::Fail(*last);
}

// The reset empties the list before each attempt, so rows of a broken first one cannot appear
// twice. DISTINCT hides pieces stored more than once. An unknown key gives an empty list and no
// error.
util::Result<std::vector<Location>> SqliteOsIndexer::FindUID(const std::string& key) {
  std::vector<Location> out;
  auto st = Query(
      "select DISTINCT s.filename, i.offset, i.len, i.compressed_len from idx i\n"
      "  inner join segments s\n"
      "  where i.segment_id = s.ROWID and i.uid = ?\n"
      "  order by s.filename, i.offset, i.len",
      {key}, [&] { out.clear(); },
      [&](sql::Rows& r) -> util::Status {
        Location l;
        if (auto st = r.Scan(l.Filename, l.Offset, l.Length, l.CompressedLength); !st) return st;
        out.push_back(std::move(l));
        return util::Ok();
      });
  if (!st) return util::Fail(st.error());
  return out;
}

// Passes no reset, since visited pieces cannot be withdrawn; Query then tries again only if none
// went out. Keys compare as text, so "202405011002000" lies after a range ending in
// "20240501100200". Reversed bounds match nothing.
util::Status SqliteOsIndexer::FindRange(const std::string& first, const std::string& last,
                                        const std::function<void(const Location&)>& visit) {
  return Query(
      "select DISTINCT s.filename, i.offset, i.len, i.compressed_len from idx i\n"
      "  inner join segments s\n"
      "  where i.segment_id = s.ROWID and i.uid between ? and ?\n"
      "  order by s.filename, i.offset, i.len",
      {first, last}, nullptr, [&](sql::Rows& r) -> util::Status {
        Location l;
        if (auto st = r.Scan(l.Filename, l.Offset, l.Length, l.CompressedLength); !st) return st;
        visit(l);
        return util::Ok();
      });
}

util::Result<std::vector<UID>> SqliteOsIndexer::Scan() {
  std::vector<UID> out;
  auto st = Query(
      "select DISTINCT i.uid, s.filename, i.offset, i.len, i.compressed_len from idx i\n"
      "  inner join segments s\n"
      "  where i.segment_id = s.ROWID\n"
      "  order by i.uid, s.filename, i.offset, i.len",
      {}, [&] { out.clear(); },
      [&](sql::Rows& r) -> util::Status {
        std::string key;
        Location l;
        if (auto st = r.Scan(key, l.Filename, l.Offset, l.Length, l.CompressedLength); !st) return st;
        // Relies on the order by uid: pieces of one key are adjacent, so a key unlike the last one
        // starts a new entry.
        if (out.empty() || out.back().Key != key) out.push_back(UID{key, {}});
        out.back().Locations.push_back(std::move(l));
        return util::Ok();
      });
  if (!st) return util::Fail(st.error());
  return out;
}

// Only queues the piece in memory; lookups don't see it before a Flush.
util::Status SqliteOsIndexer::AddUID(const std::string& key, const std::string& filename, int64_t offset,
                                     int64_t length, int64_t compressed_length) {
  if (remote()) return util::Fail(ErrNotSupported);
  uids_[key].push_back(Location{filename, offset, length, compressed_length});
  // -1 marks a file without a segment row. try_emplace leaves a known id alone, so files loaded by
  // PopulateSegments keep theirs.
  docs_.try_emplace(filename, -1);
  return util::Ok();
}

util::Status SqliteOsIndexer::PopulateSegments() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(lock_);
    c = conn_;
  }
  if (!c) return util::Fail("index is closed");
  auto rows = c->db->QueryRC("select rowid, filename from segments");
  if (!rows) return util::Fail(rows.error());
  while (rows->Next()) {
    int64_t id = 0;
    std::string name;
    if (auto st = rows->Scan(id, name); !st) {
      LogError(st.error(), "failed to scan row");
      continue;
    }
    docs_[name] = id;
  }
  if (auto st = rows->Err(); !st) LogError(st.error(), "failed to close rows");
  rows->Close();
  return util::Ok();
}

// Inserts a row without looking for an existing one, so it must be called only for names without
// an id, as Flush does. The new rowid is what idx.segment_id stores.
util::Result<int64_t> SqliteOsIndexer::GetSegmentId(const std::string& filename) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(lock_);
    c = conn_;
  }
  if (!c) return util::Fail("index is closed");
  auto r = c->db->ExecRC("insert into segments(filename) values(?)", {sql::Value(filename)});
  if (!r) return util::Fail(r.error());
  return r->last_insert_id;
}

// One statement carries the whole batch, so it is stored entirely or not at all. values holds four
// numbers per key: segment id, offset, length, compressed length. The key at index 2 takes
// values[8] to values[11].
util::Status SqliteOsIndexer::BatchInsert(const std::vector<std::string>& keys, const std::vector<int64_t>& values) {
  if (keys.empty()) return util::Ok();
  std::string text = "insert into idx(uid, segment_id, offset, len, compressed_len) values ";
  sql::Args args;
  args.reserve(keys.size() * 5);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ",";
    text += "(?, ?, ?, ?, ?)";
    args.emplace_back(keys[i]);
    for (int k = 0; k < 4; ++k) args.emplace_back(values[i * 4 + k]);
  }
  std::optional<util::Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1)
      if (auto st = ReopenConnection(); !st) return st;
    // Taken after the reopening, which locks for itself.
    std::lock_guard lk(lock_);
    if (closed_ || !conn_) return util::Fail("index is closed");
    auto r = conn_->db->ExecRC(text, args);
    if (r) {
      // Runs with lock_ held, so the callback must not call back into lookups of this index.
      if (opts_.on_batch_insert) opts_.on_batch_insert(keys.size());
      return util::Ok();
    }
    last = r.error();
  }
  return util::Fail(*last);
}

// First gives segment rows to files that lack one, then inserts the pieces that refer to them. The
// queue is cleared only after the last batch went in. After a failure the next Flush sends all of
// it again, and DISTINCT hides the repeated rows from lookups.
util::Status SqliteOsIndexer::Flush() {
  if (remote()) return util::Fail(ErrNotSupported);
  for (auto& [name, id] : docs_) {
    if (id != -1) continue;
    auto got = GetSegmentId(name);
    if (!got) {
      LogError(got.error(), "failed to create segment for file %s", {name});
      // The id stays -1, so the pieces of this file are skipped below.
      continue;
    }
    id = *got;
  }
  std::vector<std::string> keys;
  std::vector<int64_t> values;
  auto insert = [&]() -> util::Status {
    auto st = BatchInsert(keys, values);
    keys.clear();
    values.clear();
    if (!st) LogError(st.error(), "failed to insert");
    return st;
  };
  for (const auto& [key, locations] : uids_) {
    for (const auto& l : locations) {
      auto it = docs_.find(l.Filename);
      if (it == docs_.end() || it->second == -1) {
        LogError(std::nullopt, "failed to find segment id for file %s", {l.Filename});
        continue;
      }
      keys.push_back(key);
      values.insert(values.end(), {it->second, l.Offset, l.Length, l.CompressedLength});
      if (keys.size() == kBatchRows)
        if (auto st = insert(); !st) return st;
    }
  }
  // Sends the remainder. After an exact multiple of 500, or with nothing queued, it is empty and
  // BatchInsert returns at once.
  if (auto st = insert(); !st) return st;
  uids_.clear();
  return util::Ok();
}

util::Status SqliteOsIndexer::Close() {
  // Must come before closed_ is set, because BatchInsert refuses a closed index. In remote mode
  // Flush reports that it is not supported; this is logged and the closing goes on.
  if (auto st = Flush(); !st) LogError(st.error(), "failed to flush");
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(lock_);
    if (closed_) return util::Ok();
    closed_ = true;
    if (conn_ && conn_->vfs) retired_gets_ += conn_->vfs->source().gets();
    // Moved out so that the database closes after the lock is released. A lookup still reading
    // holds its own share and finishes first.
    c = std::move(conn_);
  }
  c.reset();  // the database closes, then the reader is unregistered
  return util::Ok();
}

}  // namespace tavrin::zpcapkit::index
