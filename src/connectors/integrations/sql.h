// The local intel store of a connector that pulls indicators page by page:
// an indicator store (table indicators) and a marker store (markers and the
// configuration hash), kept in SQLite files between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/integrations/records.h"
#include "lib/util/error.h"

namespace tavrin::sql {
class SQLiteDB;
}

namespace tavrin::connectors::integrations {

using TimePoint = std::chrono::system_clock::time_point;

struct IntelMarkers {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string IndicatorType;
  std::string LastMarker;
  static std::string TableName() { return "markers"; }
};

struct ConfigHash {
  int64_t ID = 0;
  TimePoint CreatedAt{}, UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  std::string Hash;
  static std::string TableName() { return "config_hash"; }
};

class SqliteDBIntel {
 public:
  explicit SqliteDBIntel(std::unique_ptr<sql::SQLiteDB> db);
  ~SqliteDBIntel();
  SqliteDBIntel(const SqliteDBIntel&) = delete;
  SqliteDBIntel& operator=(const SqliteDBIntel&) = delete;

  util::Status Close();

  // Marker store.
  util::Status ResetMarkers();
  util::Result<std::vector<IntelMarkers>> GetIndicatorMarkers();
  util::Status UpdateMarker(const std::string& indicatorType, const std::string& marker);
  util::Result<std::string> GetConfigHash();
  util::Status SetConfigHash(const std::string& hash);

  // Indicator store.
  //
  // Stores a batch in one transaction. An indicator already stored under the
  // same value and source is replaced; of several in the batch with the same
  // value and source the newer one is kept (the later modification date, or
  // the later place in the batch when the dates are equal). The count is the
  // number of distinct value and source pairs.
  util::Result<int64_t> AddIntelIndicatorData(const std::vector<IntelIndicator>& batch);
  util::Result<int64_t> DeleteOtherIdIndicatorData(const std::vector<std::string>& ids);
  // Removes indicators older than `days` by a time column; only "publish_date"
  // is known.
  util::Result<int64_t> DeleteIndicatorData(std::string_view column, int64_t days);
  util::Result<std::pair<std::vector<std::string>, std::vector<Row>>> GetLocalIndicators(
      int64_t days, const TypesSet& types, const std::set<std::string>& do_notice_types, const Selection& selected,
      TimePoint reference);
  // As GetLocalIndicators, handing each row to `each` as the store yields
  // it, so the file is written without holding the store in memory; the
  // count of rows handed over. An error of `each` ends the read and is
  // returned as it is.
  util::Result<int64_t> ForEachLocalIndicator(int64_t days, const TypesSet& types,
                                              const std::set<std::string>& do_notice_types, const Selection& selected,
                                              TimePoint reference, const std::function<util::Status(Row&)>& each);

  sql::SQLiteDB& IntelDB() { return *db_; }

 private:
  std::unique_ptr<sql::SQLiteDB> db_;
};

// Creates the directory, opens (or creates) the file and its tables and
// rewrites the test_write row.
util::Result<std::unique_ptr<SqliteDBIntel>> OpenIntelDB(const std::string& path);
// Opens (or creates) the file in an existing directory with its tables.
util::Result<std::unique_ptr<SqliteDBIntel>> OpenMarkersDB(const std::string& path);

}  // namespace tavrin::connectors::integrations
