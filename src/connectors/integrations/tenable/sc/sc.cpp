/*
 * Fetches either hosts or vulnerability details page by page over HTTP and turns them into a TSV
 * file for the run. FetchInputSC picks the route by enrichment type; each route opens its output
 * file, writes the header, pages through the server and ends by handing over the file with or
 * without an error. Host rows are written as each page arrives, while vulnerability records are
 * merged in memory and written after the last page. Both routes send their requests through
 * FetchBody, which applies the size limit, and both report the run's own end in place of a
 * request's error.
 */
#include "connectors/integrations/tenable/sc/sc.h"

#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "connectors/integrations/records.h"
#include "connectors/runs/runs.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::tenable::sc {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

namespace {

// Typed as 64-bit so that a limit in megabytes is multiplied without overflowing int: 3000 MB is
// 3145728000 bytes.
constexpr int64_t kMB = 1 << 20;

// The base URL without its query, and the query.
std::pair<std::string, std::string> SplitBase(std::string_view base) {
  std::string_view head = base.substr(0, base.find('#'));
  auto q = head.find('?');
  if (q == std::string_view::npos) return {std::string(head), ""};
  return {std::string(head.substr(0, q)), std::string(head.substr(q + 1))};
}

// Appends the path to the base's own path. With a query pointer the base's parsed query goes there
// and the returned address has none, so the caller must add it; with null the query is put back as
// it was written.
util::Result<std::string> PathURL(std::string_view base, std::string_view path, util::QueryValues* query) {
  auto [head, raw] = SplitBase(base);
  auto values = util::ParseQuery(raw);
  // The query is parsed even when the caller passes null, so a malformed one fails on both routes.
  // A base such as "sc.example.com" fails for want of "://".
  if (!values || head.find("://") == std::string::npos)
    return util::Fail(util::Errorf("unable to parse url '%s%s' :%w", ui::models::RedactURL(base), path,
                                   values ? util::Error("missing scheme") : values.error()));
  if (query) {
    *query = std::move(*values);
    return head + std::string(path);
  }
  // The raw text is used, not the parsed values, so the base's own encoding and key order survive.
  return head + std::string(path) + (raw.empty() ? "" : "?" + raw);
}

// Ends the run's fetch with the context's error once it has ended, logged
// as the connector logs it; otherwise with the step's error.
util::Error RunError(const Context& run, std::string_view step, const util::Error& err) {
  // A request cut short by the end of the run fails with some transport text; the context tells
  // the real reason, so it is asked first.
  if (auto ended = run.Err()) {
    logctl::Errorf("context is done, likely not great");
    // A cancelled run gets only the line above; a passed deadline adds this one, which names the
    // step.
    if (ended->Is(ui::models::ErrDeadlineExceeded))
      logctl::Errorf("context closed deadline exceeded for Tenable Security Centre %s", step);
    // The step's error is dropped here, and the callers do not log it either once the run is done.
    return *ended;
  }
  return err;
}

// One page: the body within the limit, or the step's error.
struct PageTexts {
  // Must hold one %w for the error from the client; the status text below must hold one %s.
  // FetchBody fills them in as they stand.
  std::string_view get_failed_w;  // transport
  std::string_view get_failed_s;  // status
  bool hosts;                     // the oversize text names the size read
};

// Sends one request and returns its body. The caller sets address, method, headers and payload;
// the size cap and the context are set here and overwrite what the request held. Nothing is
// retried at this level.
util::Result<std::string> FetchBody(const Context& run, const HttpClient& client, ui::models::Request req,
                                    int64_t limit_mb, const PageTexts& texts) {
  // For a limit of 2 MB this is 2097152 bytes, and the client is then told to read at most
  // 2097153.
  const int64_t limit = limit_mb * kMB;
  // One byte past the limit tells a body of exactly the limit from a longer one.
  req.max_response_body = static_cast<size_t>(limit + 1);
  // Bound to the run, so the time limit also ends a request in flight.
  req.ctx = run;
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(util::Errorf(texts.get_failed_w, resp.error()));
  // The status is judged before the size, so an oversized error page is reported by its status.
  if (resp->status_code < 200 || resp->status_code > 299)
    return util::Fail(util::Errorf(texts.get_failed_s, resp->status));
  // A body of exactly one byte over the limit still fits the cap and need not be flagged as
  // truncated, so its size is tested as well.
  if (resp->body_truncated || static_cast<int64_t>(resp->body.size()) > limit) {
    // For a truncated body the size named is what was read, not the full length.
    if (texts.hosts)
      return util::Fail(util::Errorf("response size %d exceeds %d MBs", resp->body.size(), limit_mb));
    return util::Fail(util::Errorf("response size exceeds %d MBs", limit_mb));
  }
  // Moved out, as a page may be many megabytes.
  return std::move(resp->body);
}

// {"4", "3"} becomes "4,3"; an empty list gives an empty string.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// The set drops duplicates and sorts the keys. Even an empty list gives a Selection holding a set,
// which StartOutput and Pick dereference without a check.
Selection Selected(const std::vector<std::string>& keys) { return std::set<std::string>(keys.begin(), keys.end()); }

// Returns nothing when the file could not be created. The error has then been handed to the run
// already, so the caller must simply return and not hand over a second time.
std::optional<runs::OutputFile> StartOutput(const runs::RunFields& rf, const char* pattern,
                                            std::vector<std::string> columns, const Selection& selected,
                                            std::string_view create_failed) {
  // The optional columns follow the required ones in the set's sorted order: choosing "uid" and
  // "hostname" appends "hostname", then "uid".
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto out = runs::CreateOutputFile(rf.TmpPath, pattern, std::move(columns));
  if (out) return std::move(*out);
  auto err = util::Errorf(create_failed, out.error());
  logctl::Errorf("%v", err);
  runs::HandOverError(rf, err);
  return std::nullopt;
}

// A row field is filled only when its column was selected.
std::string Pick(const Selection& s, const char* key, std::string_view value) {
  // Keys are matched exactly. A column left out and a value the server sent empty both end up as
  // an empty string.
  return s->count(key) ? std::string(value) : std::string();
}

// Writes rows while paging, so a failure on a later page leaves earlier rows in the file;
// GetHostsSC deals with that through HandOver. A failed page is not retried.
util::Status PageHosts(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
                       const Selection& selected, tsv::DelimitedWriter& w) {
  int64_t total = 0;
  for (int64_t offset = 0;; offset += kHostPageSize) {
    // Checked before each page, so a run that ended while rows were being written sends no further
    // request.
    if (run.Done()) return util::Fail(*run.Err());
    auto url = HostsPageURL(config.BaseURL, offset);
    if (!url) return util::Fail(url.error());
    logctl::Debugf("Fetching hosts from offset %d to %d", offset, offset + kHostPageSize);
    logctl::Debugf("Query: %s", ui::models::RedactURL(*url));
    ui::models::Request req;
    req.url = *url;
    auto body = FetchBody(run, client, std::move(req), input.APIResponseSizeLimitSC,
                          {"failed to get hosts: %w", "failed to get hosts: %s", true});
    if (!body) return util::Fail(body.error());
    HostsResponseSC page;
    auto parsed = vxjson::Parse(*body);
    if (!parsed) return util::Fail(util::Errorf("failed to unmarshal response: %w", parsed.error()));
    if (auto st = vxjson::FromJSON(*parsed, page); !st)
      return util::Fail(util::Errorf("failed to unmarshal response: %w", st.error()));
    body->clear();
    // An answer with a 2xx status can still carry an error in its body, so the code is checked
    // before the hosts are used.
    if (page.ErrorCode != 0)
      return util::Fail(util::Errorf("API returned error: %s (code: %d)", page.ErrorMsg, page.ErrorCode));
    logctl::Debugf("Fetched %d hosts from TenableSC (offset %d)", page.Response.size(), offset);
    // Counts the hosts received, including those skipped below, so the logged total can exceed the
    // rows written.
    total += static_cast<int64_t>(page.Response.size());
    for (const HostSC& host : page.Response) {
      // The address is the one cell of the row filled regardless of the selection, so a host
      // without it gives no row.
      if (host.IPAddress.empty()) {
        logctl::Debugf("skipping host %q due to missing local ip", host.ID);
        continue;
      }
      HostData row{.IP = host.IPAddress,
                   .Hostname = Pick(selected, "hostname", host.Name),
                   .HostUID = Pick(selected, "uid", host.UUID),
                   .OS_Version = Pick(selected, "os_version", host.OS),
                   .Source = Pick(selected, "source", kSource)};
      // The header was built from this same selection, so the cells must be made from it too.
      Row cells = ConvertHostRecordToMap(selected, row);
      if (auto st = w.WriteRecord(tsv::Record(cells.begin(), cells.end())); !st)
        return util::Fail(
            util::Errorf("failed to write Tenable Security Center GetHosts record for %q: %w", host.UUID, st.error()));
    }
    // A short page is the last one, counted before hosts are skipped. With 20000 hosts the offsets
    // 0 and 10000 give full pages and 20000 gives an empty one, which ends the loop.
    if (static_cast<int64_t>(page.Response.size()) < kHostPageSize) {
      logctl::Debugf("Finished fetching hosts. Total: %d", total);
      return util::Ok();
    }
  }
}

// Feeds the merger and writes nothing itself. The address stays the same for each page; the window
// of records travels in the posted body. The end is found from the server's total, not from a
// short page.
util::Status PageVulns(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
                       CVEMerger& rows) {
  auto url = PathURL(config.BaseURL, kAnalysisPath, nullptr);
  if (!url) return util::Fail(url.error());
  logctl::Debugf("Starting to fetch vulnerabilities. Analysis URL: %s", ui::models::RedactURL(*url));
  const Selection selected = Selected(input.CVEEnrichmentFieldsSC);
  // Several values go out as one comma-separated filter value, "4,3" for example.
  const std::string severity = JoinComma(input.SeveritySC);
  const std::string plugin = JoinComma(input.PluginSC);
  // Both bounds move together: 0 to 10000, then 10000 to 20000, the end being exclusive.
  for (int64_t start = 0, end = kAnalysisPageSize;; start += kAnalysisPageSize, end += kAnalysisPageSize) {
    if (run.Done()) {
      logctl::Debugf("Context cancelled while fetching vulnerabilities");
      return util::Fail(*run.Err());
    }
    auto body = GetVulnPostBodySC(severity, plugin, start, end);
    if (!body) return util::Fail(body.error());
    logctl::Debugf("Fetching vulnerabilities: records %d-%d", start, end);
    std::optional<VulnDetailsResponseSC> page;
    // Only an answer that cannot be decoded is tried again. A transport, status or size error
    // leaves the function at once.
    for (int attempt = 1; !page; ++attempt) {
      if (attempt > 1) {
        // Waits 2 seconds before the second attempt and 4 before the third, so at most 6 seconds
        // for one page.
        auto delay = std::chrono::seconds(2 * (attempt - 1));
        logctl::Warnf("Retrying API request (attempt %d/%d) for records %d-%d after %v delay", attempt,
                      kAnalysisAttempts, start, end, util::FormatDuration(delay));
        if (!input.Wait(run, delay)) return util::Fail(*run.Err());
      }
      // Built anew for each attempt because sending it moves it away; the posted body is copied
      // for the same reason.
      ui::models::Request req;
      req.method = "POST";
      req.url = *url;
      req.header.Set("Content-Type", "application/json");
      req.body = *body;
      auto got = FetchBody(run, client, std::move(req), input.APIResponseSizeLimitSC,
                           {"failed to get vulns: %w", "failed to get vulns: %s", false});
      if (!got) return util::Fail(got.error());
      // The decoder also checks the record count, so a page with a malformed total is retried like
      // broken JSON.
      auto decoded = DecodeVulnDetails(*got);
      if (decoded) {
        page = std::move(*decoded);
      } else if (attempt < kAnalysisAttempts) {
        logctl::Warnf("Failed to unmarshal response: %v", decoded.error());
      } else {
        return util::Fail(
            util::Errorf("failed to unmarshal response after %d retries: %w", kAnalysisAttempts, decoded.error()));
      }
    }
    // An error reported by the server in a well-formed page is final and is not retried.
    if (page->ErrorCode != 0)
      return util::Fail(util::Errorf("API returned error: %s (code: %d)", page->ErrorMsg, page->ErrorCode));
    logctl::Debugf("Successfully fetched API response with %d vulnerabilities", page->Response.Results.size());
    for (const VulnDetailsResultSC& v : page->Response.Results) {
      // Records without a CVE are left out here but do not affect paging, which goes by the
      // server's total.
      if (v.CVE.empty()) continue;
      rows.Add(CVEdata{.IP = v.IP,
                       .Hostname = Pick(selected, "hostname", v.DNSName),
                       .HostUID = Pick(selected, "uid", v.UUID),
                       .OSVersion = Pick(selected, "os_version", v.OS),
                       .Source = Pick(selected, "source", kSource),
                       .CVE_List = v.CVE});
    }
    int64_t total = 0;
    // The result needs no check: DecodeVulnDetails lets through only an empty string, which leaves
    // 0, or a whole decimal number.
    std::from_chars(page->Response.TotalRecords.data(),
                    page->Response.TotalRecords.data() + page->Response.TotalRecords.size(), total);
    // With a total of 10001 the first page gives 10000, which is less, so a second is asked for;
    // there 20000 is enough and the loop ends. A total of 10000 needs one page.
    if (start + kAnalysisPageSize >= total) {
      logctl::Debugf("Completed fetching vulnerabilities. Total records: %d", total);
      return util::Ok();
    }
  }
}

}  // namespace

util::Result<VulnDetailsResponseSC> DecodeVulnDetails(std::string_view body) {
  auto parsed = vxjson::Parse(body);
  if (!parsed) return util::Fail(parsed.error());
  VulnDetailsResponseSC page;
  if (auto st = vxjson::FromJSON(*parsed, page); !st) return util::Fail(st.error());
  const std::string& n = page.Response.TotalRecords;
  int64_t total = 0;
  // An absent or empty count is accepted and later read as 0.
  if (!n.empty()) {
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), total);
    // Each test catches a different input: the error code one with no digits or too large a
    // number, the end pointer a tail as in "12x", and the sign "-1".
    if (ec != std::errc() || end != n.data() + n.size() || total < 0)
      return util::Fail(util::Errorf("totalRecords %q is not a record count", n));
  }
  return page;
}

util::Result<std::string> GetVulnPostBodySC(std::string_view severity, std::string_view plugin_type, int64_t start,
                                            int64_t end) {
  std::string out = R"({"type":"vuln","sourceType":"cumulative","query":{"type":"vuln","tool":"vulndetails",)";
  out += util::Sprintf(R"("startOffset":%d,"endOffset":%d,"filters":[)", start, end);
  // Appends one filter object. The last one must be flagged, since a trailing comma would make the
  // JSON invalid.
  auto filter = [&out](std::string_view name, std::string_view value, bool last) {
    out += R"({"filterName":)";
    vxjson::AppendJSONString(out, name);
    out += R"(,"operator":"=","value":)";
    vxjson::AppendJSONString(out, value);
    out += last ? "}" : "},";
  };
  filter("severity", severity, false);
  filter("pluginType", plugin_type, false);
  filter("cveID", "CVE", true);
  // Closes the filter list, the inner query and the outer object, in that order.
  out += "]}}";
  return out;
}

util::Result<std::string> HostsPageURL(std::string_view base_url, int64_t offset) {
  util::QueryValues q;
  auto head = PathURL(base_url, kHostsPath, &q);
  if (!head) return util::Fail(head.error());
  // Assigning replaces any value of the same name in the base's query, so a base with "limit=5"
  // still asks for 10000.
  q["startOffset"] = {std::to_string(offset)};
  q["endOffset"] = {std::to_string(offset + kHostPageSize)};
  q["limit"] = {std::to_string(kHostPageSize)};
  // The query is encoded afresh, so "a%20b" in the base comes out as "a+b".
  return *head + "?" + util::EncodeQuery(q);
}

// Returns nothing: the outcome reaches the run through HandOver, called once on each path on which
// the file was created.
void GetHostsSC(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  Selection selected = Selected(input.HostEnrichmentFieldsSC);
  auto out = StartOutput(rf, "tenablesc-hosts-*.tsv", RequiredHostHeadersForTSV, selected,
                         "unable to create host tmp file: %w");
  if (!out) return;
  std::optional<util::Error> err;
  if (auto st = out->Writer->WriteHeader(); !st) {
    err = util::Errorf("unable to write GetHosts headers: %w", st.error());
  } else {
    logctl::Debugf("starting to listen for hosts");
    if (auto st = PageHosts(run, client, config, input, selected, *out->Writer); !st) {
      // Once the run is done RunError does the logging, so the request's failure is not logged as
      // a fault of its own.
      if (!run.Done()) logctl::Errorf("error fetching hosts: %v", st.error());
      err = RunError(run, "GetHosts", st.error());
    } else {
      logctl::Debugf("All hosts processed");
    }
  }
  if (err) logctl::Errorf("Tenable Security Center GetHosts failed: %v", *err);
  // A failed run's file is removed, whatever step failed.
  runs::HandOver(rf, *out, err, "hosts_data.tsv");
}

// The file holds only its header until all pages have been merged; a failure while paging
// therefore leaves no data rows.
void GetVulnsSC(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  Selection selected = Selected(input.CVEEnrichmentFieldsSC);
  auto out = StartOutput(rf, "tenablesc-vulns-*.tsv", RequiredVulnHeadersForTSV, selected,
                         "unable to create vuln tmp file: %w");
  if (!out) return;
  std::optional<util::Error> err;
  if (auto st = out->Writer->WriteHeader(); !st) {
    err = util::Errorf("unable to write GetVulns headers: %w", st.error());
  } else {
    logctl::Debugf("starting to listen for vulns");
    // Rows of one host are merged across pages: each page is merged in as
    // it arrives, so the run holds the merged rows, not every record.
    CVEMerger rows;
    // Writing starts only if paging succeeded, because a later page may still change the merged
    // row of an earlier host.
    if (auto st = PageVulns(run, client, config, input, rows); !st) {
      if (!run.Done()) logctl::Errorf("Error fetching vulnerabilities: %v", st.error());
      err = RunError(run, "GetVulns", st.error());
    } else if (auto wst = ProcessCVEData(*out->Writer, rows, selected); !wst) {
      err = util::Errorf("failed to write Tenable Security Center processVulns tsv record: %w", wst.error());
    }
  }
  if (err) logctl::Errorf("Tenable Security Center GetVulns failed: %v", *err);
  runs::HandOver(rf, *out, err, "cve_data.tsv");
}

// The type is matched exactly. An unknown one creates no file and hands the run an error, so the
// run is answered in this case too.
void FetchInputSC(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "cve") {
    GetVulnsSC(run, client, config, input);
  } else if (input.EnrichmentType == "host") {
    GetHostsSC(run, client, config, input);
  } else {
    auto err = util::Errorf("invalid enrichment type %q", input.EnrichmentType);
    logctl::Errorf("%v", err);
    runs::HandOverError(input.Run, err);
  }
}

}  // namespace tavrin::connectors::integrations::tenable::sc
