// A sensor database for the benchmarks: a fresh temporary directory and a
// store opened in it without the built-in metadata and log names. Any
// failure ends the program: a benchmark has no store to fall back on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sensordb/sensordb.h"

namespace tavrin::bench {

// A new directory under the system's temporary directory, named after
// `prefix`; the caller removes it.
inline std::filesystem::path MakeBenchDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

inline std::unique_ptr<sensordb::SensorDB> OpenBenchStore(const std::filesystem::path& dir) {
  domain::LocalFileStoreConfig c;
  c.DataPath = dir.string();
  c.DatabasePath = (dir / "sensor.db").string();
  c.SecretsPath = (dir / "secrets.json").string();
  sensordb::OpenOptions o;
  o.init_default_meta = false;
  o.builtin_log_names = std::vector<std::string>{};
  o.deprecated_log_names = std::vector<std::string>{};
  auto opened = sensordb::OpenDatabase(c, o);
  if (!opened) std::abort();
  return std::move(*opened);
}

}  // namespace tavrin::bench
