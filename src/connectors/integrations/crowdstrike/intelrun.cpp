// The intel run: the local stores prepared, a query task paging through the
// indicators type by type beside the run's thread, which stores each page
// and then its marker, and the intel file written row by row from the store.
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include "connectors/integrations/crowdstrike/intel.h"
#include "connectors/integrations/sql.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sqlite.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/channel.h"
#include "lib/vxsync/pool.h"

namespace tavrin::connectors::integrations::crowdstrike {

namespace {

using ui::models::Context;
using ui::models::HttpClient;
using Clock = std::chrono::system_clock;

// A page of 10,000 indicators is read whole; beyond this it is no page.
constexpr size_t kMaxIntelPageBytes = 128u << 20;
// The part of a refused reply's body quoted in the run's error.
constexpr size_t kIntelQuotedBodyBytes = 4096;

struct IntelPagination {
  int64_t Total = 0;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("total", &IntelPagination::Total)); }
};
struct IntelMeta {
  IntelPagination Pagination;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("pagination", &IntelMeta::Pagination)); }
};
struct IOCResponse {
  IntelMeta Meta;
  std::optional<std::vector<IOCResource>> Resources;
  static constexpr auto JSONFields() {
    return vxjson::Fields(vxjson::Field("meta", &IOCResponse::Meta), vxjson::Field("resources", &IOCResponse::Resources));
  }
};

// What the query task hands the run's thread: a whole page with the marker
// its last indicator carries, or the task's error. The channel's closing
// says that every filter is done.
struct IntelPage {
  std::string Type;
  std::vector<IOCResource> Indicators;
  std::string Marker;
};
using QueryItem = std::variant<IntelPage, util::Error>;

// The query tasks of every intel run. A task waits on its run's thread at
// most one page at a time, and each run waits for its task before it ends.
vxsync::BlockingPool& QueryPool() {
  static vxsync::BlockingPool pool(4, 256, "crowdstrike-intel");
  return pool;
}

util::Result<IOCResponse> FetchIntelPage(const Context& ctx, const HttpClient& client, const Config& config,
                                         const std::string& type, const std::string& filter) {
  auto origin = Origin(config.BaseURL);
  if (!origin) return util::Fail(origin.error());
  QueryParams q{.Limit = kIntelPageLimit, .Sort = "last_updated|asc", .Filter = filter, .IncludeDeleted = true};
  std::string url = *origin + std::string(kIntelPath) + "?" + util::EncodeQuery(q.ToValues());
  logctl::Debugf("fetching CrowdStrike indicators for type %s from %q", type, url);
  ui::models::Request req;
  req.url = std::move(url);
  req.ctx = ctx;
  req.max_response_body = kMaxIntelPageBytes;
  auto resp = client.Do(std::move(req));
  if (!resp) return util::Fail(util::Errorf("get intel failed to get %w: ", resp.error()));
  if (resp->body_truncated)
    return util::Fail(util::Errorf("unable to read bytes: %w",
                                   util::Error(util::Sprintf("reply exceeds %d bytes", kMaxIntelPageBytes))));
  if (resp->status_code != 200)
    return util::Fail(util::Errorf("downloading indicators: %s - %s", resp->status, resp->body.substr(0, kIntelQuotedBodyBytes)));
  auto parsed = vxjson::Parse(resp->body);
  if (!parsed) return util::Fail(util::Errorf("unable to unmarshal intel: %w", parsed.error()));
  IOCResponse page;
  if (auto st = vxjson::FromJSON(*parsed, page); !st)
    return util::Fail(util::Errorf("unable to unmarshal intel: %w", st.error()));
  if (!page.Resources) return util::Fail("nil IOCResources in CrowdStrike API response");
  return page;
}

// The query task: every filter in turn, page after page by marker, until an
// empty page or a last indicator without a marker.
void QueryIntelIndicators(const Context& ctx, const std::vector<IntelFilter>& filters, const HttpClient& client,
                          const std::map<std::string, std::string>& start, const Config& config,
                          vxsync::Channel<QueryItem>& out) {
  auto fail = [&](util::Error err) {
    out.Send(std::move(err), ctx.StopToken());
    out.Close();
  };
  for (const auto& [type, filter] : filters) {
    std::string marker;
    if (auto it = start.find(type); it != start.end()) marker = it->second;
    for (bool first = true;; first = false) {
      if (ctx.Done()) return fail(util::Error("context done triggered for GetIntel"));
      std::string page_filter = filter;
      if (!marker.empty()) {
        std::string clean;
        for (char c : marker)
          if (c != '\'' && c != '\\') clean += c;
        page_filter += "+_marker:>'" + clean + "'";
        logctl::Debugf("Using marker filter for type %s: %s", type, page_filter);
      }
      auto page = FetchIntelPage(ctx, client, config, type, page_filter);
      if (!page) return fail(page.error());
      std::vector<IOCResource>& got = *page->Resources;
      const int64_t total = page->Meta.Pagination.Total;
      logctl::Debugf("Fetched %d indicators for type %s (Total: %d)", got.size(), type, total);
      if (got.empty()) {
        if (first) logctl::Debugf("No new indicators to download for %s (Total: %d)", type, total);
        break;
      }
      marker = got.back().Marker;
      if (!out.Send(IntelPage{.Type = type, .Indicators = std::move(got), .Marker = marker}, ctx.StopToken())) {
        out.Close();
        return;
      }
      if (marker.empty()) {
        logctl::Debugf("no marker from last indicator for %s, no more indicators to fetch", type);
        break;
      }
    }
  }
  out.Close();
}

// Stores one page: its indicators in batches, the deleted ids, and only then
// its marker, so that a run cut short in between fetches the page again.
util::Status StorePage(SqliteDBIntel& indicators, SqliteDBIntel& markers, const IntelPage& page, const Context& run,
                       int64_t& processed) {
  std::vector<IntelIndicator> batch;
  std::vector<std::string> deleted;
  batch.reserve(kIntelBatch);
  const auto now = Clock::now();
  for (const IOCResource& ioc : page.Indicators) {
    ++processed;
    if (ioc.Deleted) {
      deleted.push_back(ioc.ID);
      continue;
    }
    batch.push_back(convertIOCResourceToIntelIndicator(ioc, now));
    if (batch.size() >= kIntelBatch) {
      if (run.Done()) return util::Fail(*run.Err());
      if (auto n = indicators.AddIntelIndicatorData(batch); !n)
        return util::Fail(util::Errorf("adding indicators to database: %w", n.error()));
      batch.clear();
    }
  }
  if (!batch.empty())
    if (auto n = indicators.AddIntelIndicatorData(batch); !n)
      return util::Fail(util::Errorf("adding indicators to database: %w", n.error()));
  if (!deleted.empty())
    if (auto n = indicators.DeleteOtherIdIndicatorData(deleted); !n)
      return util::Fail(util::Errorf("deleting indicators: %w", n.error()));
  if (!page.Marker.empty())
    if (auto st = markers.UpdateMarker(page.Type, page.Marker); !st)
      return util::Fail(util::Errorf("updating marker for %s: %w", page.Type, st.error()));
  return util::Ok();
}

// The run's error once its context has ended, logged as the connector logs it.
util::Error Ended(const Context& run) {
  util::Error err = *run.Err();
  logctl::Errorf("context is done, likely not great");
  if (err.Is(ui::models::ErrDeadlineExceeded)) logctl::Errorf("context closed deadline exceeded for CrowdStrike GetIntel");
  return err;
}

// Takes pages until the query task closes the channel; the first of an
// error, the end of the run and the last page ends it.
util::Status ProcessIntelIndicators(SqliteDBIntel& indicators, SqliteDBIntel& markers, const IntelData& intel,
                                    const Context& run, vxsync::Channel<QueryItem>& in) {
  int64_t processed = 0;
  for (;;) {
    if (run.Done()) return util::Fail(Ended(run));
    auto item = in.ReceiveFor(std::chrono::milliseconds(200));
    if (!item) {
      if (in.Closed() && in.Size() == 0) break;
      continue;
    }
    if (auto* err = std::get_if<util::Error>(&*item)) {
      if (run.Done()) return util::Fail(Ended(run));
      logctl::Errorf("error occurred during CrowdStrike GetIntel: %v", *err);
      return util::Fail(*err);
    }
    if (auto st = StorePage(indicators, markers, std::get<IntelPage>(*item), run, processed); !st) {
      if (run.Done()) return util::Fail(Ended(run));
      logctl::Errorf("%v", st.error());
      return st;
    }
  }
  logctl::Debugf("Processor finished, processed %d indicators", processed);
  if (intel.PublishedDays > 0) {
    auto n = indicators.DeleteIndicatorData("publish_date", intel.PublishedDays);
    if (!n) {
      auto err = util::Errorf("pruning aged indicators: %w", n.error());
      logctl::Errorf("%v", err);
      return util::Fail(err);
    }
    if (*n > 0) logctl::Debugf("Deleted %d indicators older than %d days", *n, intel.PublishedDays);
  }
  return util::Ok();
}

util::Status RemoveStoreFile(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
    if (ec) return util::Fail(util::Error(util::Sprintf("removing %s: %s", path + suffix, ec.message())));
  }
  return util::Ok();
}

// Everything of the run up to the file; the stores are open on return.
struct Stores {
  std::unique_ptr<SqliteDBIntel> markers, indicators;
};

util::Status PrepareStores(const IntelData& intel, const std::string& hash, Stores& s) {
  const runs::RunFields& rf = intel.Run;
  fileapi::StdLib os;
  // The stores hold downloaded intel: the folder is the server's alone.
  if (auto st = os.MkdirAll(rf.PersistPath, 0700); !st)
    return util::Fail(util::Errorf("unable to open markers DB: %w", st.error()));
  const std::string markers_path = MarkersStorePath(rf.PersistPath, rf.EntityID);
  const std::string intel_path = IntelStorePath(rf.PersistPath, rf.EntityID);
  auto markers = OpenMarkersDB(markers_path);
  if (!markers) return util::Fail(util::Errorf("unable to open markers DB: %w", markers.error()));
  s.markers = std::move(*markers);
  std::string stored;
  if (auto h = s.markers->GetConfigHash(); h)
    stored = *h;
  else
    logctl::Errorf("error getting config hash: %v", h.error());
  auto indicators = OpenIntelDB(intel_path);
  if (!indicators) return util::Fail(util::Errorf("unable to open indicators DB: %w", indicators.error()));
  s.indicators = std::move(*indicators);

  if (auto previous = s.markers->GetIndicatorMarkers(); !previous) {
    logctl::Errorf("getting previous markers: %v", previous.error());
  } else {
    std::vector<std::string> disabled;
    for (const IntelMarkers& m : *previous)
      for (const IntelType& t : kIntelTypes)
        if (t.Name == m.IndicatorType && !(intel.*t.Include)) disabled.push_back(m.IndicatorType);
    if (!disabled.empty()) {
      logctl::Debugf("Deleting indicators and markers for disabled types: %v", util::Sprintf("%v", disabled));
      for (const std::string& type : disabled) {
        if (auto r = s.indicators->IntelDB().ExecRC("DELETE FROM indicators WHERE other_type = ?", {type}); !r)
          logctl::Errorf("deleting indicators for type %s: %v", type, r.error());
        if (auto r = s.markers->IntelDB().ExecRC("DELETE FROM markers WHERE indicator_type = ?", {type}); !r)
          logctl::Errorf("deleting marker for type %s: %v", type, r.error());
      }
    }
  }

  if (!stored.empty() && stored != hash) {
    logctl::Debugf("Configuration hash changed (filters or confidence), deleting entire database and all markers");
    if (auto st = s.markers->ResetMarkers(); !st) return util::Fail(util::Errorf("unable to reset markers DB: %w", st.error()));
    (void)s.indicators->Close();
    s.indicators.reset();
    if (auto st = RemoveStoreFile(intel_path); !st)
      return util::Fail(util::Errorf("deleting indicators database: %w", st.error()));
    auto fresh = OpenIntelDB(intel_path);
    if (!fresh) return util::Fail(util::Errorf("unable to reopen indicators DB: %w", fresh.error()));
    s.indicators = std::move(*fresh);
  }
  if (auto st = s.markers->SetConfigHash(hash); !st) return util::Fail(util::Errorf("setting config hash: %w", st.error()));
  return util::Ok();
}

void FailRun(const runs::RunFields& rf, const util::Error& err) {
  logctl::Errorf("error encountered during CrowdStrike GetIntel: %v", err);
  runs::HandOverError(rf, err);
}

}  // namespace

void GetIntel(const Context& run, const HttpClient& client, const Config& config, const IntelData& intel) {
  const runs::RunFields& rf = intel.Run;
  if (auto st = CheckIntelEntity(rf.EntityID); !st) return FailRun(rf, st.error());
  const std::string hash = HashIntelConfig(intel);
  Stores stores;
  if (auto st = PrepareStores(intel, hash, stores); !st) return FailRun(rf, st.error());

  auto markers = stores.markers->GetIndicatorMarkers();
  if (!markers) return FailRun(rf, util::Errorf("getting markers: %w", markers.error()));
  std::map<std::string, std::string> start;
  for (const IntelMarkers& m : *markers) start[m.IndicatorType] = m.LastMarker;

  const auto now = Clock::now();
  const std::vector<IntelFilter> filters = IntelFilters(intel, now);
  if (filters.empty()) return FailRun(rf, util::Error("no filters generated from configuration"));
  const Selection selected = std::set<std::string>(intel.IntelFields.begin(), intel.IntelFields.end());
  const std::set<std::string> notice = buildDoNoticeMap(intel);

  // The query task stops with the run: its context ends when the run's
  // does or when the run is done with it, and it never waits on a channel
  // the run has left.
  std::stop_source stop;
  const Context query_ctx = run.WithStopToken(stop.get_token());
  vxsync::Channel<QueryItem> pages(1);
  auto query = QueryPool().Submit(
      [&] { QueryIntelIndicators(query_ctx, filters, client, start, config, pages); });
  util::Status processed = ProcessIntelIndicators(*stores.indicators, *stores.markers, intel, run, pages);
  stop.request_stop();
  pages.Close();
  try {
    query.get();
  } catch (const std::exception& e) {
    if (processed) processed = util::Fail(util::Errorf("the intel query task failed: %s", e.what()));
  }
  if (!processed) return FailRun(rf, processed.error());

  TypesSet types = std::map<std::string, bool>{};
  for (const IntelFilter& f : filters) (*types)[f.Type] = true;
  if (intel.IndicatorTypeHTTPS) (*types)["https_url"] = true;

  auto out = runs::CreateOutputFile(rf.TmpPath, "crowdstrike-intel-*.tsv", IntelColumns(selected));
  if (!out) return FailRun(rf, util::Errorf("unable to create tmp file for CrowdStrike intel data: %w", out.error()));
  std::optional<util::Error> err;
  std::optional<util::Error> write_err;
  if (auto st = out->Writer->WriteHeader(); !st) {
    err = util::Errorf("writing intel file: %w", st.error());
  } else {
    std::vector<std::string> cells;
    // Without an age window every stored indicator is written.
    const int64_t days = intel.PublishedDays > 0 ? intel.PublishedDays : 365 * 100;
    auto rows = stores.indicators->ForEachLocalIndicator(
        days, types, notice, selected, now, [&](Row& row) -> util::Status {
          cells.clear();
          for (const std::string& h : out->Writer->Headers) {
            auto it = row.find(h);
            cells.push_back(it == row.end() ? std::string() : std::move(it->second));
          }
          if (auto st = out->Writer->WriteCells(cells); !st) {
            write_err = st.error();
            return st;
          }
          return util::Ok();
        });
    if (write_err)
      err = util::Errorf("writing intel file: %w", *write_err);
    else if (!rows)
      err = util::Errorf("getting local indicators: %w", rows.error());
  }
  if (err) logctl::Errorf("error encountered during CrowdStrike GetIntel: %v", *err);
  runs::HandOver(rf, *out, err);
}

}  // namespace tavrin::connectors::integrations::crowdstrike
