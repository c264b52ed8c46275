/*
 * Fetches host inventory and vulnerabilities from the CrowdStrike API page by page and turns them
 * into TSV files handed over to the run. FetchInput picks the route: a host run writes interface
 * rows straight to a file, while a cve run first builds a map from host uid to addresses and then
 * joins vulnerabilities to it. Both routes share FetchPage for a single request and PageHosts for
 * the host listing, which writes through whatever RowWriter it is given. Paging follows the cursor
 * in the reply until it comes back empty. Failures are not returned from FetchInput; they are
 * logged and handed over through the run's fields.
 */
#include "connectors/integrations/crowdstrike/crowdstrike.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "connectors/domain/helpers.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::crowdstrike {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

const std::vector<std::pair<std::string, std::string>> kRegions = {
    {"US1", "https://api.crowdstrike.com"},
    {"US2", "https://api.us-2.crowdstrike.com"},
    {"EU1", "https://api.eu-1.crowdstrike.com"},
    {"USGOV1", "https://api.laggar.gcw.crowdstrike.com"},
    {"USGOV2", "https://api.us-gov-2.crowdstrike.mil"},
};

namespace {

// A page is read whole; a reply beyond this is no page of 1000 records.
constexpr size_t kMaxPageBytes = 64u << 20;
// The part of a refused reply's body quoted in the run's error.
constexpr size_t kQuotedBodyBytes = 512;

// The empty string is a valid choice and leaves the host query without an entity type filter.
// Matching against these sets is exact, so "Managed" is refused.
const std::set<std::string> kEntityTypes = {"", "managed", "unmanaged", "unsupported"};
const std::set<std::string> kCVEStatuses = {"open", "reopen", "closed", "expired"};
// Accepted in lower case only; buildCrowdStrikeFilter converts them to upper case for the query.
const std::set<std::string> kCVESeverities = {"critical", "high", "medium", "low", "unknown", "none"};
// Optional columns only: "ip" is absent because GetHosts always adds it itself.
const std::set<std::string> kHostFields = {"mac",    "hostname",    "uid", "machine_domain", "os_version",
                                           "status", "criticality", "cid", "desc",           "source"};
// "ip" and "cve_list" are absent because GetVulns always adds them as required columns.
const std::set<std::string> kCVEFields = {"hostname",       "uid",        "cid",   "criticality",
                                          "machine_domain", "os_version", "source"};

// Stops at the first value outside the set and names it with its field. An empty list passes, so
// leaving out an option is not an error.
util::Status OneOf(std::string_view field, const std::vector<std::string>& values, const std::set<std::string>& ok) {
  for (const auto& v : values)
    if (!ok.count(v)) return util::Fail(util::Errorf("%s: %q is not one of its options", field, v));
  return util::Ok();
}

// After is the cursor for the next request; an empty one marks the last page.
struct Pagination {
  std::string After;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("after", &Pagination::After)); }
};
struct Meta {
  Pagination Paging;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("pagination", &Meta::Paging)); }
};
// The reply envelope shared by both queries; R is the record type and needs a JSON mapping of its
// own, as Vuln has below.
template <class R>
struct Page {
  Meta Info;
  std::vector<R> Resources;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("meta", &Page::Info), vxjson::Field("resources", &Page::Resources));
  }
};

struct VulnCVE {
  std::string ID;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("id", &VulnCVE::ID)); }
};
struct VulnHostInfo {
  std::string Hostname, MachineDomain, OSVersion, AssetCriticality;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    using V = VulnHostInfo;
    return vxjson::Fields(Field("hostname", &V::Hostname), Field("machine_domain", &V::MachineDomain),
                          Field("os_version", &V::OSVersion), Field("asset_criticality", &V::AssetCriticality));
  }
};
// AID is the join key: it is looked up in the map that GetHostMapping fills with the agent ids of
// managed hosts.
struct Vuln {
  std::string ID, AID, CID;
  VulnCVE CVE;
  VulnHostInfo HostInfo;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("id", &Vuln::ID), Field("aid", &Vuln::AID), Field("cid", &Vuln::CID),
                          Field("cve", &Vuln::CVE), Field("host_info", &Vuln::HostInfo));
  }
};

// Format strings that let FetchPage serve both queries with their own wording. Each takes exactly
// one argument: fetching the URL, the other two the underlying error.
struct PageTexts {
  std::string_view fetching;  // debug, with the URL
  std::string_view get_failed;
  std::string_view unmarshal;
};
constexpr PageTexts kHostTexts{"fetching crowdstrike hosts from %q",
                               "get hosts failed to get %w: ", "unable to unmarshal hosts: %w"};
constexpr PageTexts kVulnTexts{"fetching crowdstrike vulnerabilities from %q",
                               "get vulnerabilities failed to get %w: ", "unable to unmarshal vulnerabilities: %w"};

// Makes one request and decodes one page; following the cursor is left to the caller, which puts
// it into q.After. Any failure, from building the URL to decoding, comes back as an error and
// never as a partial page.
template <class R>
util::Result<Page<R>> FetchPage(const Context& ctx, const HttpClient& client, const Config& config,
                                std::string_view path, const QueryParams& q, const PageTexts& texts) {
  // Only scheme and host are taken from BaseURL, and path supplies everything after them.
  auto origin = Origin(config.BaseURL);
  if (!origin) return util::Fail(origin.error());
  std::string url = *origin + std::string(path);
  if (auto query = util::EncodeQuery(q.ToValues()); !query.empty()) url += "?" + query;
  logctl::Debugf(logctl::FormatAt(texts.fetching), url);
  ui::models::Request req;
  req.url = url;
  // Bound to the run, so that a request that never answers ends with it.
  req.ctx = ctx;
  req.max_response_body = kMaxPageBytes;
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(util::Errorf(texts.get_failed, resp.error()));
  // Tested before the status, so an oversized reply is reported by its size whatever its status. A
  // cut-off body must not reach the parser, where it would show up as a misleading JSON error.
  if (resp->body_truncated)
    return util::Fail(
        util::Errorf("unable to read bytes: %w", util::Error(util::Sprintf("reply exceeds %d bytes", kMaxPageBytes))));
  // Only 200 to 299 count as success. The body is shortened to its first 512 bytes so that a long
  // error page does not flood the error text.
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string body = resp->body.substr(0, kQuotedBodyBytes);
    return util::Fail(util::Errorf("unexpected status %s: %s", resp->status, body));
  }
  auto parsed = vxjson::Parse(resp->body);
  // Broken JSON and JSON that does not fit the page type share one message; the wrapped error
  // tells them apart.
  if (!parsed) return util::Fail(util::Errorf(texts.unmarshal, parsed.error()));
  Page<R> page;
  if (auto st = vxjson::FromJSON(*parsed, page); !st) return util::Fail(util::Errorf(texts.unmarshal, st.error()));
  return page;
}

// Names the type a cell holds, for error messages. The numbers are positions in the variant, so
// reordering the alternatives of tsv::Value requires the same change here.
std::string TypeName(const tsv::Value& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "string";
    case 2: return "int64";
    case 3: return "float64";
    default: return "bool";
  }
}

// Pages through the host inventory and writes each usable interface as a row.
util::Status PageHosts(const Context& ctx, const HttpClient& client, const Config& config, QueryParams q,
                       const Selection& selected, tsv::RowWriter& w) {
  for (;;) {
    // Checked before each request, so a run that has ended does not start another page.
    if (ctx.Done()) return util::Fail(util::Errorf("context done triggered for GetHosts: %w", *ctx.Err()));
    auto page = FetchPage<Host>(ctx, client, config, kHostsPath, q, kHostTexts);
    if (!page) return util::Fail(page.error());
    for (const Host& host : page->Resources) {
      // The current address only decides whether the host is used at all; the address written to a
      // row comes from the interface.
      if (host.CurrentLocalIP.empty()) {
        logctl::Debugf("skipping host %q due to missing local ip", host.ID);
        continue;
      }
      if (host.LocalIPsCount < 1) continue;
      for (const NetworkInterface& nic : host.NetworkInterfaces) {
        // Checked again for each interface, so a large page stops soon after the run ends instead
        // of being written out in full.
        if (ctx.Done()) return util::Fail(util::Errorf("context done triggered for GetHosts: %w", *ctx.Err()));
        // Only this interface is dropped; the host's other interfaces can still produce rows.
        if (nic.MACAddress.empty()) {
          logctl::Debugf("skipping host %q network interface %q due to missing mac address", host.ID,
                         nic.InterfaceAlias);
          continue;
        }
        // A managed host is identified by its AID, which is what vulnerabilities carry, and other
        // hosts by their inventory ID. Using the ID for managed hosts would make the lookup in
        // GetVulns miss. A host with three interfaces that have MAC addresses gives three rows
        // with the same uid.
        HostData row{.IP = nic.LocalIP,
                     .MAC = nic.MACAddress,
                     .Hostname = host.Hostname,
                     .HostUID = util::ToLower(host.EntityType) == "managed" ? host.AID : host.ID,
                     .MachineDomain = host.MachineDomain,
                     .OS_Version = host.OSVersion,
                     .HostCriticality = host.Criticality,
                     .Status = host.EntityType,
                     .CustomerID = host.CID,
                     .Desc = "Exposure Management",
                     .Source = "CrowdStrike"};
        Row cells = ConvertHostRecordToMap(selected, row);
        tsv::Record record(cells.begin(), cells.end());
        // The first failed write ends the whole listing; rows already passed to the writer stay
        // there.
        if (auto st = w.WriteRecord(record); !st)
          return util::Fail(util::Errorf("failed to write CrowdStrike GetHosts record for %q: %w",
                                         util::Sprintf("%s", row.HostUID), st.error()));
      }
    }
    // The cursor is examined after the page's records, so the last page is still written.
    if (page->Info.Paging.After.empty()) {
      logctl::Debugf("no more hosts to fetch, returning");
      return util::Ok();
    }
    // q is this function's own copy, and only its cursor changes between requests; filter, sort
    // and limit must stay the same for the cursor to continue the same listing.
    q.After = page->Info.Paging.After;
  }
}

// The run's error once its context has ended: the context's own, logged as
// the connector logs it; otherwise the step's error.
util::Error RunError(const Context& run, std::string_view step, const util::Error& err, std::string_view what) {
  // Once the context has ended, the step's error is usually just a consequence of that, so the
  // context's error replaces it. A deadline gets an extra log line to set it apart from a
  // cancellation.
  if (auto ended = run.Err()) {
    logctl::Errorf("context is done, likely not great");
    if (ended->Is(ui::models::ErrDeadlineExceeded))
      logctl::Errorf("context closed deadline exceeded for CrowdStrike %s", step);
    return *ended;
  }
  logctl::Errorf("error occurred during CrowdStrike %s: %v", what, err);
  return err;
}

// Only logs. The caller must still hand the error over to the run.
void ReportFailure(const runs::RunFields& run, const util::Error& err) {
  logctl::Errorf("error encountered during CrowdStrike fetch %s: %v", util::ToLower(run.Feature.String()), err);
}

// The result is always set, even for an empty list, and then admits no optional column. That
// differs from an unset Selection, which admits every column. A field listed twice counts once.
Selection SelectionOf(const std::vector<std::string>& fields) {
  return std::set<std::string>(fields.begin(), fields.end());
}

// The run's output file with the required columns and the selected ones; on
// failure the run has already reported and there is nothing to hand over.
std::optional<runs::OutputFile> StartOutput(const runs::RunFields& rf, const char* pattern,
                                            std::vector<std::string> columns, const Selection& selected,
                                            std::string_view create_failed) {
  // selected must hold a value here, as those made by SelectionOf do. Required columns come first,
  // followed by the chosen ones.
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto out = runs::CreateOutputFile(rf.TmpPath, pattern, std::move(columns));
  if (out) return std::move(*out);
  auto err = util::Errorf(create_failed, out.error());
  ReportFailure(rf, err);
  // The error is handed over here, so callers only return on an empty result; handing it over
  // again would report it twice.
  runs::HandOverError(rf, err);
  return std::nullopt;
}

}  // namespace

util::Result<std::string> Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return util::Fail(util::Errorf("parsing base URL: %w", util::Error(util::Sprintf("%q has no scheme", url))));
  // The search starts behind "://" so that its slashes do not end the host. Without a path, query
  // or fragment the result is npos, and substr then takes the whole text.
  auto end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3)
    return util::Fail(util::Errorf("parsing base URL: %w", util::Error(util::Sprintf("%q has no host", url))));
  return std::string(origin);
}

// An empty HostOverride falls back to BaseURL even with overriding switched on, so the base path
// can be overridden alone.
std::string Config::GetHost() const { return ShouldOverride && !HostOverride.empty() ? HostOverride : BaseURL; }

std::string Config::GetBasepath() const { return ShouldOverride ? BasepathOverride : std::string(); }

// Combines host and base path, checks the result and stores it in config.BaseURL, which FetchPage
// reads. On failure config is left unchanged. GetHost can read the stored value back, so with a
// base path override and no host override each further call appends the path again.
util::Result<std::string> EffectiveBaseURL(Config& config) {
  std::string host = config.GetHost();
  std::string base = host + config.GetBasepath();
  auto origin = Origin(base);
  if (!util::EqualFold(base.substr(0, std::min<size_t>(base.size(), 8)), "https://") || !origin)
    return util::Fail(
        util::Errorf("the CrowdStrike API host must be an https URL, got %q", ui::models::RedactURL(host)));
  config.BaseURL = base;
  return base;
}

// Reports only the first bad option, in the order below. The fetch functions in this file do not
// call it, and they put the options into queries and column lists as given.
util::Status InputData::Check() const {
  if (auto st = OneOf("hostEntityType", {HostEnrichmentType}, kEntityTypes); !st) return st;
  if (auto st = OneOf("cveStatus", InputCVEStatus, kCVEStatuses); !st) return st;
  if (auto st = OneOf("cveSeverity", InputCVESeverity, kCVESeverities); !st) return st;
  if (auto st = OneOf("hostFields", HostEnrichmentFields, kHostFields); !st) return st;
  return OneOf("cveFields", CVEEnrichmentFields, kCVEFields);
}

// Unset fields are left out rather than sent empty: a zero limit, empty text, a false flag. Facets
// repeat their key, so "cve" and "host_info" become two facet values.
util::QueryValues QueryParams::ToValues() const {
  util::QueryValues v;
  if (Limit > 0) v["limit"].push_back(std::to_string(Limit));
  if (!After.empty()) v["after"].push_back(After);
  if (!Sort.empty()) v["sort"].push_back(Sort);
  if (!Filter.empty()) v["filter"].push_back(Filter);
  if (IncludeDeleted) v["include_deleted"].push_back("true");
  for (const auto& f : Facet) v["facet"].push_back(f);
  return v;
}

// Puts a value in single quotes for a filter expression and escapes quotes and backslashes: O'Neil
// becomes 'O\'Neil'. Without the backslash rule, a value ending in a backslash would escape its
// own closing quote.
std::string QuoteFQL(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

namespace {

// "field:'v'" for one value, "field:['a','b']" for several, "field:''" for none.
std::string Term(std::string_view field, const std::vector<std::string>& values) {
  std::string out = std::string(field) + ":";
  if (values.empty()) return out + "''";
  if (values.size() == 1) return out + QuoteFQL(values[0]);
  out += "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + QuoteFQL(values[i]);
  return out + "]";
}

// Strips spaces, tabs, carriage returns and newlines from both ends; text made only of these
// becomes empty.
std::string Trim(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

// Returns at most one expression. An empty result means no filter, or a kind other than "hosts"
// and "cve". GetHostMapping and GetVulns index the first element directly, so a non-blank host
// type and the "cve" kind must keep producing one.
std::vector<std::string> buildCrowdStrikeFilter(std::string_view kind, const InputData& input) {
  if (kind == "hosts") {
    // Trimming serves only the blank test; the value itself goes into the filter as given.
    if (Trim(input.HostEnrichmentType).empty()) return {};
    return {"entity_type:" + QuoteFQL(input.HostEnrichmentType)};
  }
  if (kind == "cve") {
    std::vector<std::string> severities;
    for (const auto& s : input.InputCVESeverity) severities.push_back(util::ToUpper(s));
    // With neither option chosen, everything but closed vulnerabilities is requested. Otherwise
    // each chosen option adds a term, and "+" requires both: open and reopen with high gives
    // status:['open','reopen']+cve.severity:'HIGH'.
    std::string filter;
    if (input.InputCVEStatus.empty() && severities.empty())
      filter = "status:!['closed']";
    else if (severities.empty())
      filter = Term("status", input.InputCVEStatus);
    else if (input.InputCVEStatus.empty())
      filter = Term("cve.severity", severities);
    else
      filter = Term("status", input.InputCVEStatus) + "+" + Term("cve.severity", severities);
    filter = Trim(filter);
    if (filter.empty()) return {};
    return {filter};
  }
  return {};
}

// Takes the place of a file writer in PageHosts and collects addresses by uid instead of writing
// text. Addresses keep their arrival order, and repeated ones are kept.
util::Status HostMapWriter::WriteRecord(const tsv::Record& record) {
  auto uid_it = record.find("uid");
  auto ip_it = record.find("ip");
  // Stands for a missing cell, so an absent column and one of the wrong type end in the same
  // error. It must outlive the references bound to it below.
  const tsv::Value none;
  const tsv::Value& uid = uid_it == record.end() ? none : uid_it->second;
  const tsv::Value& ip = ip_it == record.end() ? none : ip_it->second;
  const auto* uid_text = std::get_if<std::string>(&uid);
  const auto* ip_text = std::get_if<std::string>(&ip);
  if (!uid_text || !ip_text)
    return util::Fail(util::Errorf("uid or ip is not a string: got uid=%s, ip=%s", TypeName(uid), TypeName(ip)));
  // An interface without an address has nothing to join a vulnerability to.
  if (!ip_text->empty()) Map[*uid_text].push_back(*ip_text);
  return util::Ok();
}

// Writes the host file and reports the outcome through the run, not to the caller. If the file
// can't be created, StartOutput has already reported that; every later path ends in the single
// HandOver at the bottom.
void GetHosts(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  const runs::RunFields& rf = input.Run;
  Selection selected = SelectionOf(input.HostEnrichmentFields);
  auto out = StartOutput(rf, "crowdstrike-hosts-*.tsv", {"ip"}, selected, "unable to create tmp file: %w");
  if (!out) return;
  std::optional<util::Error> err;
  // A failed header skips the fetch altogether, so no requests are made for a file that can't be
  // used.
  if (auto st = out->Writer->WriteHeader(); !st) {
    err = util::Errorf("unable to write GetHosts headers: %w", st.error());
  } else {
    QueryParams q{.Limit = kPageLimit, .Sort = "hostname|asc", .Facet = {"risk_factors"}};
    // Without a filter q.Filter stays empty, and ToValues then leaves the parameter out.
    if (auto filters = buildCrowdStrikeFilter("hosts", input); !filters.empty()) q.Filter = filters[0];
    logctl::Debugf("Hosts filter: %q", q.Filter);
    logctl::Debugf("starting to fetch hosts");
    if (auto st = PageHosts(run, client, config, q, selected, *out->Writer); !st)
      err = RunError(run, "GetHosts", st.error(), "GetHost");
  }
  if (err) ReportFailure(rf, *err);
  // Runs on success and failure alike; err tells the receiver whether the listing was complete.
  runs::HandOver(rf, *out, err);
}

// Builds the map from agent id to local addresses that GetVulns joins on. It returns its error
// instead of handing it over, which leaves reporting to FetchInput.
util::Result<std::map<std::string, std::vector<std::string>>> GetHostMapping(const Context& run,
                                                                             const HttpClient& client,
                                                                             const Config& config,
                                                                             const InputData& input) {
  // Works on a copy with the entity type forced to managed, whatever the input says, because only
  // those rows carry the agent id as uid.
  InputData managed = input;
  managed.HostEnrichmentType = "managed";
  QueryParams q{.Limit = kPageLimit, .Sort = "hostname|asc"};
  q.Filter = buildCrowdStrikeFilter("hosts", managed)[0];
  logctl::Debugf("Hosts filter: %q", q.Filter);
  logctl::Debugf("starting to fetch hosts for CVEs");
  // Every optional column, so that each row carries its uid.
  Selection all = std::set<std::string>(OptionalHostHeadersForTSV.begin(), OptionalHostHeadersForTSV.end());
  HostMapWriter w;
  if (auto st = PageHosts(run, client, config, q, all, w); !st) {
    if (auto ended = run.Err())
      return util::Fail(util::Error::WithCauses("context is done, likely not great GetHostMapping", {*ended}));
    return util::Fail(util::Errorf("error occurred during CrowdStrike GetHostMapping: %w", st.error()));
  }
  // The map is a member of a local object, so it would be copied without the explicit move.
  return std::move(w.Map);
}

// Joins vulnerabilities to addresses through host_map and writes the merged rows. host_map must be
// complete beforehand, since vulnerabilities of hosts it lacks are skipped.
void GetVulns(const Context& run, const HttpClient& client, const Config& config, const InputData& input,
              const std::map<std::string, std::vector<std::string>>& host_map) {
  const runs::RunFields& rf = input.Run;
  Selection selected = SelectionOf(input.CVEEnrichmentFields);
  auto out =
      StartOutput(rf, "crowdstrike-vulns-*.tsv", {"ip", "cve_list"}, selected, "unable to create vuln tmp file: %w");
  if (!out) return;
  QueryParams q{.Limit = kPageLimit, .Sort = "updated_timestamp|asc", .Facet = {"cve", "host_info"}};
  q.Filter = buildCrowdStrikeFilter("cve", input)[0];
  logctl::Debugf("CVE filter: %q", q.Filter);
  logctl::Debugf("starting to fetch vulns");
  logctl::Debugf("fetching vulns, baseURL %q", config.BaseURL);

  // Merging needs every row, so they are held until the last page.
  std::vector<CVEdata> rows;
  // Reads all pages into rows and returns the first failure, leaving logging and handover to the
  // code after it.
  auto collect = [&]() -> util::Status {
    for (;;) {
      if (run.Done()) return util::Fail(util::Errorf("context done triggered for fetchVulns: %w", *run.Err()));
      auto page = FetchPage<Vuln>(run, client, config, kVulnsPath, q, kVulnTexts);
      if (!page) return util::Fail(page.error());
      for (const Vuln& v : page->Resources) {
        if (logctl::Enabled(logctl::Level::DEBUG))
          logctl::Debugf("vuln %v", util::Sprintf("{id:%s aid:%s cve:%s}", v.ID, v.AID, v.CVE.ID));
        // A miss is normal and not an error: a host without a usable interface address never
        // enters the map.
        auto it = host_map.find(v.AID);
        if (it == host_map.end()) {
          logctl::Debugf("host %q not found in hostMap, skipping vuln %q", v.AID, v.CVE.ID);
          continue;
        }
        // Gives one row per address: a host with two addresses and one CVE yields two rows that
        // differ only in IP, each with that single id in CVE_List.
        for (const std::string& ip : it->second) {
          if (run.Done()) return util::Fail(util::Errorf("context done triggered for fetchVulns: %w", *run.Err()));
          rows.push_back(CVEdata{.IP = ip,
                                 .Hostname = v.HostInfo.Hostname,
                                 .HostUID = v.AID,
                                 .CustomerID = v.CID,
                                 .HostCriticality = v.HostInfo.AssetCriticality,
                                 .MachineDomain = v.HostInfo.MachineDomain,
                                 .OSVersion = v.HostInfo.OSVersion,
                                 .Source = "CrowdStrike",
                                 .CVE_List = v.CVE.ID});
        }
      }
      logctl::Debugf("sent all vulns over channel %q", page->Info.Paging.After);
      if (page->Info.Paging.After.empty()) {
        logctl::Debugf("No more vulns to fetch");
        logctl::Debugf("no more vulnerabilities to fetch, returning");
        return util::Ok();
      }
      q.After = page->Info.Paging.After;
    }
  };
  std::optional<util::Error> err;
  // Rows are written only once every page has been read, so a fetch that fails midway writes none
  // of those collected. The two failures exclude each other, and err holds at most one.
  if (auto st = collect(); !st) {
    err = RunError(run, "GetVulns", st.error(), "GetVulns");
  } else if (auto wst = ProcessCVEData(*out->Writer, rows, selected); !wst) {
    err = util::Errorf("failed to write CrowdStrike processVuln tsv record: %w", wst.error());
  }
  if (err) ReportFailure(rf, *err);
  runs::HandOver(rf, *out, err);
}

// Runs one enrichment from start to finish. An unknown type is a reported error, so the run still
// learns of it.
void FetchInput(const Context& run, const HttpClient& client, const Config& config, const InputData& input) {
  if (input.EnrichmentType == "host") {
    GetHosts(run, client, config, input);
  } else if (input.EnrichmentType == "cve") {
    // The map has to be finished before any vulnerability is requested. If it fails, GetVulns is
    // not called and no vulnerability file is created.
    auto host_map = GetHostMapping(run, client, config, input);
    if (!host_map) {
      logctl::Errorf("error getting host mapping: %v", host_map.error());
      auto err =
          util::Errorf("error getting host map for cve vulnerabilities in CrowdStrike connector: %w", host_map.error());
      // Without a processor the error ends in the log alone. If passing it on fails, that is
      // logged too, as nobody is left to report it to.
      if (input.Run.DataProcessor) {
        if (auto st = input.Run.DataProcessor->ProcessError(
                {.EntityID = input.Run.EntityID, .Feature = input.Run.Feature, .Error = err});
            !st)
          logctl::Errorf("error processing error for host map for cve vulnerabilities in CrowdStrike connector: %v",
                         st.error());
      }
      return;
    }
    GetVulns(run, client, config, input, *host_map);
  } else {
    logctl::Warnf("invalid enrichment type %q", input.EnrichmentType);
    runs::HandOverError(input.Run, util::Errorf("invalid enrichment type %q", input.EnrichmentType));
  }
}

}  // namespace tavrin::connectors::integrations::crowdstrike
