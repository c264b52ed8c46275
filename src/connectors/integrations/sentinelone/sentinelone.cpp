/*
 * Reads hosts and application risks from a SentinelOne console and turns them into TSV rows for
 * one run. FetchInput chooses the work: a host run feeds one output file from the agent list and,
 * for the other managed states, a discovery or rogue list read at the same time; a CVE run first
 * builds a host map from the agents and then joins risks to it. Both rest on PageThrough, which
 * fetches, checks and decodes a page, gives it to a callback and moves the cursor on. In a host
 * run the two reads share the writer, a mutex and a stop source. Once an output has been started,
 * success and failure alike leave through runs::HandOver.
 */
#include "connectors/integrations/sentinelone/sentinelone.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "connectors/runs/runs.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::sentinelone {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

namespace {

// A page of 1000 records is read whole; a reply beyond this is no page.
constexpr size_t kMaxPageBytes = 64u << 20;
// The part of a refused reply's body quoted in the run's error.
constexpr size_t kQuotedBodyBytes = 64u << 10;

constexpr std::string_view kDesc = "Endpoint Host Data";

// The wording of one list read's failures and its last-page log line.
struct ReadTexts {
  std::string_view name;  // in "cursor did not advance for %s"
  std::string_view context_done;
  std::string_view send_failed;  // %w
  std::string_view refused;      // %d, %s
  std::string_view last_page;
};

constexpr std::string_view kHostSendFailed = "fetch hosts request failed: %w";
constexpr std::string_view kHostRefused = "fetch hosts failed: status code %d: %s ";
// Used by the host run and by GetHostMapping, so an agent read that fails during a CVE run also
// speaks of hosts and GetHosts.
constexpr ReadTexts kAgentTexts{"Agents", "context done triggered for GetHosts", kHostSendFailed, kHostRefused,
                                "no more Agents hosts to fetch, returning"};
constexpr ReadTexts kDiscoveryTexts{"NetworkDiscovery", "context done triggered for GetHosts", kHostSendFailed,
                                    kHostRefused, "no more NetworkDiscovery hosts to fetch, returning"};
constexpr ReadTexts kRougeTexts{"Rouges", "context done triggered for GetHosts", kHostSendFailed, kHostRefused,
                                "no more Rouges hosts to fetch, returning"};
constexpr ReadTexts kRiskTexts{
    "vulnerabilities", "context done triggered for fetchVulns",
    "get vulnerabilities failed to get %w: ", "fetch vulnerabilities failed: status code %d: %s ",
    "no more vulnerabilities to fetch, returning"};

// One GET bound to the run: a request that never answers ends with it.
util::Result<ui::models::Response> Get(const Context& run, const HttpClient& client, std::string url) {
  ui::models::Request req;
  req.url = std::move(url);
  req.ctx = run;
  // A body over the cap comes back marked body_truncated; callers test that before parsing,
  // because half a JSON text would be reported as a decoding error.
  req.max_response_body = kMaxPageBytes;
  return client.Do(std::move(req));
}

// With the cap at 64 << 20 the text reads "unable to read bytes: reply exceeds 67108864 bytes".
util::Status TooLong() {
  return util::Fail(
      util::Errorf("unable to read bytes: %w", util::Error(util::Sprintf("reply exceeds %d bytes", kMaxPageBytes))));
}

// Works in two steps, text to JSON value and then value to R. Both failures are worded with the
// caller's `failed` format, which therefore needs exactly one %w.
template <class R>
util::Status Decode(const std::string& body, R& out, std::string_view failed) {
  auto parsed = vxjson::Parse(body);
  if (!parsed) return util::Fail(util::Errorf(failed, parsed.error()));
  if (auto st = vxjson::FromJSON(*parsed, out); !st) return util::Fail(util::Errorf(failed, st.error()));
  return util::Ok();
}

// Follows the list's cursor to its last page, handing each page to
// `on_page`. A console that hands back the cursor it was just sent would
// keep the loop asking until the run's limit, so that ends the read.
template <class P, class OnPage>
util::Status PageThrough(const Context& run, const HttpClient& client, const Config& config, std::string_view path,
                         domain::QueryParams q, const ReadTexts& texts, OnPage on_page) {
  // P needs a Paging.NextCursor member. `q` is the function's own copy, so moving the cursor
  // leaves the caller's parameters alone. With cursors "a", "b" and then none in the replies,
  // three requests go out: without a cursor, with "a" and with "b".
  for (;;) {
    // Tested before each request, so a run that ended while a page was being handled does not ask
    // for another.
    if (run.Done()) return util::Fail(util::Error(std::string(texts.context_done)));
    auto url = RequestURL(config, path, q);
    if (!url) return util::Fail(url.error());
    if (path == kRisksPath) logctl::Debugf("fetching SentinelOne vulnerabilities from %q", *url);
    auto resp = Get(run, client, *url);
    if (!resp) return util::Fail(util::Errorf(texts.send_failed, resp.error()));
    // Comes before the status check, so an oversized error reply is reported by its size and not
    // by its status code.
    if (resp->body_truncated) return TooLong();
    // Any status other than 200 ends the read, other 2xx codes included. The quote stops at 65536
    // bytes to keep the run's error bounded.
    if (resp->status_code != 200)
      return util::Fail(util::Errorf(texts.refused, resp->status_code, resp->body.substr(0, kQuotedBodyBytes)));
    P page;
    if (auto st = Decode(resp->body, page, "unable to unmarshal hosts: %w"); !st) return st;
    resp->body.clear();
    // The page is handed over before its cursor is judged, so its rows are already written when
    // the read then fails on a cursor that did not move.
    if (auto st = on_page(page); !st) return st;
    // Must stay ahead of the comparison below: the first request carries no cursor, so a list with
    // a single page would otherwise match it and fail as not advancing.
    if (page.Paging.NextCursor.empty()) {
      logctl::Debugf(logctl::FormatAt(texts.last_page));
      return util::Ok();
    }
    if (page.Paging.NextCursor == q.Cursor)
      return util::Fail(util::Errorf("cursor did not advance for %s", texts.name));
    q.Cursor = std::move(page.Paging.NextCursor);
  }
}

// The exact text as received: a MAC of zeros in other separators is a real
// (if odd) address and is written normalised.
bool UsableMAC(const std::string& mac, const std::string& id) {
  // Text comparison only: "00:00:00:00:00:00" is refused, while "00-00-00-00-00-00" passes.
  if (!mac.empty() && mac != "00:00:00:00:00:00") return true;
  logctl::Debugf("skipping host %q due to missing mac address", id);
  return false;
}

// Keeps one name per device: {"a", "b"} gives "a". A device without names gets "-", the mark Zeek
// logs use for an unset field.
std::string FirstOrDash(const std::vector<std::string>& names) { return names.empty() ? "-" : names.front(); }

// `selected` decides which cells the row gets, so it must be the selection the writer's columns
// were made from. `id` serves the error text alone and does not reach the record.
util::Status Write(const Selection& selected, const HostData& row, tsv::RowWriter& w, const std::string& id) {
  Row cells = ConvertHostRecordToMap(selected, row);
  if (auto st = w.WriteRecord(tsv::Record(cells.begin(), cells.end())); !st)
    return util::Fail(util::Errorf("failed to write SentinelOne GetHosts record for %q: %w", id, st.error()));
  return util::Ok();
}

// Prefers the run's own error, which tells a deadline from a cancellation, and falls back to a
// fixed text when the context holds none.
util::Status Ended(const Context& run) {
  return util::Fail(run.Err().value_or(util::Error(std::string("context done triggered for GetHosts"))));
}

// Gives a failed step its final error, with the run's state taken into account. Pass the outer run
// here, not a child context that was stopped for internal reasons.
util::Error RunError(const Context& run, std::string_view step, util::Error err) {
  return runs::EndedOr(run, std::move(err), util::Sprintf("context closed deadline exceeded for SentinelOne %s", step));
}

// Duplicate field names collapse, and the order of the request is lost.
std::set<std::string> Picked(const std::vector<std::string>& fields) {
  return std::set<std::string>(fields.begin(), fields.end());
}

}  // namespace

util::Result<std::string> RequestURL(const Config& config, std::string_view path, const domain::QueryParams& q) {
  auto origin = domain::HTTPSOrigin(config.BaseURL, "the SentinelOne console URL");
  if (!origin) return util::Fail(util::Errorf("parsing base URL: %w", origin.error()));
  // The two parts are joined without a separator, so `path` has to begin with a slash, as the path
  // constants do.
  std::string url = *origin + std::string(path);
  if (auto query = util::EncodeQuery(q.ToValues()); !query.empty()) url += "?" + query;
  return url;
}

// Makes the same checks in the same order as PageThrough, but for a single reply with its own
// wording.
util::Result<bool> IsNetworkDiscoveryEnabled(const Context& run, const Config& config, const HttpClient& client) {
  auto url = RequestURL(config, kSettingsPath, {});
  if (!url) return util::Fail(url.error());
  auto resp = Get(run, client, *url);
  if (!resp) return util::Fail(util::Errorf("unable to get network discovery enabled settings: %w", resp.error()));
  if (resp->body_truncated) return util::Fail(TooLong().error());
  if (resp->status_code != 200)
    return util::Fail(util::Errorf("get network discovery enabled settings failed: status %q: %s ", resp->status,
                                   resp->body.substr(0, kQuotedBodyBytes)));
  NetworkDiscoverySettings settings;
  if (auto st = Decode(resp->body, settings, "unable to unmarshal Network discovery enabled settings: %w"); !st)
    return util::Fail(st.error());
  return settings.Data.Enabled;
}

// Gives one row per interface that has an address and a usable MAC, using the interface's first
// address. An agent with three interfaces, one of them without addresses, gives two rows if both
// MACs are usable.
util::Status WriteAgents(const Context& run, const Agents& page, const Selection& selected, tsv::RowWriter& w) {
  for (const Agent& a : page.Data) {
    // Tested per agent and not per interface, so the end of the run does not split one agent's
    // rows.
    if (run.Done()) return Ended(run);
    for (const NetworkInterface& nic : a.NetworkInterfaces) {
      // The address test comes first: it guards the front() below, and an interface without
      // addresses is dropped without a log line.
      if (nic.IpAddresses.empty() || !UsableMAC(nic.MacAddress, a.Id)) continue;
      HostData row{.IP = nic.IpAddresses.front(),
                   .MAC = nic.MacAddress,
                   .Hostname = a.ComputerName,
                   .HostUID = a.Uuid,
                   .MachineDomain = a.Domain,
                   .MachineType = a.MachineType,
                   .OS_Version = a.OsName,
                   .OS_Type = a.OsType,
                   .Status = "Secured",
                   .Desc = std::string(kDesc),
                   .Source = std::string(kSourceAgents)};
      if (auto st = Write(selected, row, w, a.Uuid); !st) return st;
    }
  }
  return util::Ok();
}

// Gives a row per address, unlike WriteAgents: a device with three addresses and a usable MAC
// gives three rows that differ only in IP.
util::Status WriteNetworkDiscovery(const Context& run, const NetworkDiscovery& page, const Selection& selected,
                                   tsv::RowWriter& w) {
  for (const DiscoveredDevice& d : page.Data) {
    if (run.Done()) return Ended(run);
    for (const std::string& ip : d.IpAddresses) {
      // The MAC belongs to the device but is tested per address, so an unusable one is logged once
      // for each address, and not at all for a device that has none.
      if (!UsableMAC(d.MacAddress, d.Id)) continue;
      HostData row{.IP = ip,
                   .MAC = d.MacAddress,
                   .Hostname = FirstOrDash(d.Hostnames),
                   .HostUID = d.Id,
                   .MachineDomain = d.Domain,
                   .OS_Version = d.OsVersion,
                   .Status = d.ManagedState,
                   .Desc = std::string(kDesc),
                   .Source = std::string(kSourceNetworkDiscovery)};
      if (auto st = Write(selected, row, w, d.Id); !st) return st;
    }
  }
  return util::Ok();
}

// A rogue record has a single address, so it gives at most one row. Status is not set here,
// because this source fills in no managed state.
util::Status WriteRouges(const Context& run, const Rouges& page, const Selection& selected, tsv::RowWriter& w) {
  for (const RogueDevice& d : page.Data) {
    if (run.Done()) return Ended(run);
    if (d.IpAddress.empty()) {
      logctl::Debugf("skipping host %q due to missing mac address", d.Id);
      continue;
    }
    if (!UsableMAC(d.MacAddress, d.Id)) continue;
    HostData row{.IP = d.IpAddress,
                 .MAC = d.MacAddress,
                 .Hostname = FirstOrDash(d.Hostnames),
                 .HostUID = d.Id,
                 .OS_Version = d.OsVersion,
                 .Desc = std::string(kDesc),
                 .Source = std::string(kSourceRouges)};
    if (auto st = Write(selected, row, w, d.Id); !st) return st;
  }
  return util::Ok();
}

namespace {

// Reads one host source to its end, writing every page as it arrives; the
// page's rows go under `page_lock`, so two sources never write at once.
util::Status ReadSource(const Context& run, const HttpClient& client, const Config& config, HostSource source,
                        const domain::QueryParams& q, const Selection& selected, tsv::RowWriter& w,
                        std::mutex& page_lock) {
  // Each callback takes the lock after its page has been fetched and decoded, so one source can
  // wait on the network while the other writes. Rows of two sources therefore alternate by whole
  // pages, in no fixed order.
  switch (source) {
    case HostSource::Agents:
      return PageThrough<Agents>(run, client, config, kAgentsPath, q, kAgentTexts, [&](const Agents& p) {
        std::lock_guard g(page_lock);
        return WriteAgents(run, p, selected, w);
      });
    case HostSource::NetworkDiscovery:
      return PageThrough<NetworkDiscovery>(run, client, config, kNetworkDiscoveryPath, q, kDiscoveryTexts,
                                           [&](const NetworkDiscovery& p) {
                                             std::lock_guard g(page_lock);
                                             return WriteNetworkDiscovery(run, p, selected, w);
                                           });
    case HostSource::Rouges:
      return PageThrough<Rouges>(run, client, config, kRougesPath, q, kRougeTexts, [&](const Rouges& p) {
        std::lock_guard g(page_lock);
        return WriteRouges(run, p, selected, w);
      });
  }
  return util::Fail("unsupported host source");
}

}  // namespace

// Runs in a fixed order: start the output, write the header, ask for the discovery setting, choose
// the sources, read them, hand over. After the output exists, each path out calls HandOver exactly
// once.
void GetHosts(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  const Selection selected = Picked(input.HostEnrichmentFields);
  auto out = runs::StartOutput(rf, "Sentinelone-hosts-*.tsv", {"ip"}, *selected, "unable to create tmp file: %w",
                               "SentinelOne");
  if (!out) return;
  auto fail = [&](util::Error err) {
    logctl::Errorf("error occurred during SentinelOne GetHost: %v", err);
    runs::HandOver(rf, *out, std::move(err), "hosts_data.tsv");
  };
  // Has to be done before a source starts, since the reads append their rows to this same writer.
  if (auto st = out->Writer->WriteHeader(); !st)
    return fail(util::Errorf("unable to write GetHosts headers: %w", st.error()));

  // A copy, because the erase below changes it. The defaults apply only when the input has no
  // list; a list that is present but empty leads to no reads and a file with just the header.
  std::vector<std::string> states = input.InputHostManagedState.value_or(kDefaultManagedStates);
  // Asked even when only "Secured" hosts are wanted, so a failure here ends a run that would have
  // read nothing but agents.
  auto discovery = IsNetworkDiscoveryEnabled(run, config, client);
  if (!discovery) {
    logctl::Debugf("unable to check if network discovery is enabled: %q", discovery.error().Message());
    return fail(RunError(run, "GetHosts",
                         util::Errorf("unable to check if network discovery is enabled: %w", discovery.error())));
  }

  const domain::QueryParams base{.Limit = kPageLimit};
  std::vector<std::pair<HostSource, domain::QueryParams>> reads;
  // Removes each exact "Secured" and leaves the states that agents do not cover. For {"Secured",
  // "Unsecured", "Secured"} it returns 2, the agents are read, and {"Unsecured"} remains for the
  // second source.
  if (std::erase(states, "Secured") > 0) reads.push_back({HostSource::Agents, base});
  if (!states.empty()) {
    // With discovery on, the console filters by the remaining states. With it off, the rogue list
    // is read without a state filter, whichever states were asked for.
    if (*discovery) {
      domain::QueryParams q = base;
      q.ManagedStates = states;
      reads.push_back({HostSource::NetworkDiscovery, std::move(q)});
    } else {
      reads.push_back({HostSource::Rouges, base});
    }
  }
  // The two reads fetch side by side; the first error ends both (a child
  // context that the run's own end also stops) and no file is handed over.
  std::stop_source stop;
  // Declared after `stop`, so it is destroyed first and cannot fire into a dead source. If the run
  // has already ended, the callback fires during construction and both reads stop at their first
  // check.
  std::stop_callback follow_run(run.StopToken(), [&] { stop.request_stop(); });
  const Context loops = run.WithStopToken(stop.get_token());
  std::mutex mu;  // the writer and the first error
  std::optional<util::Error> first;
  // Stopping the other read makes it fail too, with a "context done" error. That one arrives
  // second and is dropped, so the run reports the cause and not its consequence.
  auto read = [&](const std::pair<HostSource, domain::QueryParams>& r) {
    auto st = ReadSource(loops, client, config, r.first, r.second, selected, *out->Writer, mu);
    if (st) return;
    {
      std::lock_guard g(mu);
      if (!first) first = st.error();
    }
    // Called after the lock is released, because request_stop runs the registered callbacks on
    // this thread.
    stop.request_stop();
  };
  {
    // The block bounds the side task's life: `first` is read below without the lock, which relies
    // on that task being over when its scope closes.
    std::optional<runs::SideTask> beside;
    // There are at most two reads: the second goes to the side task and the first runs on this
    // thread, so a single source needs no extra task.
    if (reads.size() > 1) beside.emplace([&] { read(reads[1]); });
    if (!reads.empty()) read(reads[0]);
  }
  // Judged against `run` and not `loops`: after a failure `loops` is always stopped, which would
  // make a plain console error look like the end of the run.
  if (first) return fail(RunError(run, "GetHosts", *first));
  logctl::Debugf("finished processing hosts");
  runs::HandOver(rf, *out, std::nullopt, "hosts_data.tsv");
}

// Reads the agents like the host run does, but writes the rows to an in-memory collector. They
// pass through the same cell conversion as file rows, so the map holds the values in their written
// form.
util::Result<std::vector<HostData>> GetHostMapping(const Context& run, const HttpClient& client, const Config& config,
                                                   const InputData& /*input*/) {
  // Every column, so that each collected row carries the agent's id.
  std::set<std::string> all(OptionalHostHeadersForTSV.begin(), OptionalHostHeadersForTSV.end());
  all.insert("id");
  const Selection selected = std::move(all);
  Hosts collected;
  auto st = PageThrough<Agents>(run, client, config, kAgentsPath, domain::QueryParams{.Limit = kPageLimit}, kAgentTexts,
                                [&](const Agents& page) -> util::Status {
                                  for (const Agent& a : page.Data)
                                    for (const NetworkInterface& nic : a.NetworkInterfaces) {
                                      if (nic.IpAddresses.empty() || !UsableMAC(nic.MacAddress, a.Id)) continue;
                                      // The MAC decides whether a row exists but is not carried
                                      // along. HostID, which WriteAgents leaves out, is set
                                      // because GetVulns joins risks on it.
                                      HostData row{.IP = nic.IpAddresses.front(),
                                                   .Hostname = a.ComputerName,
                                                   .HostUID = a.Uuid,
                                                   .HostID = a.Id,
                                                   .MachineDomain = a.Domain,
                                                   .OS_Version = a.OsName,
                                                   .Source = std::string(kSourceAgents)};
                                      if (auto wst = Write(selected, row, collected, a.Uuid); !wst) return wst;
                                    }
                                  return util::Ok();
                                });
  if (!st) {
    // Once the run has ended, that is the error reported, whatever the read itself said; a passed
    // deadline also gets its own log line.
    if (auto ended = run.Err()) {
      if (ended->Is(ui::models::ErrDeadlineExceeded))
        logctl::Errorf("context closed deadline exceeded for SentinelOne GetHostMapping");
      return util::Fail(util::Error::WithCauses("context is done, likely not great GetHostMapping", {*ended}));
    }
    return util::Fail(util::Errorf("error occurred during SentinelOne GetHostMapping: %w", st.error()));
  }
  return collected.Snapshot();
}

// Nothing is written while pages arrive: a host's CVEs can be spread over several pages, so they
// gather in `merged` and are written after the last one.
void GetVulns(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
              const std::vector<HostData>& host_map) {
  const runs::RunFields& rf = input.Run;
  const Selection selected = Picked(input.CVEEnrichmentFields);
  auto out = runs::StartOutput(rf, "Sentinelone-vulns-*.tsv", {"ip", "cve_list"}, *selected,
                               "unable to create vuln tmp file: %w", "SentinelOne");
  if (!out) return;

  // The rows of each agent id (every row has a uid: the host map writes "-"
  // for an empty one). Each risk joins its agent's rows as its page arrives,
  // so no page and no per-endpoint list outlives its page.
  std::map<std::string, std::vector<const HostData*>> by_agent;
  // The map holds pointers into `host_map`, which must stay unchanged until the read is over. An
  // agent with two usable interfaces has two entries under its id.
  for (const HostData& h : host_map)
    if (!h.HostUID.empty()) by_agent[h.HostID].push_back(&h);

  CVEMerger merged;
  domain::QueryParams q{.CVESeverity = input.InputCVESeverity, .Limit = kPageLimit};
  logctl::Debugf("starting to fetch vulns");
  logctl::Debugf("fetching vulns, baseURL %q", ui::models::RedactURL(config.BaseURL));
  auto st = PageThrough<ApplicationManagementRisk>(
      run, client, config, kRisksPath, q, kRiskTexts, [&](const ApplicationManagementRisk& page) -> util::Status {
        for (const Risk& r : page.Data) {
          // Without both ids a risk cannot be joined to a host or named, so it is passed over and
          // the read goes on.
          if (r.EndpointId.empty() || r.CVEId.empty()) continue;
          auto it = by_agent.find(r.EndpointId);
          // The agent has no row in the host map, for instance because none of its interfaces had
          // a usable MAC.
          if (it == by_agent.end()) continue;
          // Each of the agent's rows gets the CVE: two rows and three risks make six additions to
          // the merger.
          for (const HostData* h : it->second) merged.Add(HostCVE(*h, r.CVEId));
        }
        logctl::Debugf("sent all vulns over channel %q", page.Paging.NextCursor);
        return util::Ok();
      });
  // Stays unset on success, so the single HandOver below serves both outcomes.
  std::optional<util::Error> err;
  if (!st) {
    err = RunError(run, "GetVulns", st.error());
  } else if (run.Done()) {
    // The run can end after the last page was read cleanly; the merged rows are then not written.
    err = RunError(run, "GetVulns", *run.Err());
  } else if (auto wst = ProcessCVEData(*out->Writer, merged, selected); !wst) {
    err = util::Errorf("failed to write SentinelOne processVuln tsv record: %w", wst.error());
  }
  if (err) logctl::Errorf("error occurred during SentinelOne GetVulns: %v", *err);
  runs::HandOver(rf, *out, err, "cve_data.tsv");
}

// A CVE run needs the host map first, and when that fails GetVulns is not called and no
// vulnerability file is started. The match is case-sensitive, so "Host" counts as invalid.
void FetchInput(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "host") {
    GetHosts(run, client, config, input);
  } else if (input.EnrichmentType == "cve") {
    auto host_map = GetHostMapping(run, client, config, input);
    if (!host_map) {
      runs::ReportHostMapFailure(input.Run, "SentinelOne", host_map.error());
      return;
    }
    GetVulns(run, client, config, input, *host_map);
  } else {
    logctl::Warnf("invalid enrichment type %q", input.EnrichmentType);
    // Handed over as an error as well as logged, so the run gets an outcome even though no work
    // was done.
    runs::HandOverError(input.Run, util::Errorf("invalid enrichment type %q", input.EnrichmentType));
  }
}

}  // namespace tavrin::connectors::integrations::sentinelone
