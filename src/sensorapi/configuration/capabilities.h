// The questions every poll asks a sensor besides its plain reads: the REST
// paths of a software sensor, the historic-metric options, the
// packet-capture rule schema, storage options and cloud-key support, the
// Suricata tenants and their rule files, YARA support; and the invocation
// check that takes a sensor's own settings over when its configuration was
// rebuilt outside the server.
//
// Answers that seldom change are asked until known and then kept in the
// record until the sensor reconnects. Every poll blocks on the sensor and
// runs on the sensor's fetch-and-apply task with the record's lock
// released; each has a started form (Start...) that sends its requests and
// returns, for the fetcher to have them in flight beside its other reads,
// and takes the answers in when waited for, with the record's fields then
// set exactly as the blocking form sets them; PersistZorpaPCAPSchema and OnInvocationChanged run with it
// held. A failure never stops the poll: it is logged and, where an error is
// returned, the fetcher logs it as a warning and goes on.
#pragma once

#include "domain/repo.h"
#include "sensorapi/configuration/connprops.h"
#include "sensorapi/configuration/fetchdata.h"

namespace tavrin::sensorapi::configuration {

// A question sent whose answer is still to come; Wait takes it in and
// gives what the blocking form returns (see sensordriver::Pending).
using Started = sensordriver::Pending<util::Status>;

// GET "/api" once for a software sensor: APIPaths becomes the set of its
// paths (absolute URLs taken by their path); a list holding anything else
// leaves APIPaths absent, to be asked again.
util::Status PollAPIList(const RemoteUserContext* ctx, ConnectionProperties* c);
Started StartPollAPIList(const RemoteUserContext* ctx, ConnectionProperties* c);

// OPTIONS "/api/metrics/historic" until a 2xx reply is stored (an empty
// list included).
util::Status PollHistoricMetricsOptions(const RemoteUserContext* ctx, ConnectionProperties* c);
Started StartPollHistoricMetricsOptions(const RemoteUserContext* ctx, ConnectionProperties* c);

// The schema (while needed), the storage options (until known) and the
// cloud-key probe (until a 2xx or 404), asked at once; the error of the
// last of them asked.
util::Status PollZorpaPCAP(const RemoteUserContext* ctx, ConnectionProperties* c);
Started StartPollZorpaPCAP(const RemoteUserContext* ctx, ConnectionProperties* c);

// Stores a schema read by this poll; success clears zpcapSchemaNeeded, a
// failure is logged and leaves it set.
void PersistZorpaPCAPSchema(ConnectionProperties& c, domain::ConfigManagerRepo& db);

// Rebuilds the tenant state and writes the tenant-bag and tenant-rules
// reads into the fetched data; asks nothing in single-sensor mode.
// The started form resets the state at once and writes the reads when
// waited for; the bag and the rule files are asked together once the
// probe says the sensor has tenants.
void PollSuricataTenants(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd);
Started StartPollSuricataTenants(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd);

// Whether the sensor takes YARA rules: "NGS" platforms always, software
// sensors and k3s appliances when OPTIONS "/api/yara/rules" answers 2xx,
// others never.
util::Result<bool> PollYaraSupport(const RemoteUserContext* ctx, ConnectionProperties* c,
                                   const vxjson::JSONObject& config, const vxjson::JSONObject& information);
sensordriver::Pending<util::Result<bool>> StartPollYaraSupport(const RemoteUserContext* ctx, ConnectionProperties* c,
                                                               const vxjson::JSONObject& config,
                                                               const vxjson::JSONObject& information);

// After the invocation id changed: the sensor's own settings and switches
// become exceptions, a direct bundle the sensor no longer runs is dropped,
// and who controls its bundle is marked anew. Failures are only logged.
void OnInvocationChanged(ConnectionProperties& c, domain::ConfigManagerRepo& db);

}  // namespace tavrin::sensorapi::configuration
