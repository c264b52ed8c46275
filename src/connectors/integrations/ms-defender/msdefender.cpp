/*
 * Fetches machines or their vulnerabilities from the Microsoft Defender API and hands a TSV file
 * or an error to the run's processor. FetchInput picks the host run or the CVE run; both read
 * machines through PageMachines, and every list read goes through PageThrough, which requests,
 * decodes and passes on one page at a time. A host run writes its rows to the file as the pages
 * arrive. A CVE run needs the machines first: it holds their rows in memory, joins each
 * vulnerability page to them by machine id, and writes once the last page is merged.
 */
#include "connectors/integrations/ms-defender/msdefender.h"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "connectors/runs/runs.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::msdefender {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

namespace {

// A page of 10,000 machines is read whole; a reply beyond this is no page.
constexpr size_t kMaxPageBytes = 256u << 20;
// The part of a refused reply's body quoted in the run's error.
constexpr size_t kQuotedBodyBytes = 64u << 10;

const runs::HandOverTexts kHandOverTexts{.remove_failed = "unable to remove file %q: %v"};

// The wording of one list read.
struct ListTexts {
  // The two tables below fill these fields by position, so a new or moved field must change both.
  // PageThrough passes fixed arguments to each format, so the verbs noted here must stay in number
  // and order.
  std::string_view context_done;
  std::string_view fetching;     // debug, %q: the URL
  std::string_view send_failed;  // %w
  std::string_view refused;      // %d, %s
  std::string_view unmarshal;    // %w
  std::string_view last_page;
};
constexpr ListTexts kMachineTexts{
    "context done triggered for GetHosts", "fetching Microsoft Defender machine details from %q",
    "get hosts failed to get %w: ",        "get hosts failed: status code %d: %s ",
    "unable to unmarshal hosts: %w",       "no more hosts to fetch, returning"};
constexpr ListTexts kVulnTexts{
    "context done triggered for fetchVulns",   "fetching Microsoft Defender Vulnerability details from %q",
    "get vulnerabilities failed to get %w: ",  "get vulnerabilities failed: status code %d: %s ",
    "unable to unmarshal vulnerabilities: %w", "no more vulnerabilities to fetch, returning"};

// A value inside an OData text literal.
std::string ODataLiteral(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The caller adds the outer quotes; a value such as a'b comes out as a''b and reads back as
    // one literal.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

// Asks pages of Top entries, "$skip" growing by Top, while a page is full.
template <class Page, class OnPage>
util::Status PageThrough(const Context& run, const HttpClient& client, const Config& config, std::string_view path,
                         std::string filter, const ListTexts& texts, OnPage on_page) {
  // With 25,000 entries the pages hold 10,000, 10,000 and 5,000, and the short third one ends the
  // loop. With exactly 20,000 a third request is still needed; it brings an empty page, so on_page
  // must accept one.
  domain::QueryParams q{.Filter = std::move(filter), .Top = kPageSize};
  for (;;) {
    // Tested before each request, so a run that has ended asks for no further page.
    if (run.Done()) return util::Fail(util::Error(std::string(texts.context_done)));
    auto url = RequestURL(config.BaseURL, path, q);
    if (!url) return util::Fail(url.error());
    // Logged before the address is moved into the request below.
    logctl::Debugf(logctl::FormatAt(texts.fetching), *url);
    ui::models::Request req;
    req.url = std::move(*url);
    // Bound to the run, so that a request that never answers ends with it.
    req.ctx = run;
    req.max_response_body = kMaxPageBytes;
    auto resp = client.Do(std::move(req));
    if (!resp) return util::Fail(util::Errorf(texts.send_failed, resp.error()));
    // Tested before the status, so an oversized reply is reported by its size whatever its status
    // code, and a cut-off body never reaches the parser.
    if (resp->body_truncated)
      return util::Fail(util::Errorf("unable to read bytes: %w",
                                     util::Error(util::Sprintf("reply exceeds %d bytes", kMaxPageBytes))));
    // Any status but 200 ends the whole read, other 2xx codes included; pages already passed to
    // on_page are not taken back.
    if (resp->status_code != 200)
      return util::Fail(util::Errorf(texts.refused, resp->status_code, resp->body.substr(0, kQuotedBodyBytes)));
    Page page;
    {
      // The reply text is released once it is parsed, before the records are built, and the parsed
      // tree goes at the end of this block, before on_page runs. With replies of up to 256 MiB,
      // this keeps the copies from piling up.
      auto parsed = vxjson::Parse(resp->body);
      resp->body.clear();
      resp->body.shrink_to_fit();
      if (!parsed) return util::Fail(util::Errorf(texts.unmarshal, parsed.error()));
      if (auto st = vxjson::FromJSON(*parsed, page); !st) return util::Fail(util::Errorf(texts.unmarshal, st.error()));
    }
    // Counts the entries as received, not the rows made from them: a full page whose machines all
    // lack a MAC must still lead to the next request.
    const size_t n = page.Value.size();
    // Comes before the end test, so that the short last page is handled too.
    if (auto st = on_page(page); !st) return st;
    if (static_cast<int64_t>(n) < q.Top) {
      logctl::Debugf(logctl::FormatAt(texts.last_page));
      return util::Ok();
    }
    q.Skip += q.Top;
  }
}

// Every machine's address entries that carry a MAC, written as rows.
util::Status PageMachines(const Context& run, const HttpClient& client, const Config& config, std::string filter,
                          const Selection& selected, tsv::RowWriter& w) {
  // The writer decides where the rows go: GetHosts passes its file's writer, GetVulns a collector
  // in memory. The callback's first error stops the paging and becomes the result.
  return PageThrough<HostsResponse>(
      run, client, config, kMachinesPath, std::move(filter), kMachineTexts,
      [&](const HostsResponse& page) -> util::Status {
        if (page.Value.empty()) return util::Ok();
        logctl::Debugf("fetched %d hosts\n", static_cast<int64_t>(page.Value.size()));
        for (const std::optional<Machine>& m : page.Value) {
          // A page can hold 10,000 machines, so the end of the run is noticed between machines as
          // well as between pages.
          if (auto ended = run.Err()) return util::Fail(*ended);
          // A null machine fails the whole read instead of being passed over, so a gap in the
          // reply cannot pass for a complete list.
          if (!m) return util::Fail("nil machines received in batch");
          for (const IpAddress& a : m->IpAddresses) {
            if (a.MACAddress.empty()) continue;
            // One row per address entry: a machine with two MACs gives two rows that share its id.
            Row cells = ConvertHostRecordToMap(selected, MachineRow(*m, a));
            if (auto st = w.WriteRecord(tsv::Record(cells.begin(), cells.end())); !st)
              return util::Fail(
                  util::Errorf("failed to write Microsoft Defender GetHosts record for %q: %w", m->ID, st.error()));
          }
        }
        return util::Ok();
      });
}

// The run's error: the context's once it has ended, else the task's.
util::Error RunError(const Context& run, util::Error err) {
  // While the run is live the failure is the task's own, so it is logged and returned unchanged.
  // After the run has ended, a failed request may be no more than a result of that, so EndedOr
  // settles which error to report.
  if (!run.Done()) {
    logctl::Errorf("error occurred during Microsoft Defender GetHost: %v", err);
    return err;
  }
  return runs::EndedOr(run, std::move(err), "context closed deadline exceeded for Microsoft Defender GetHosts",
                       /*context_line_at_error=*/false);
}

// Picks named twice collapse into one, since the result is a set.
std::set<std::string> Picked(const std::vector<std::string>& fields) {
  return std::set<std::string>(fields.begin(), fields.end());
}

void GetHosts(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  // Holds a set even when nothing was picked, so the dereference below is valid.
  const Selection selected = Picked(input.HostEnrichmentFields);
  auto out = runs::StartOutput(rf, "MicrosoftDefender-*-hosts_data.tsv", {"ip"}, *selected,
                               "unable to create tmp file: %w", "Microsoft Defender");
  if (!out) return;
  // Stays empty on success; HandOver at the end gets the output either way and learns the outcome
  // from this.
  std::optional<util::Error> err;
  if (auto st = out->Writer->WriteHeader(); !st) {
    err = util::Errorf("unable to write GetHosts headers: %w", st.error());
  } else {
    std::string filter = buildFilterString("hosts", input);
    logctl::Debugf("Using filter string %q for GetHosts", filter);
    logctl::Debugf("Starting to fetch hosts");
    if (auto st = PageMachines(run, client, config, std::move(filter), selected, *out->Writer); !st)
      err = RunError(run, st.error());
    else
      logctl::Debugf("All Finished, woot woot");
  }
  runs::HandOver(rf, *out, err, "hosts_data.tsv", kHandOverTexts);
}

// The machines are read before any output is opened, so a failure there goes out through
// HandOverError with no file involved. The machine status filter therefore also limits the CVE
// run: a vulnerability counts only if its machine came back from that first read.
void GetVulns(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  // Every optional column, so that each collected row carries its machine's
  // id and all it can give a CVE row.
  std::vector<HostData> hosts;
  {
    // The collector goes once its rows are taken: only one copy is held.
    Hosts collected;
    std::string filter = buildFilterString("hosts", input);
    logctl::Debugf("Using filter string %q for GetHosts", filter);
    logctl::Debugf("Starting to fetch hosts");
    Selection all = std::set<std::string>(OptionalHostHeadersForTSV.begin(), OptionalHostHeadersForTSV.end());
    if (auto st = PageMachines(run, client, config, std::move(filter), all, collected); !st)
      return runs::HandOverError(rf, RunError(run, st.error()));
    hosts = collected.Snapshot();
  }

  const Selection selected = Picked(input.CVEEnrichmentFields);
  auto out = runs::StartOutput(rf, "MicrosoftDefender-*-cve_data.tsv", {"ip", "cve_list"}, *selected,
                               "unable to create vuln tmp file: %w", "Microsoft Defender");
  if (!out) return;

  // Each vulnerability joins its machine's rows as its page arrives (merged
  // per host), so neither the pages nor a list per machine are kept.
  std::map<std::string, std::vector<const HostData*>> by_machine;
  // The map holds pointers into hosts, so that vector must not grow, shrink or be reordered until
  // the merge is done. Rows without a machine id have nothing to join on and are left out.
  for (const HostData& h : hosts)
    if (!h.HostUID.empty()) by_machine[h.HostUID].push_back(&h);
  CVEMerger merged;
  std::string filter = buildFilterString("cve", input);
  logctl::Debugf("Using filter string %q for GetVulns", filter);
  logctl::Debugf("Starting to fetch vulns");
  logctl::Debugf("Starting to fetch vulnerabilities");
  std::optional<util::Error> err;
  auto st = PageThrough<VulnerabilityResponse>(run, client, config, kVulnerabilitiesPath, std::move(filter), kVulnTexts,
                                               [&](const VulnerabilityResponse& page) -> util::Status {
                                                 for (const Vulnerability& v : page.Value) {
                                                   // Without both ids there is no row to join or no CVE
                                                   // to list. Such entries are passed over, unlike a
                                                   // null machine, which fails the run.
                                                   if (v.MachineId.empty() || v.CveId.empty()) continue;
                                                   auto it = by_machine.find(v.MachineId);
                                                   if (it == by_machine.end()) continue;
                                                   // A machine with two address rows gets the CVE on
                                                   // both, because each row stands for its own IP.
                                                   for (const HostData* h : it->second)
                                                     merged.Add(HostCVE(*h, v.CveId));
                                                 }
                                                 return util::Ok();
                                               });
  // Rows are written only if every page was read and the run is still live; otherwise the file is
  // handed over together with the error.
  if (!st) {
    err = RunError(run, st.error());
  } else if (run.Done()) {
    // PageThrough does not look at the run again after its last page, so a run that ended during
    // that page is caught here.
    err = RunError(run, *run.Err());
  } else if (auto wst = ProcessCVEData(*out->Writer, merged, selected); !wst) {
    err = util::Errorf("failed to write Microsoft Defender processCVEData tsv record: %w", wst.error());
    logctl::Errorf("error occurred during Microsoft Defender GetHost: %v", *err);
  } else {
    logctl::Debugf("All Finished, woot woot");
  }
  runs::HandOver(rf, *out, err, "cve_data.tsv", kHandOverTexts);
}

}  // namespace

std::string buildFilterString(std::string_view kind, const InputData& input) {
  std::string out;
  if (kind == "hosts") {
    for (const std::string& status : input.MachineStatus) {
      std::string_view value = util::TrimSpace(status);
      if (value.empty()) continue;
      if (!out.empty()) out += " or ";
      // The blanks of " or " and the plus signs look different here but agree in the address: form
      // encoding turns a blank into "+", and RequestURL turns the encoded plus back into "+".
      out += "onboardingStatus+eq+'" + ODataLiteral(value) + "'";
    }
  } else if (kind == "cve") {
    for (const std::string& severity : input.InputCVESeverity)
      out += "severity+eq+'" + ODataLiteral(domain::CapitalizeFirstLetter(util::TrimSpace(severity))) + "'+or+";
    // Each clause adds a joiner, so the last four characters are cut. A value cannot be cut by
    // mistake, since its closing quote stands before the joiner.
    if (out.ends_with("+or+")) out.resize(out.size() - 4);
  }
  return out;
}

util::Result<std::string> RequestURL(std::string_view base_url, std::string_view path, const domain::QueryParams& q) {
  // Checked on every page request, before any address is built.
  auto origin = domain::HTTPSOrigin(base_url, "the Microsoft Defender API URL");
  if (!origin) return util::Fail(util::Errorf("parsing base URL: %w", origin.error()));
  std::string url = *origin + std::string(path);
  if (auto query = util::EncodeQuery(q.ToValues()); !query.empty()) url += "?" + query;
  // The filter's plus signs reach the API as plus signs (read as blanks).
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    // For example, "severity%2Beq%2B" becomes "severity+eq+". A "%2B" typed inside a value is
    // encoded as "%252B", which does not match and stays as it is. Near the end of the text
    // compare simply sees fewer characters.
    if (url.compare(i, 3, "%2B") == 0) {
      out += '+';
      // The loop's own step adds the third character of the escape.
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

HostData MachineRow(const Machine& m, const IpAddress& a) {
  // The address entry gives IP and MAC, the machine all else that varies. HostUID must stay the
  // machine's id, because GetVulns matches vulnerabilities on it.
  return HostData{.IP = a.Address,
                  .MAC = a.MACAddress,
                  .Hostname = m.ComputerDnsName,
                  .HostUID = m.ID,
                  .OS_Version = m.OSPlatform + " " + m.OSProcessor,
                  .Status = m.OnboardingStatus,
                  .Desc = "Endpoint Machine Data",
                  .Source = "Microsoft Defender"};
}

void FetchInput(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "host") {
    GetHosts(run, client, config, input);
  } else if (input.EnrichmentType == "cve") {
    GetVulns(run, client, config, input);
  } else {
    // An unknown type sends no request, but the processor still gets an error, so the run does not
    // end in silence.
    logctl::Warnf("invalid enrichment type %q", input.EnrichmentType);
    runs::HandOverError(input.Run, util::Errorf("invalid enrichment type %q", input.EnrichmentType));
  }
}

}  // namespace tavrin::connectors::integrations::msdefender
