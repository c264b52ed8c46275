#include "pkg/queue/config.h"

#include <filesystem>

namespace tavrin::pkg::queue {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(StreamConfig);
VXJSON_DEFINE_OUT_OF_LINE_CODEC(NatsServiceConfig);

namespace {

util::Status CheckStream(std::optional<StreamConfig>& s, StreamConfig defaults) {
  if (!s) s = defaults;
  if (s->MaxNumberOfWorkers < 1) return util::Fail("max number of workers must larger than 0");
  if (s->MaxRetryPerMessage < 0) return util::Fail("max retry per message must larger equal than 0");
  return util::Ok();
}

}  // namespace

util::Status NatsServiceConfig::Validate(const std::string& data_path) {
  AppName = "local";
  DataPath = (std::filesystem::path(data_path) / "queue").string();
  if (!Private) Private = true;
  if (!Logging) Logging = true;
  if (auto st = CheckStream(PolicyStreamConfig, {.MaxRetryPerMessage = 10, .MaxNumberOfWorkers = 1}); !st) return st;
  if (auto st = CheckStream(SensorStreamConfig, {.MaxRetryPerMessage = 10, .MaxNumberOfWorkers = 10}); !st) return st;
  // A broker told to listen on no valid port would only fail later, at
  // start, with a less helpful message.
  if (!*Private && (Port < 1 || Port > 65535)) return util::Fail("queue port must be between 1 and 65535");
  return util::Ok();
}

}  // namespace tavrin::pkg::queue
