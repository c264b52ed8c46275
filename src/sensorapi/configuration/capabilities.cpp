/*
 * Asks a connected sensor what its API offers (paths, historic metrics, packet capture, Suricata
 * tenants, YARA) and keeps the answers in the connection's properties or the cycle's fetch data.
 * The Start functions send their requests and return a pending step; its Wait takes the replies
 * and writes the results, so several polls can be under way at once. The objects handed in must
 * therefore outlive the wait. PersistZorpaPCAPSchema and OnInvocationChanged then carry what was
 * learned into the database.
 */
#include "sensorapi/configuration/capabilities.h"

#include <algorithm>
#include <cctype>

#include "lib/globals/process.h"
#include "lib/logctl/logctl.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/schema.h"
#include "sensorapi/configuration/steps.h"

namespace tavrin::sensorapi::configuration {

using sensordriver::Into;
using sensordriver::Pending;
using sensordriver::URL;

namespace {

// False as well when there was no response, so callers that must tell silence from refusal look at
// the response first.
bool Answered2xx(const sensordriver::CallResult& r) {
  return r.response && r.response->StatusCode >= 200 && r.response->StatusCode <= 299;
}
// 0 stands for no response and matches none of the status checks below.
int StatusOf(const sensordriver::CallResult& r) { return r.response ? r.response->StatusCode : 0; }

// For log lines only: an absent object and one that cannot be encoded both give "map[]".
std::string ObjectText(const JSONObject& o) {
  if (o.IsAbsent()) return "map[]";
  auto text = vxjson::Encode(vxjson::JSONValue(o));
  if (!text) return "map[]";
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

// An absolute path, or an absolute URL as in a request line ("scheme://").
bool AbsolutePathOrURL(std::string_view entry) {
  if (entry.starts_with('/')) return true;
  const auto sep = entry.find("://");
  // The separator must not come first and the scheme must begin with a letter. The cast is needed
  // because isalpha is undefined for negative char values.
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(entry[0]))) return false;
  const bool scheme = std::all_of(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(sep), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
  });
  return scheme && sep + 3 < entry.size() && entry[sep + 3] != '/';
}

// The schema arrives as a file wrapped in JSON, {"file": {"content": ..., "name": ...}}, and the
// content is base64 text that must be decoded before parsing.
struct zpcapSchemaFile {
  std::string Content;
  std::string Name;
  template <class R = zpcapSchemaFile>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("content", &R::Content), Field("name", &R::Name));
  }
};
struct zpcapSchemaResp {
  zpcapSchemaFile File;
  template <class R = zpcapSchemaResp>
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("file", &R::File));
  }
};

}  // namespace

util::Status PollAPIList(const RemoteUserContext* ctx, ConnectionProperties* c) {
  return StartPollAPIList(ctx, c).Wait();
}

Started StartPollAPIList(const RemoteUserContext* ctx, ConnectionProperties* c) {
  if (!c) return Started::Ready(util::Fail(util::Error("PollAPIList called with nil connProps")));
  // A list already read is kept and not asked for again. Sensors without auto-scaling are not
  // asked at all, which counts as success with APIPaths unset.
  if (c->APIPaths || !c->driver || !c->driver->SupportsAutoScaling()) return Started::Ready(util::Ok());
  struct Read {
    std::vector<std::string> list;
    JSONObject failure = JSONObject::New();
  };
  // On the heap because the request keeps references to both targets: moving the pointer into the
  // closure below leaves their addresses unchanged.
  auto read = std::make_unique<Read>();
  const URL url{"/api", ""};
  // The reply's body goes into list or, for an error status, into failure.
  auto reply = c->driver->StartGetURL(ctx, url, nullptr, Into(read->list, read->failure));
  return Started([c, url, read = std::move(read), reply = std::move(reply)]() mutable -> util::Status {
    auto r = reply.Wait();
    if (r.error || !r.response) {
      const util::Error e = r.error ? *r.error : util::Error("no reply from the sensor");
      logctl::Errorf("Sensor %v GET %v: err: %v", c->RemoteIdentity, url.Path, e);
      return util::Fail(e);
    }
    if (!Answered2xx(r)) {
      logctl::Warnf("Sensor %v GET %v: status=%v response: %v", c->RemoteIdentity, url.Path, StatusOf(r),
                    ObjectText(read->failure));
      return util::Fail(util::Error("error retrieving sensor api list"));
    }
    // Filled on the side and moved into the connection only when every entry was good. One bad
    // entry fails the poll and leaves APIPaths unset, so the next poll asks again.
    BoolMap paths;
    for (const auto& entry : read->list) {
      auto parsed = sensordriver::ParseURL(entry);
      if (!AbsolutePathOrURL(entry) || !parsed)
        return util::Fail(util::Errorf("invalid URL in sensor api list: %v", entry));
      paths.Add(parsed->Path.empty() ? "/" : parsed->Path);
    }
    c->APIPaths = std::move(paths);
    return util::Ok();
  });
}

namespace {

// One OPTIONS of a command list, kept in `into` on 2xx.
Started StartOptionsList(const RemoteUserContext* ctx, ConnectionProperties& c, const URL& url,
                         std::optional<std::vector<metadata::MorskApidCommand>>& into, bool warn,
                         std::string_view failed) {
  // Targets of the reply, kept at a fixed address on the heap until the closure has taken the
  // answer.
  struct Read {
    std::vector<metadata::MorskApidCommand> list;
    SensorErrorResponse err;
  };
  auto read = std::make_unique<Read>();
  auto reply = c.driver->StartOptionsURL(ctx, url, nullptr, Into(read->list, read->err));
  // The connection and into are held by reference and written only during Wait; the text of failed
  // is copied, since it comes in as a view.
  return Started([&c, url, &into, warn, failed = std::string(failed), read = std::move(read),
                  reply = std::move(reply)]() mutable -> util::Status {
    auto r = reply.Wait();
    if (r.error) {
      logctl::Errorf("Sensor %v OPTIONS %v: err: %v", c.RemoteIdentity, url.Path, *r.error);
      return util::Fail(*r.error);
    }
    // A refusal leaves into unset, so a later poll asks again. The warn flag only picks the log
    // level.
    if (!Answered2xx(r)) {
      if (warn)
        logctl::Warnf("Sensor %v OPTIONS %v: status=%v response: %v", c.RemoteIdentity, url.Path, StatusOf(r),
                      String(&read->err));
      else
        logctl::Infof("Sensor %v OPTIONS %v: status=%v response: %v", c.RemoteIdentity, url.Path, StatusOf(r),
                      String(&read->err));
      // An empty text means that a sensor lacking this list is normal, so the refusal is not an
      // error.
      if (!failed.empty()) return util::Fail(util::Error(failed));
      return util::Ok();
    }
    into = std::move(read->list);
    return util::Ok();
  });
}

}  // namespace

util::Status PollHistoricMetricsOptions(const RemoteUserContext* ctx, ConnectionProperties* c) {
  return StartPollHistoricMetricsOptions(ctx, c).Wait();
}

Started StartPollHistoricMetricsOptions(const RemoteUserContext* ctx, ConnectionProperties* c) {
  if (!c) return Started::Ready(util::Fail(util::Error("PollHistoricMetrics called with nil connProps")));
  // Asked once per connection properties: a list that is set is not fetched again.
  if (c->OptionsMetrics || !c->driver) return Started::Ready(util::Ok());
  return StartOptionsList(ctx, *c, URL{"/api/metrics/historic", ""}, c->OptionsMetrics, true,
                          "error retrieving historic metrics options");
}

util::Status PollZorpaPCAP(const RemoteUserContext* ctx, ConnectionProperties* c) {
  return StartPollZorpaPCAP(ctx, c).Wait();
}

Started StartPollZorpaPCAP(const RemoteUserContext* ctx, ConnectionProperties* c) {
  if (!c) return Started::Ready(util::Fail(util::Error("PollZorpaPCAP called with nil connProps")));
  if (!c->driver) return Started::Ready(util::Ok());
  // The three questions are independent: all are asked at once and their
  // answers taken in this order.
  struct Read {
    zpcapSchemaResp resp;
    SensorErrorResponse schemaErr, keyErr;
    Pending<sensordriver::CallResult> schema, key;
    Started options;
  };
  auto read = std::make_unique<Read>();
  const URL schemaURL{"/api/zorpapcap/schema", ""};
  const URL keyURL{"/api/zorpapcap/gcskey", ""};
  // Each question is sent only while its answer is still missing. One that was not sent stays
  // invalid and is passed over when the replies are taken.
  if (c->zpcapSchemaNeeded) read->schema = c->driver->StartGetURL(ctx, schemaURL, nullptr, Into(read->resp, read->schemaErr));
  if (!c->ZpcapConfigOptions)
    read->options = StartOptionsList(ctx, *c, URL{"/api/zorpapcap/storageconfigure", ""}, c->ZpcapConfigOptions, false, "");
  // Only an error body is wanted as a structure here; a good reply is searched as text below.
  if (!c->zpcapGCSKeyDetected)
    read->key = c->driver->StartOptionsURL(ctx, keyURL, nullptr, sensordriver::IntoOnError(read->keyErr));
  return Started([c, schemaURL, keyURL, read = std::move(read)]() mutable -> util::Status {
    // Holds the outcome of the latest question asked. A failed schema does not keep the other two
    // answers from being taken.
    util::Status last = util::Ok();
    if (read->schema.Valid()) {
      auto r = read->schema.Wait();
      if (r.error) {
        logctl::Errorf("Sensor %v GET %v: err: %v", c->RemoteIdentity, schemaURL.Path, *r.error);
        last = util::Fail(*r.error);
      } else if (Answered2xx(r)) {
        // The connection gets the schema only after both decoding and parsing succeeded, so a
        // damaged reply never replaces one it already has.
        last = [&]() -> util::Status {
          auto doc = util::Base64Decode(read->resp.File.Content);
          if (!doc) return util::Fail(doc.error());
          auto schema = std::make_shared<vxjson::Schema>();
          if (auto st = schema->UnmarshalJSON(*doc); !st) return st;
          c->zpcapSchema = std::move(schema);
          return util::Ok();
        }();
      } else {
        logctl::Warnf("Sensor %v GET %v: status=%v response: %v", c->RemoteIdentity, schemaURL.Path, StatusOf(r),
                      String(&read->schemaErr));
        last = util::Ok();
      }
    }
    // The closure from StartOptionsList does its own logging and stores the list itself.
    if (read->options.Valid()) last = read->options.Wait();
    if (read->key.Valid()) {
      auto r = read->key.Wait();
      if (r.error) {
        logctl::Errorf("Sensor %v OPTIONS %v: err: %v", c->RemoteIdentity, keyURL.Path, *r.error);
        return util::Fail(*r.error);
      }
      last = util::Ok();
      if (Answered2xx(r)) {
        // Support depends on the quoted word appearing in the body, not on the 2xx status alone.
        c->zpcapGCSKeySupported = r.response->Body.find("\"meta-only\"") != std::string::npos;
        c->zpcapGCSKeyDetected = true;
      } else if (StatusOf(r) == 404) {
        // 404 is a definite no, so it is recorded as detected and not asked again. Other statuses
        // leave the question open for the next poll.
        c->zpcapGCSKeySupported = false;
        c->zpcapGCSKeyDetected = true;
      } else {
        logctl::Infof("Sensor %v OPTIONS %v: status=%v response: %v", c->RemoteIdentity, keyURL.Path, StatusOf(r),
                      String(&read->keyErr));
      }
    }
    return last;
  });
}

void PersistZorpaPCAPSchema(ConnectionProperties& c, domain::ConfigManagerRepo& db) {
  // Writes only a schema that was asked for and has arrived; otherwise there is nothing to do.
  if (!c.zpcapSchemaNeeded || !c.zpcapSchema) return;
  if (auto st = db.UpdateSensorZPCAPSchema(c.RemoteIdentity, *c.zpcapSchema); !st) {
    logctl::Errorf("Failed to update sensor ZorpaPCAP JSON Schema in database: %v", st.error());
    return;
  }
  // Cleared only after the database took the schema. After a failed write it stays set, so the
  // next poll fetches the schema again and the write is retried.
  c.zpcapSchemaNeeded = false;
}

// The status can be dropped because every path of the started step returns Ok; failures are
// reported through fd and the log.
void PollSuricataTenants(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd) {
  (void)StartPollSuricataTenants(ctx, c, fd).Wait();
}

Started StartPollSuricataTenants(const RemoteUserContext* ctx, ConnectionProperties& c, fetchData& fd) {
  // The previous cycle's answers are dropped before anything is asked, so a sensor that has lost
  // its tenants, or does not answer, is not shown with the old ones.
  fd.suricataTenantsErr.reset();
  fd.suricataTenantsRsp.reset();
  fd.suricataTenantsRulesRsp.reset();
  c.suricataTenantsSupported = false;
  c.suricataTenantsGenID.clear();
  c.suricataTenantsQueryStatus = false;
  c.suricataTenantsRuleFiles.clear();
  if (globals::SingleSensorMode() || !c.driver) return Started::Ready(util::Ok());

  const URL tenants{"/api/suricata/tenant", ""};
  // Only the status of this reply matters, so no target is given for its body.
  auto probe = c.driver->StartOptionsURL(ctx, tenants, nullptr, Into());
  // The bag and the rule files are asked only of a sensor that has tenants,
  // both at once.
  return Started([ctx, &c, &fd, tenants, probe = std::move(probe)]() mutable -> util::Status {
    auto asked = probe.Wait();
    // No answer is recorded in fd as an error, unlike a refusal below, which just means that the
    // sensor has no tenants.
    if (asked.error || !asked.response) {
      const util::Error e = asked.error ? *asked.error : util::Error("no reply from the sensor");
      logctl::Errorf("Sensor %v OPTIONS %v failed: %v", c.RemoteIdentity, tenants.Path, e);
      fd.suricataTenantsErr = e;
      return util::Ok();
    }
    if (!Answered2xx(asked)) {
      logctl::Debugf("Sensor %v OPTIONS %v: %v", c.RemoteIdentity, tenants.Path,
                     httpforwarder::String(&*asked.response));
      return util::Ok();
    }
    c.suricataTenantsSupported = true;

    const URL rulesURL{"/api/suricata/rules", ""};
    // Both targets are emptied before the requests go out, because the replies are written
    // straight into fd.
    fd.suricataTenants = JSONObject::New();
    fd.suricataTenantsRules.clear();
    // Both requests are sent before either is waited for, so the step takes about as long as the
    // slower one instead of the sum.
    auto bagReply = c.driver->StartGetURL(ctx, tenants, nullptr, Into(fd.suricataTenants));
    auto rulesReply = c.driver->StartGetURL(ctx, rulesURL, nullptr, Into(fd.suricataTenantsRules));

    auto bag = bagReply.Wait();
    fd.suricataTenantsRsp = bag.response;
    fd.suricataTenantsErr = bag.error;
    if (bag.error) {
      logctl::Errorf("Sensor %v GET %v failed: err %v", c.RemoteIdentity, tenants.Path, *bag.error);
    } else if (Answered2xx(bag)) {
      const auto* id = fd.suricataTenants.Find("generator-id");
      // A missing id, or one that is not text, gives the empty string rather than an error.
      c.suricataTenantsGenID = id && id->string_if() ? *id->string_if() : "";
    } else if (StatusOf(bag) == 404) {
      // A sensor without a tenant bag has answered, with no generator id.
      fd.suricataTenantsRsp->StatusCode = 200;
    } else if (bag.response) {
      logctl::Warnf("Sensor %v GET %v: %v", c.RemoteIdentity, tenants.Path, httpforwarder::String(&*bag.response));
    }

    // Taken whatever became of the bag: the two answers are kept apart in fd, each with its own
    // response and error.
    auto rules = rulesReply.Wait();
    fd.suricataTenantsRulesRsp = rules.response;
    fd.suricataTenantsRulesErr = rules.error;
    if (rules.error) {
      logctl::Errorf("Sensor %v GET %v failed: %v", c.RemoteIdentity, rulesURL.Path, *rules.error);
      return util::Ok();
    }
    if (!Answered2xx(rules)) {
      if (rules.response)
        logctl::Warnf("Sensor %v GET %v: %v", c.RemoteIdentity, rulesURL.Path, httpforwarder::String(&*rules.response));
      return util::Ok();
    }
    // Set only after the list was really read, so an empty list of rule files with this flag means
    // that there are none, not that the question failed.
    c.suricataTenantsQueryStatus = true;
    for (const auto& o : fd.suricataTenantsRules) {
      std::string name = o.AsString("name");
      // From the names "suricata.rules", "" and "t1.rules" only "t1.rules" is kept.
      if (!name.empty() && name != "suricata.rules") c.suricataTenantsRuleFiles.push_back(std::move(name));
    }
    return util::Ok();
  });
}

util::Result<bool> PollYaraSupport(const RemoteUserContext* ctx, ConnectionProperties* c, const JSONObject& config,
                                   const JSONObject& information) {
  return StartPollYaraSupport(ctx, c, config, information).Wait();
}

Pending<util::Result<bool>> StartPollYaraSupport(const RemoteUserContext* ctx, ConnectionProperties* c,
                                                 const JSONObject& config, const JSONObject& information) {
  using Done = Pending<util::Result<bool>>;
  // The configuration and information objects are read before this function returns and are not
  // captured, so they need not outlive the call.
  if (!c) return Done::Ready(util::Fail(util::Error("PollYaraSupport called with nil connProps")));
  // This platform type is taken as supporting YARA without a request, even if there is no driver.
  if (const auto* p = information.Find("platform.type"); p && p->string_if() && *p->string_if() == "NGS")
    return Done::Ready(true);
  // Counts only if the value is a boolean true; a missing key or another type means no.
  const auto* k3s = config.Find("k3s.sensor.enable");
  const bool onK3s = k3s && k3s->bool_if() && *k3s->bool_if();
  // The sensor is asked only if it scales automatically or runs with the k3s setting; the rest are
  // answered with false at once.
  if (!c->driver || !(c->driver->SupportsAutoScaling() || onK3s)) return Done::Ready(false);
  const URL url{"/api/yara/rules", ""};
  auto err = std::make_unique<SensorErrorResponse>();
  auto reply = c->driver->StartOptionsURL(ctx, url, nullptr, sensordriver::IntoOnError(*err));
  return Done([c, url, err = std::move(err), reply = std::move(reply)]() mutable -> util::Result<bool> {
    auto r = reply.Wait();
    // Silence is an error and not false, so the caller can tell an unknown answer from a definite
    // no.
    if (r.error || !r.response) {
      const util::Error e = r.error ? *r.error : util::Error("no reply from the sensor");
      logctl::Errorf("Sensor %v OPTIONS %v failed: %v", c->RemoteIdentity, url.Path, e);
      return util::Fail(e);
    }
    // Any status outside 2xx counts as a definite no, and the body is logged for diagnosis.
    if (!Answered2xx(r)) {
      logctl::Infof("Sensor %v OPTIONS %v: status=%d, response: %v", c->RemoteIdentity, url.Path, StatusOf(r),
                    String(&*err));
      return false;
    }
    return true;
  });
}

void OnInvocationChanged(ConnectionProperties& c, domain::ConfigManagerRepo& db) {
  updateConfigExceptions(c, db);
  updatePkgExceptions(c, db);

  // Acts only when the database still names a direct bundle and the live package list was really
  // read. Without that last check a failed query would look like a sensor without packages and its
  // bundle would be dropped.
  if (db.GetSensorDirectBundleID(c.SensorDatabaseID) != 0 && c.LivePackagesQueryStatus && c.LivePkgInfo) {
    // An unsigned package counts as custom. An empty list has none, so it also leads to the bundle
    // being unconfigured.
    const bool custom = std::any_of(c.LivePkgInfo->begin(), c.LivePkgInfo->end(),
                                    [](const metadata::MorskApidPackageInfo& p) { return !p.Signed; });
    if (!custom) {
      logctl::Debugf("Sensor %v. Direct bundle was removed while disconnected", c.RemoteIdentity);
      if (auto st = db.UnconfigureSensorDirectBundleByUID(c.RemoteIdentity); !st)
        logctl::Errorf("OnInvocationChanged unable to update sensor: %v", st.error());
    }
  }

  // Asked after the direct bundle has been settled. A policy from the group or the global level is
  // enough to set the flag; with both ids 0 it is cleared, so it follows policy changes in both
  // directions.
  const auto ids = db.GetSensorPolicyIDs(c.RemoteIdentity);
  auto st = ids.GroupPolicyID != 0 || ids.GlobalPolicyID != 0
                ? db.SetBundleIsExplicitlyTavrinControlled(c.SensorDatabaseID)
                : db.ClearBundleIsExplicitlyTavrinControlled(c.SensorDatabaseID);
  if (!st) logctl::Errorf("OnInvocationChanged unable to update sensor: %v", st.error());
}

}  // namespace tavrin::sensorapi::configuration
