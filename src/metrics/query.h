// The results of an InfluxQL query as the metrics store reads them back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/vxjson/value.h"

namespace tavrin::metrics {

// One series of a result: its measurement, tags, columns and rows. The
// first column is the time, in nanoseconds since 1970-01-01 UTC.
struct Series {
  std::string name;
  std::map<std::string, std::string> tags;  // ascending key order
  std::vector<std::string> columns;
  std::vector<std::vector<vxjson::JSONValue>> values;
};

// One result (one statement, or one chunk of it).
struct QueryResult {
  std::vector<Series> series;
  std::string error;  // the engine's error of the statement, if any
};

using ResultStream = std::vector<QueryResult>;

}  // namespace tavrin::metrics
