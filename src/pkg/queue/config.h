// The "queue" block of the configuration file: the embedded broker and the
// consumers of its two streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::pkg::queue {

// One stream's consumer.
struct StreamConfig {
  // The highest delivery count at which a message is still processed (the
  // first delivery counts 1); at least 0.
  int64_t MaxRetryPerMessage = 0;
  // How many of the stream's messages are processed at the same time; at
  // least 1.
  int64_t MaxNumberOfWorkers = 0;

  template <class S = StreamConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("max-retry-per-msg", &S::MaxRetryPerMessage),
                          Field("max-number-workers", &S::MaxNumberOfWorkers));
  }
  bool operator==(const StreamConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(StreamConfig);

struct NatsServiceConfig {
  std::string AppName;   // set by Validate: "local"
  std::string DataPath;  // set by Validate: "queue" under the data path; the broker's store
  // true (default): the broker listens on a loopback port chosen at each
  // start; false: on the loopback port Port. The broker always requires the
  // token it is given at start, whichever way it listens.
  std::optional<bool> Private;
  std::optional<bool> Logging;  // default true: the broker's own log lines reach the server's log
  int64_t Port = 0;
  std::optional<StreamConfig> PolicyStreamConfig;  // default {10, 1}
  std::optional<StreamConfig> SensorStreamConfig;  // default {10, 10}

  // Fills the defaults and checks both stream blocks ("max number of
  // workers must larger than 0", "max retry per message must larger equal
  // than 0"; with private false also a port from 1 to 65535).
  util::Status Validate(const std::string& data_path);

  template <class N = NatsServiceConfig>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("private", &N::Private), Field("logging", &N::Logging), Field("port", &N::Port),
                          Field("policy-events-config", &N::PolicyStreamConfig),
                          Field("sensor-events-config", &N::SensorStreamConfig));
  }
  bool operator==(const NatsServiceConfig&) const = default;
};
VXJSON_OUT_OF_LINE_CODEC(NatsServiceConfig);

}  // namespace tavrin::pkg::queue
