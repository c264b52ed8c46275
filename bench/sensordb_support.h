// What the sensor database benchmarks share: an empty store in a temporary
// directory of its own, and a statement interface that counts what passes
// through it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/sql/sql.h"
#include "sensordb/sensordb.h"

namespace tavrin::bench {

// A new sensor database (every schema step run), opened as the server
// opens it but without the process-wide default metadata and log names.
// The directory and everything in it goes with the object. Any failure
// aborts: a benchmark on a half-made store measures nothing.
struct EmptySensorStore {
  explicit EmptySensorStore(std::string_view prefix = "tavrin-bench", sensordb::OpenOptions options = Options()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    config.DataPath = dir.string();
    config.DatabasePath = (dir / "sensor.db").string();
    config.SecretsPath = (dir / "secrets.json").string();
    auto opened = sensordb::OpenDatabase(config, std::move(options));
    if (!opened) std::abort();
    db = std::move(*opened);
  }
  ~EmptySensorStore() {
    db->StopBackgroundTasks();
    db->Close();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  EmptySensorStore(const EmptySensorStore&) = delete;
  EmptySensorStore& operator=(const EmptySensorStore&) = delete;

  static sensordb::OpenOptions Options() {
    sensordb::OpenOptions o;
    o.init_default_meta = false;
    o.builtin_log_names = std::vector<std::string>{};
    o.deprecated_log_names = std::vector<std::string>{};
    return o;
  }

  std::filesystem::path dir;
  domain::LocalFileStoreConfig config;
  std::unique_ptr<sensordb::SensorDB> db;
};

// Passes every statement on, counting the direct ones (queries and
// executions) and the prepared ones; the runs of a prepared statement go
// past it.
class CountingAccess : public sql::DBAccess {
 public:
  explicit CountingAccess(sql::DBAccess& inner) : inner_(inner) {}
  util::Result<sql::ExecResult> ExecRC(std::string_view s, const sql::Args& a) override {
    ++count;
    return inner_.ExecRC(s, a);
  }
  util::Result<sql::Stmt> PrepareRC(std::string_view s) override {
    ++prepared;
    return inner_.PrepareRC(s);
  }
  util::Result<sql::Rows> QueryRC(std::string_view s, const sql::Args& a) override {
    ++count;
    return inner_.QueryRC(s, a);
  }
  sql::Row QueryRow(std::string_view s, const sql::Args& a) override {
    ++count;
    return inner_.QueryRow(s, a);
  }
  int64_t count = 0;
  int64_t prepared = 0;

 private:
  sql::DBAccess& inner_;
};

}  // namespace tavrin::bench
