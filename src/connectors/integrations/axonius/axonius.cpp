/*
 * Fetches the devices of a saved Axonius query page by page and writes them to a TSV file, as host
 * rows or as vulnerabilities merged per host. FetchInput picks GetHosts or GetVulns; each opens
 * its output through StartOutput and then gives FetchAssets a callback that receives one device at
 * a time. HostRows and CVERows turn a device into rows holding only the selected columns. Each run
 * is handed over once on whichever path it ends: with its file, with its file and an error, or
 * with an error alone.
 */
#include "connectors/integrations/axonius/axonius.h"

#include <set>
#include <utility>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/axonius/models.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::axonius {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

namespace {

// The part of a refused reply's body quoted in the run's error: enough for
// the vendor's message, not a whole page in a log line.
constexpr size_t kQuotedBodyBytes = 1024;
constexpr std::string_view kSource = "Axonius";

// Scheme, host and port of a URL: the device query replaces the path.
util::Result<std::string> Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return util::Fail(util::Sprintf("%q has no scheme", url));
  auto end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3) return util::Fail(util::Sprintf("%q has no host", url));
  return std::string(origin);
}

std::string Normal(const vxjson::JSONValue& v) { return domain::NormalizeString(v); }
// Wrapped as a JSON array so that NormalizeString applies its list rule: the first item if it is a
// text, else "".
std::string Normal(const std::vector<vxjson::JSONValue>& v) {
  return domain::NormalizeString(vxjson::JSONValue(vxjson::JSONArray(vxjson::JSONArray::Rep(v))));
}
// Plain strings take the same route, which keeps tabs and line feeds out of the cells.
std::string Normal(const std::string& v) { return domain::NormalizeString(vxjson::JSONValue(v)); }

// The value when the selection takes its column; rows of columns left out
// stay empty, so that CVE rows merge on the selected values alone.
std::string Pick(const Selection& selected, const std::string& column, std::string value) {
  return !selected || selected->count(column) ? std::move(value) : std::string();
}

// The result holds a set even for an empty list, which selects no optional column; an unset
// Selection, by contrast, makes Pick keep every value.
Selection SelectionOf(const std::vector<std::string>& fields) {
  return std::set<std::string>(fields.begin(), fields.end());
}

// Reports the first value that matches no option exactly. An empty list passes.
util::Status OneOf(std::string_view field, const std::vector<std::string>& values,
                   const std::vector<std::string>& ok) {
  for (const auto& v : values) {
    bool found = false;
    for (const auto& o : ok) found = found || o == v;
    if (!found) return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  }
  return util::Ok();
}

// The run's error once its context has ended: the context's own, logged as
// the connector logs it; otherwise the step's error.
util::Error RunError(const Context& run, std::string_view step, const util::Error& err) {
  // An ended run usually surfaces as a failed request or write, so the context is asked first and
  // its error replaces that symptom.
  if (auto ended = run.Err()) {
    logctl::Errorf("context is done, likely not great");
    if (ended->Is(ui::models::ErrDeadlineExceeded))
      logctl::Errorf("context closed deadline exceeded for Axonius %s", step);
    return *ended;
  }
  logctl::Errorf("error occurred during Axonius %s: %v", step, err);
  return err;
}

}  // namespace

util::Status Config::Valid() const {
  if (AxoniusURL.empty()) return util::Fail("axonius URL is required");
  auto origin = Origin(AxoniusURL);
  if (!origin || !util::EqualFold(AxoniusURL.substr(0, std::min<size_t>(AxoniusURL.size(), 8)), "https://"))
    return util::Fail(
        util::Errorf("the Axonius URL must be an https URL, got %q", ui::models::RedactURL(AxoniusURL)));
  return util::Ok();
}

util::Status InputData::Valid() const {
  if (SavedQueryID.empty()) return util::Fail("savedQueryID is required");
  return util::Ok();
}

util::Status InputData::CheckFields() const {
  // The host rows also carry the operating system type, which the form does
  // not offer but stored answers may name.
  std::vector<std::string> host = kHostFieldOptions;
  // Added to a copy, so the options offered by the form stay as they are.
  host.push_back("os_type");
  if (auto st = OneOf("hostFields", HostEnrichmentFields, host); !st) return st;
  return OneOf("cveFields", CVEEnrichmentFields, kCVEFieldOptions);
}

// The body of the first request; FetchAssets keeps it for the later pages and changes only
// NextPage.
AssetsRequestBody AssetsRequestBody::ForQuery(std::string saved_query_id) {
  return AssetsRequestBody{.IncludeMetadata = true,
                           .SavedQueryID = std::move(saved_query_id),
                           .Page = PageParams{.Limit = kPageLimit},
                           .IncludeDetails = true,
                           .UseCacheEntry = true};
}

// Members that are unset, empty or zero are left out rather than sent as null or 0. A page that is
// set but has neither offset nor limit still appears, as an empty object.
std::string MarshalBody(const AssetsRequestBody& body) {
  std::string out;
  vxjson::Writer w(out, vxjson::EncodeOptions{.trailing_newline = false});
  // Unset and false differ: an unset flag is omitted, a false one is written.
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    w.Key(key);
    w.Bool(*v);
  };
  w.BeginObject();
  flag("include_metadata", body.IncludeMetadata);
  if (!body.SavedQueryID.empty()) {
    w.Key("saved_query_id");
    w.String(body.SavedQueryID);
  }
  if (body.Page) {
    w.Key("page");
    w.BeginObject();
    if (body.Page->Offset != 0) {
      w.Key("offset");
      w.Int(body.Page->Offset);
    }
    if (body.Page->Limit != 0) {
      w.Key("limit");
      w.Int(body.Page->Limit);
    }
    w.EndObject();
  }
  if (!body.NextPage.empty()) {
    w.Key("next_page");
    w.String(body.NextPage);
  }
  if (!body.Fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const auto& f : body.Fields) w.String(f);
    w.EndArray();
  }
  flag("include_details", body.IncludeDetails);
  flag("use_cache_entry", body.UseCacheEntry);
  w.EndObject();
  w.Finish();
  return out;
}

// Malformed JSON and JSON of the wrong shape give the same message; the wrapped cause tells them
// apart.
util::Result<AssetsResponse> DecodeAssets(std::string_view body) {
  auto parsed = vxjson::Parse(body);
  if (!parsed) return util::Fail(util::Errorf("unable to unmarshal assets response: %w", parsed.error()));
  AssetsResponse page;
  if (auto st = vxjson::FromJSON(*parsed, page); !st)
    return util::Fail(util::Errorf("unable to unmarshal assets response: %w", st.error()));
  return page;
}

// Calls `each` for every device in the order received and stops at its first error, which is
// returned unwrapped. Devices delivered before a failure are not taken back, so the callback must
// cope with a partial run.
util::Status FetchAssets(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
                         const DeviceSink& each) {
  auto origin = Origin(config.AxoniusURL);
  if (!origin) return util::Fail(util::Errorf("parsing base URL: %w", origin.error()));
  const std::string url = *origin + std::string(kDevicesPath);
  AssetsRequestBody body = AssetsRequestBody::ForQuery(input.SavedQueryID);
  for (;;) {
    // Checked before every page, so an ended run sends no further request.
    if (auto ended = run.Err()) return util::Fail(util::Errorf("context canceled: %w", *ended));
    ui::models::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    req.body = MarshalBody(body);
    // Bound to the run, so that a request that never answers ends with it.
    req.ctx = run;
    // The transfer ends at the cap: a longer body is never held whole.
    req.max_response_body = domain::MaxAPIResponseSize;
    auto resp = client.Do(std::move(req));
    if (!resp) return util::Fail(util::Errorf("fetching assets: %w", resp.error()));
    // Tested before the status and before decoding, since a cut body would not be complete JSON.
    // An oversized error page is thus reported by its size.
    if (resp->body_truncated)
      return util::Fail(util::Errorf("response size exceeds %d bytes", domain::MaxAPIResponseSize));
    if (resp->status_code < 200 || resp->status_code > 299)
      return util::Fail(
          util::Errorf("unexpected status code %d: %s", resp->status_code, resp->body.substr(0, kQuotedBodyBytes)));
    auto page = DecodeAssets(resp->body);
    if (!page) return util::Fail(page.error());
    // Only the decoded page is used from here on; whatever needs to quote the raw body has to come
    // earlier.
    resp->body.clear();
    for (const AssetDetails& device : page->Assets) {
      // Checked for each device, so a run that ends in the middle of a page stops there.
      if (auto ended = run.Err()) return util::Fail(util::Errorf("context canceled while streaming assets: %w", *ended));
      if (auto st = each(device); !st) return st;
    }
    // An empty token marks the last page. The total logged is the one the reply states, not a
    // count of devices delivered.
    if (page->Meta.NextPage.empty()) {
      logctl::Infof("Completed fetching all %d assets", page->Meta.Page.TotalResources);
      return util::Ok();
    }
    // The next request repeats the saved query and page settings with this token added.
    body.NextPage = page->Meta.NextPage;
  }
}

namespace {

// A device without an id has nothing to name its rows by.
bool Identified(const AssetDetails& device) {
  if (!device.InternalAxonID.empty()) return true;
  logctl::Debugf("skipping asset %q due to no internal_axon_id", Normal(device.HostnamePreferred));
  return false;
}

// The device's distinct addresses over its usable interfaces (both a MAC
// and addresses), in interface order, each with the normalised MAC of the
// first interface that lists it.
std::vector<std::pair<std::string, std::string>> Addresses(const AssetDetails& device) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const NetworkInterface& nic : device.NetworkInterfaces) {
    if (nic.Mac.empty() || nic.Ips.empty()) {
      logctl::Debugf("skipping asset %q network interface due to missing mac address or ips", device.InternalAxonID);
      continue;
    }
    const std::string mac = domain::NormalizeMAC(nic.Mac);
    for (const std::string& ip : nic.Ips)
      if (!ip.empty() && seen.insert(ip).second) out.emplace_back(ip, mac);
  }
  return out;
}

}  // namespace

// One row per distinct address, so a device without a usable interface gives none. The device-wide
// cells are worked out once and copied into each row.
std::vector<HostData> HostRows(const AssetDetails& device, const Selection& selected) {
  std::vector<HostData> rows;
  if (!Identified(device)) return rows;
  HostData values{
      .Hostname = Pick(selected, "hostname", Normal(device.HostnamePreferred)),
      .HostUID = Pick(selected, "uid", Normal(device.InternalAxonID)),
      .MachineDomain = Pick(selected, "machine_domain", Normal(device.DomainPreferred)),
      .OS_Version = Pick(selected, "os_version", Normal(device.OsTypeDistributionPreferred)),
      .OS_Type = Pick(selected, "os_type", Normal(device.OsTypePreferred)),
      .HostCriticality = Pick(selected, "criticality", Normal(device.DeviceCriticalityDetails)),
      .Status = Pick(selected, "status", Normal(device.StatusPreferred)),
      .CustomerID = Pick(selected, "cid", Normal(device.CsCid)),
      .Desc = Pick(selected, "desc", Normal(device.DescriptionDetails)),
      .Source = Pick(selected, "source", std::string(kSource)),
  };
  for (auto& [ip, mac] : Addresses(device)) {
    HostData row = values;
    row.IP = std::move(ip);
    // The address is always filled in because "ip" is a required column, while the MAC depends on
    // the selection.
    row.MAC = Pick(selected, "mac", std::move(mac));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One row for each pairing of address and CVE: two addresses and three CVEs with ids give six
// rows. CVEMerger later joins them per host.
std::vector<CVEdata> CVERows(const AssetDetails& device, const Selection& selected) {
  std::vector<CVEdata> rows;
  if (!Identified(device)) return rows;
  if (device.SoftwareCVEs.empty()) {
    logctl::Debugf("skipping asset %q due to no CVEs", device.InternalAxonID);
    return rows;
  }
  CVEdata values{
      .Hostname = Pick(selected, "hostname", Normal(device.HostnamePreferred)),
      .HostUID = Pick(selected, "uid", Normal(device.InternalAxonID)),
      .CustomerID = Pick(selected, "cid", Normal(device.CsCid)),
      .HostCriticality = Pick(selected, "criticality", Normal(device.DeviceCriticalityDetails)),
      .MachineDomain = Pick(selected, "machine_domain", Normal(device.DomainPreferred)),
      .OSVersion = Pick(selected, "os_version", Normal(device.OsTypeDistributionPreferred)),
      .Source = Pick(selected, "source", std::string(kSource)),
  };
  // The MAC is not used here, but Addresses still demands one, so an interface without a MAC adds
  // no CVE rows.
  for (const auto& [ip, mac] : Addresses(device))
    for (const SoftwareCves& cve : device.SoftwareCVEs) {
      if (cve.CVEID.empty()) continue;
      CVEdata row = values;
      row.IP = ip;
      row.CVE_List = cve.CVEID;
      rows.push_back(std::move(row));
    }
  return rows;
}

namespace {

// The run's output file with the required columns and the selected ones; on
// failure the run has already reported and there is nothing to hand over.
std::optional<runs::OutputFile> StartOutput(const runs::RunFields& rf, const char* pattern,
                                            std::vector<std::string> columns, const Selection& selected,
                                            std::string_view create_failed, std::string_view header_failed) {
  // The selection must hold a set, as it is dereferenced unchecked. Required columns come first
  // and the chosen ones follow in sorted order: {"ip"} with uid and mac gives ip, mac, uid.
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto out = runs::CreateOutputFile(rf.TmpPath, pattern, std::move(columns));
  if (!out) {
    // Both message texts are formats that take the cause through %w, which keeps it on the error
    // chain.
    auto err = util::Errorf(create_failed, out.error());
    logctl::Errorf("error encountered during Axonius fetch input: %v", err);
    runs::HandOverError(rf, err);
    return std::nullopt;
  }
  if (auto st = out->Writer->WriteHeader(); !st) {
    auto err = util::Errorf(header_failed, st.error());
    logctl::Errorf("error encountered during Axonius fetch input: %v", err);
    // The file exists by now, so it is handed over with the error; after a failed creation there
    // was only the error to pass on.
    runs::HandOver(rf, *out, err);
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace

// Rows written before a failure stay in the file, which is then handed over together with the
// error.
void GetHosts(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  const Selection selected = SelectionOf(input.HostEnrichmentFields);
  auto out = StartOutput(rf, "axonius-hosts-*.tsv", {"ip"}, selected, "unable to create tmp file: %w",
                         "unable to write GetHosts headers: %w");
  // StartOutput has already reported the failure; handing over here would end the run twice.
  if (!out) return;
  logctl::Debugf("starting to fetch Axonius assets");
  // Rows are written as each page arrives: one page of devices in memory.
  auto write = [&](const AssetDetails& device) -> util::Status {
    for (const HostData& row : HostRows(device, selected)) {
      Row cells = ConvertHostRecordToMap(selected, row);
      tsv::Record record(cells.begin(), cells.end());
      if (auto st = out->Writer->WriteRecord(record); !st)
        return util::Fail(
            util::Errorf("failed to write Axonius GetHosts record for %q: %w", device.InternalAxonID, st.error()));
    }
    return util::Ok();
  };
  std::optional<util::Error> err;
  if (auto st = FetchAssets(run, client, config, input, write); !st) err = RunError(run, "GetHosts", st.error());
  runs::HandOver(rf, *out, err);
}

// Nothing but the header is written until the whole fetch has succeeded, because a later page can
// still add to a host already seen.
void GetVulns(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  const Selection selected = SelectionOf(input.CVEEnrichmentFields);
  auto out = StartOutput(rf, "axonius-vulns-*.tsv", {"ip", "cve_list"}, selected,
                         "unable to create vuln tmp file: %w", "unable to write GetVulns headers: %w");
  if (!out) return;
  logctl::Debugf("starting to fetch Axonius vulnerabilities");
  // Rows are merged per host as they arrive; the merged rows are written,
  // ordered by address, once the last page is in.
  CVEMerger merged;
  auto collect = [&](const AssetDetails& device) -> util::Status {
    // Adding a row cannot fail, so this callback never stops the fetch; only FetchAssets itself
    // can.
    for (const CVEdata& row : CVERows(device, selected)) merged.Add(row);
    return util::Ok();
  };
  std::optional<util::Error> err;
  // After a failed fetch the merged rows are dropped and the error goes out with the file. A
  // successful fetch without CVEs hands over a file with just its header and no error.
  if (auto st = FetchAssets(run, client, config, input, collect); !st) {
    err = RunError(run, "GetVulns", st.error());
  } else if (!merged.Empty()) {
    if (auto wst = ProcessCVEData(*out->Writer, merged, selected); !wst)
      err = RunError(run, "GetVulns", util::Errorf("failed to process remaining CVE data: %w", wst.error()));
  }
  runs::HandOver(rf, *out, err);
}

// The type is matched exactly, so "Host" is refused. That branch creates no file and hands over
// the error alone, so the run still ends with a report.
void FetchInput(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "host") {
    GetHosts(run, client, config, input);
  } else if (input.EnrichmentType == "cve") {
    GetVulns(run, client, config, input);
  } else {
    logctl::Warnf("invalid enrichment type %q", input.EnrichmentType);
    runs::HandOverError(input.Run, util::Errorf("invalid enrichment type %q", input.EnrichmentType));
  }
}

}  // namespace tavrin::connectors::integrations::axonius
