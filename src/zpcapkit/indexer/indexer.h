// The per-day capture index "day.index.db": which pieces of which compressed
// segment objects hold the packets of a key (a connection uid, or a time
// text for range retrievals). A local index (a directory, or a store of the
// local-directory kind) is opened writable with its schema created; a remote
// one (S3, GCS, Azure) is read in place through a short-lived signed URL,
// one ranged GET per page the engine reads, never downloaded whole.
//
// Index files come from a store that sensors write, so they are opened
// defensively (no triggers, no views, untrusted schema) and their schema is
// checked before the first query.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "zpcapkit/objectstore/objectstore.h"

namespace tavrin::sql {
class Rows;
}
namespace tavrin::httpclient {
class Transport;
}

namespace tavrin::zpcapkit::index {

// One piece as the index stores it.
struct Location {
  std::string Filename;
  int64_t Offset = 0;
  int64_t Length = 0;  // decompressed, including the piece's own 24-byte pcap header
  int64_t CompressedLength = 0;
  bool operator==(const Location&) const = default;
};

// The same piece as the capture reader takes it.
struct ZIPLocation {
  std::string File;
  int64_t Offset = 0;
  int64_t CompressedLength = 0;
  int64_t UncompressedLength = 0;
  bool operator==(const ZIPLocation&) const = default;
};
ZIPLocation ToZIPLocation(const Location& l);

struct UID {
  std::string Key;
  std::vector<Location> Locations;
  bool operator==(const UID&) const = default;
};

inline const util::Error ErrNotSupported = util::Error::Sentinel("operation not supported");

// Where the index's failures go: the error (if any), a fixed message text
// with "%s" where values belong, and the values.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::optional<util::Error>& err, std::string_view message,
                     const std::vector<std::string>& values) = 0;
  // A copy that names its lines.
  virtual std::shared_ptr<Logger> Named(std::string_view name) const = 0;
};
// A Logger writing error lines through lib/logctl.
std::shared_ptr<Logger> NewLogctlLogger();

struct Options {
  // Remote mode: extra trusted certificates for the store's TLS, and
  // whether the signed URL may point at loopback (tests).
  std::string ca_file;
  bool allow_loopback = false;
  // How long a signed URL is valid; the index signs a new one (and opens a
  // new reader) when less than a minute is left.
  std::chrono::seconds url_lifetime{15 * 60};
  // Told the row count of every batch insert (metrics, tests).
  std::function<void(size_t rows)> on_batch_insert;
};

class SqliteOsIndexer {
 public:
  struct Conn;
  ~SqliteOsIndexer();
  SqliteOsIndexer(const SqliteOsIndexer&) = delete;
  SqliteOsIndexer& operator=(const SqliteOsIndexer&) = delete;

  util::Status AddUID(const std::string& key, const std::string& filename, int64_t offset, int64_t length,
                      int64_t compressed_length);
  util::Status Flush();
  util::Status Close();
  // DISTINCT pieces ordered by filename, offset, length.
  util::Result<std::vector<Location>> FindUID(const std::string& key);
  // Keys between first and last, both included (text comparison), in the
  // same order. A failure after some rows were visited fails the call.
  util::Status FindRange(const std::string& first, const std::string& last,
                         const std::function<void(const Location&)>& visit);
  // Every key with its pieces, by key.
  util::Result<std::vector<UID>> Scan();
  // The local database file; empty in remote mode.
  std::string String() const { return db_path_; }
  bool remote() const { return os_ != nullptr; }
  // Ranged GETs made so far by all the readers of this index.
  int64_t range_gets() const;

 private:
  friend util::Result<std::unique_ptr<SqliteOsIndexer>> NewSqliteOsIndexer(objectstore::ObjectStore*,
                                                                           const std::string&,
                                                                           std::shared_ptr<Logger>, Options);
  SqliteOsIndexer() = default;
  util::Result<std::shared_ptr<Conn>> OpenConnection();
  util::Result<std::shared_ptr<Conn>> OpenLocalConnection();
  util::Result<std::shared_ptr<Conn>> OpenRemoteConnection();
  util::Status ReopenConnection();
  util::Status PopulateSegments();
  util::Result<int64_t> GetSegmentId(const std::string& filename);
  util::Status BatchInsert(const std::vector<std::string>& keys, const std::vector<int64_t>& values);
  // Runs a query with one reopening between two attempts. A failure while
  // the rows are read is a failure of the query: a restartable one starts
  // again from nothing, any other one fails once a row was handed over.
  // `reset` (restartable queries) drops what `row` gathered before an
  // attempt; `row` reads the current row (its error skips the row).
  util::Status Query(const std::string& sql, const std::vector<std::string>& args,
                     const std::function<void()>& reset, const std::function<util::Status(sql::Rows&)>& row);
  util::Result<std::shared_ptr<Conn>> Current();
  void LogError(const std::optional<util::Error>& err, std::string_view message,
                const std::vector<std::string>& values = {});

  objectstore::ObjectStore* os_ = nullptr;
  std::string path_;
  std::string dir_;  // local mode: the directory of the file
  std::string db_path_;
  std::map<std::string, std::vector<Location>> uids_;
  std::map<std::string, int64_t> docs_;
  mutable std::mutex lock_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Logger> logger_;
  Options opts_;
  std::shared_ptr<httpclient::Transport> client_;  // remote mode: the HTTP client kept across reopenings
  int64_t retired_gets_ = 0;
  bool closed_ = false;
};

// Opens the index of one day directory. `store` (may be null: a local
// directory) must outlive the index.
util::Result<std::unique_ptr<SqliteOsIndexer>> NewSqliteOsIndexer(objectstore::ObjectStore* store,
                                                                 const std::string& day_dir,
                                                                 std::shared_ptr<Logger> logger, Options options = {});

}  // namespace tavrin::zpcapkit::index
