// The read half of one poll of one connected sensor: every request the
// configuration manager needs answered, through the sensor's own driver,
// collected in one fetch record (fetchData). The requests go in a few
// rounds; those of one round are in flight together, each with its own
// time-out, so a round costs about its slowest request, and the record is
// filled as asking them one at a time fills it. Nothing is judged here: a
// failed request leaves its reply and error in the record for the cycle
// and the digester, and the fetch goes on.
//
// Fetch blocks on the sensor and runs on the sensor's cycle thread (which
// waits for each round; no thread of its own) before the cycle takes the
// record's lock; it publishes the parameter schema and the YARA answer
// under that lock in one short span.
#pragma once

#include <memory>
#include <string_view>

#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/fetchdata.h"
#include "sensorapi/configuration/health.h"

namespace tavrin::sensorapi::configuration {

// The one operation the manager holds its fetcher by, so that another can
// stand in for it.
class fetcher {
 public:
  virtual ~fetcher() = default;
  // The fetch record, or none when the driver carries no connection record
  // or lost it by the end (the sensor disconnected).
  virtual std::shared_ptr<fetchData> Fetch(const RemoteUserContext* ctx, SensorDriver& driver,
                                           sensorHealth* health) = 0;
  // The fetch of the pass that checks an apply: whatever the pushes can
  // have changed is asked again (the configuration and schema when needed,
  // the information, the banner, input and resource files, CA bundles,
  // packages, the capture probes, Suricata tenants, YARA support, the file
  // metadata), while the readings no push changes are those of `applied`,
  // the record of the pass that pushed: pending updates, services, the API
  // list, capabilities, log types, metrics and the historic-metrics
  // options. The decision after it then rests on what the sensor holds
  // now, for a dozen requests fewer. By default, a full fetch.
  virtual std::shared_ptr<fetchData> FetchAfterApply(const RemoteUserContext* ctx, SensorDriver& driver,
                                                     sensorHealth* health, const fetchData& applied) {
    (void)applied;
    return Fetch(ctx, driver, health);
  }
};

class realFetcher final : public fetcher {
 public:
  std::shared_ptr<fetchData> Fetch(const RemoteUserContext* ctx, SensorDriver& driver, sensorHealth* health) override;
  std::shared_ptr<fetchData> FetchAfterApply(const RemoteUserContext* ctx, SensorDriver& driver, sensorHealth* health,
                                             const fetchData& applied) override;

 private:
  std::shared_ptr<fetchData> fetch(const RemoteUserContext* ctx, SensorDriver& driver, sensorHealth* health,
                                   const fetchData* applied);
};

// A sensor's parameter schema as it sent it and in the server's form (the
// current names, the server's file-valued parameters, the built-in
// corrections and overrides). Every sensor of one release sends the same
// schema, about a megabyte once decoded in each form: connections whose
// schema text is the same share one decoded pair, kept while any of them
// holds it. Shared, the pair is read only.
struct DecodedSchema {
  metadata::ConfigMetadataPtr raw;
  metadata::ConfigMetadataPtr server;
};
util::Result<DecodedSchema> DecodeSchema(std::string_view text);

// One request's outcome in the log: an error at error level, a reply
// outside 2xx (or none) at info level, a 2xx reply not at all.
void logFetchFailure(const std::string& identity, std::string_view path, const httpforwarder::HTTPResponse* resp,
                     const util::Error* err);

}  // namespace tavrin::sensorapi::configuration
