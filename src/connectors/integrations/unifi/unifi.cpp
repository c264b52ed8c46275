/*
 * Fetches the host lists of a UniFi Network Application and writes them as rows of one TSV file.
 * FetchInput creates the file, finds the sites and starts member tasks, each of which pages
 * through lists with GetHostData. The records become HostData rows and pass one at a time through
 * a HostQueue to ProcessHost, which alone writes them, on the run's own task. A member waits until
 * its row is taken; the last worker closes the queue to end the writer, and a writer that fails
 * stops the queue to release the members.
 */
#include "connectors/integrations/unifi/unifi.h"

#include <atomic>
#include <memory>
#include <set>
#include <stop_token>
#include <utility>

#include "connectors/domain/helpers.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/taskgroup.h"

namespace tavrin::connectors::integrations::unifi {

namespace tsv = shared_libs::tsv_utils;
using ui::models::Context;
using ui::models::HttpClient;

namespace {

// The pool the member tasks of every UniFi run share. A member waits only on
// its own run's writer, which is the run's task on the runner's pool, so
// members of several runs never wait on each other.
vxsync::BlockingPool& MemberPool() {
  // Made at the first use and shared from then on; C++ lets only one thread build it when several
  // runs start together.
  static vxsync::BlockingPool pool(kMaxMembers, 64, "unifi-members");
  return pool;
}

// Waits on `cv` until `ready` holds or the context ends; false when the
// context ended first.
template <class Ready>
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, const Context& ctx, Ready ready) {
  // The wait takes the stop token itself, so a stop request wakes it without a notification from
  // the other side.
  std::stop_token stop = ctx.StopToken();
  // A deadline has to be given to the wait separately, since nothing may notify the queue when it
  // passes.
  if (auto deadline = ctx.Deadline())
    cv.wait_until(l, stop, *deadline, ready);
  else
    cv.wait(l, stop, ready);
  // The condition is asked again before the context, so something that came true just as the
  // context ended still counts.
  return ready() || !ctx.Done();
}

// The body of an answer read through the cap; a longer one is refused rather
// than held whole.
util::Status CheckSize(const ui::models::Response& resp) {
  if (resp.body_truncated) return util::Fail(util::Errorf("response size exceeds %d bytes", domain::MaxAPIResponseSize));
  return util::Ok();
}

// Without a selection each value passes; with one, a column that was not chosen becomes an empty
// string.
std::string Pick(const Selection& selected, const char* column, std::string value) {
  return !selected || selected->count(column) ? std::move(value) : std::string();
}

std::string JoinFeatures(const std::vector<std::string>& features) {
  std::string out;
  for (size_t i = 0; i < features.size(); ++i) out += (i ? ", " : "") + features[i];
  return out;
}

// The address is not subject to the selection, as every file has an ip column. Features are joined
// only when desc was chosen by name, so unlike the other columns desc stays empty when there is no
// selection.
HostData RowOf(const DeviceData& d, const Selection& s) {
  return HostData{.IP = d.IPAddress,
                  .MAC = Pick(s, "mac", d.MacAddress),
                  .Hostname = Pick(s, "hostname", d.Name),
                  .HostUID = Pick(s, "uid", d.ID),
                  .MachineType = Pick(s, "machine_type", d.Model),
                  .OS_Version = Pick(s, "os_version", d.FirmwareVersion),
                  .OS_Type = Pick(s, "os_type", "Unifi OS"),
                  .Status = Pick(s, "status", d.State),
                  .Desc = s && s->count("desc") ? JoinFeatures(d.Features) : std::string(),
                  .Source = Pick(s, "source", "unifi-device")};
}
HostData RowOf(const DevicePendingAdoptionData& d, const Selection& s) {
  return HostData{.IP = d.IPAddress,
                  .MAC = Pick(s, "mac", d.MacAddress),
                  .MachineType = Pick(s, "machine_type", d.Model),
                  .OS_Version = Pick(s, "os_version", d.FirmwareVersion),
                  .OS_Type = Pick(s, "os_type", "Unifi OS"),
                  .Status = Pick(s, "status", d.State),
                  .Desc = s && s->count("desc") ? JoinFeatures(d.Features) : std::string(),
                  .Source = Pick(s, "source", "unifi-pending-adopted-device")};
}
// A client's connection type, such as WIRED, goes into the machine type and its access type into
// the status. The record has no OS data, so those columns stay empty.
HostData RowOf(const ClientData& c, const Selection& s) {
  return HostData{.IP = c.IPAddress,
                  .MAC = Pick(s, "mac", c.MacAddress),
                  .Hostname = Pick(s, "hostname", c.Name),
                  .HostUID = Pick(s, "uid", c.ID),
                  .MachineType = Pick(s, "machine_type", c.Type),
                  .Status = Pick(s, "status", c.Access.Type),
                  .Source = Pick(s, "source", "unifi-client")};
}

// Decodes the whole page before pushing its first row, so a page that does not decode adds nothing
// to the file. The result is the count the page states, not the rows pushed: a page of 50 with ten
// records skipped still returns 50, and paging goes on.
template <class R>
util::Result<int64_t> HandOver(const Selection& selected, std::string_view body, HostQueue& queue, const Context& ctx,
                               bool skip_without_ip) {
  auto parsed = vxjson::Parse(body);
  if (!parsed) return util::Fail(parsed.error());
  Envelope<R> page;
  if (auto st = vxjson::FromJSON(*parsed, page); !st) return util::Fail(st.error());
  for (const R& record : page.Data) {
    if (skip_without_ip && record.IPAddress.empty()) continue;
    switch (queue.Push(ctx, RowOf(record, selected))) {
      case HostQueue::Put::Taken: break;
      case HostQueue::Put::WriterStopped: return util::Fail(ErrWriterStopped);
      case HostQueue::Put::ContextEnded: return util::Fail(*ctx.Err());
    }
  }
  return page.Count;
}

}  // namespace

// Returns only once the row's fate is known: taken by the writer, or given up because the writer
// stopped or the context ended. Taken does not mean written, as the write comes after the take.
HostQueue::Put HostQueue::Push(const Context& ctx, HostData row) {
  if (ctx.Done()) return Put::ContextEnded;
  std::unique_lock l(mu_);
  // Several members can wait here for the single slot; under the lock the one that finds it empty
  // fills it.
  if (!WaitUntil(cv_, l, ctx, [&] { return stopped_ || !slot_; })) return Put::ContextEnded;
  if (stopped_) return Put::WriterStopped;
  slot_ = std::move(row);
  // Numbers the row. If four rows were put before, this is the fifth and has been taken once
  // `taken_` reaches 5, even if another member has filled the slot again by then.
  const uint64_t mine = ++put_;
  // Members and the writer wait on the same variable, so waking just one could reach another
  // member and leave the writer asleep.
  cv_.notify_all();
  const bool ready = WaitUntil(cv_, l, ctx, [&] { return stopped_ || taken_ >= mine; });
  // Comes before the look at the stop: a row whose write then failed was taken all the same.
  if (taken_ >= mine) return Put::Taken;
  // Given up: the row still in the slot is withdrawn (and counted, so that
  // the next member's row is the one the writer's next take answers).
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return ready ? Put::WriterStopped : Put::ContextEnded;
}

// An empty result has two meanings, told apart by `ended`: true when the context ended, false when
// the queue is closed and drained.
std::optional<HostData> HostQueue::Take(const Context& ctx, bool& ended) {
  ended = false;
  std::unique_lock l(mu_);
  if (!WaitUntil(cv_, l, ctx, [&] { return slot_.has_value() || closed_; })) {
    ended = true;
    return std::nullopt;
  }
  // A row still in the slot is given out even after the queue is closed; only an empty slot ends
  // the writer.
  if (!slot_) return std::nullopt;
  std::optional<HostData> row = std::move(slot_);
  // An optional that was moved from still counts as filled, so without the reset no member could
  // put the next row.
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return row;
}

// Tells the writer that no more rows will come. It must be called after the last push has
// returned.
void HostQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Lasting: members waiting in Push return now, and later pushes return without putting a row.
void HostQueue::StopWriter() {
  std::lock_guard l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

// The site ID is not used for the pending list, which belongs to no site.
std::string ListURL(Kind kind, std::string_view site_id, const Config& config) {
  switch (kind) {
    case Kind::Adopted: return config.AdoptedDeviceURL(site_id);
    case Kind::Pending: return config.PendingAdoptionDeviceURL();
    case Kind::Client: return config.ClientURL(site_id);
  }
  return {};
}

// Picks the record type for the list. Adopted devices are kept without an address; pending devices
// and clients without one are skipped.
util::Result<int64_t> ProcessPage(Kind kind, const Selection& selected, std::string_view body, HostQueue& queue,
                                  const Context& ctx) {
  switch (kind) {
    case Kind::Adopted: return HandOver<DeviceData>(selected, body, queue, ctx, false);
    case Kind::Pending: return HandOver<DevicePendingAdoptionData>(selected, body, queue, ctx, true);
    case Kind::Client: return HandOver<ClientData>(selected, body, queue, ctx, true);
  }
  return util::Fail("unknown unifi list kind");
}

// Reads one list page by page until a page states a count below the limit. With a limit of 50,
// counts of 50, 50 and 12 mean offsets 0, 50 and 100; a list of exactly 50 takes a second request,
// which returns 0.
util::Status GetHostData(const Context& ctx, const HttpClient& client, std::string_view site_id, const Config& config,
                         const Selection& selected, HostQueue& queue, Kind kind) {
  int64_t offset = 0;
  for (;;) {
    if (ctx.Done()) return util::Fail("unifi getdevices context done");
    util::QueryValues q;
    q["limit"].push_back(std::to_string(kPageLimit));
    // The first request carries no offset at all, only the limit.
    if (offset > 0) q["offset"].push_back(std::to_string(offset));
    const std::string url = ListURL(kind, site_id, config) + "?" + util::EncodeQuery(q);
    logctl::Infof("fetching unifi hosts %s", url);
    ui::models::Request req;
    req.url = url;
    req.ctx = ctx;
    // The client cuts a longer body at this size and marks it, which CheckSize turns into an error
    // before the JSON is read.
    req.max_response_body = domain::MaxAPIResponseSize;
    auto resp = client.Do(std::move(req));
    if (!resp) return util::Fail(util::Errorf("unifi get client failed: %w", resp.error()));
    if (resp->status_code < 200 || resp->status_code > 299)
      return util::Fail(
          util::Errorf("unifi host api returned status %d for %s: %s", resp->status_code, url, resp->status));
    if (auto st = CheckSize(*resp); !st) return st;
    auto count = ProcessPage(kind, selected, resp->body, queue, ctx);
    if (!count) {
      // A hand-over that gave up is no fault of the answer: the writer's
      // error, or the end of the run, is what the run reports.
      if (count.error().Is(ErrWriterStopped)) return util::Fail(count.error());
      if (ctx.Done()) return util::Fail("unifi getdevices context done");
      return util::Fail(util::Errorf("unifi unable to process data: %w", count.error()));
    }
    // The rows of this page have already been handed over by now, so ending here loses none of
    // them.
    if (*count == 0) {
      logctl::Debugf("no more hosts found");
      return util::Ok();
    }
    if (*count < kPageLimit) {
      logctl::Debugf("received less hosts than requested");
      return util::Ok();
    }
    offset += kPageLimit;
  }
}

// Gives at least one ID or an error. One failed page or one invalid ID fails the whole listing, so
// a run never goes ahead with some of the sites.
util::Result<std::vector<std::string>> GetAllSiteIDs(const Context& ctx, const HttpClient& client,
                                                     const Config& config) {
  std::vector<std::string> ids;
  int64_t offset = 0;
  for (;;) {
    util::QueryValues q;
    q["limit"].push_back(std::to_string(kSitePageLimit));
    if (offset > 0) q["offset"].push_back(std::to_string(offset));
    const std::string url = config.SiteURL() + "?" + util::EncodeQuery(q);
    logctl::Infof("fetching all site ids for unifi %s:", url);
    ui::models::Request req;
    req.url = url;
    req.ctx = ctx;
    req.max_response_body = domain::MaxAPIResponseSize;
    auto resp = client.Do(std::move(req));
    if (!resp) return util::Fail(util::Errorf("unifi api unable to get: %w", resp.error()));
    if (resp->status_code < 200 || resp->status_code > 299)
      return util::Fail(util::Errorf("unifi api returned status %d for %s: %s", resp->status_code, url, resp->status));
    if (auto st = CheckSize(*resp); !st) return util::Fail(util::Errorf("unable to read unifi bytes: %w", st.error()));
    auto parsed = vxjson::Parse(resp->body);
    if (!parsed) return util::Fail(util::Errorf("unable to unmarshal unifi sites: %w", parsed.error()));
    SitesResponse page;
    if (auto st = vxjson::FromJSON(*parsed, page); !st)
      return util::Fail(util::Errorf("unable to unmarshal unifi sites: %w", st.error()));
    for (const SiteData& site : page.Data) {
      // The ID goes into the paths of every list of the site.
      if (!ValidSiteID(site.ID)) return util::Fail(util::Errorf("invalid site ID %q", site.ID));
      logctl::Debugf("unifi site %q (%q) discovered", site.Name, site.ID);
      ids.push_back(site.ID);
    }
    // Grows by the sites received, not by the limit, so a server that sends shorter pages is still
    // read without gaps. The check for an empty page ends the loop if the stated total is never
    // reached.
    offset += static_cast<int64_t>(page.Data.size());
    // The listing is paged: a Network Application with more sites than one
    // page gives the rest at further offsets, up to its total.
    if (page.Data.empty() || offset >= page.TotalCount) break;
  }
  if (ids.empty()) return util::Fail("no unifi sites available");
  return ids;
}

// Writes all 14 fields in a fixed order for the error text; an empty field leaves just its
// separator.
std::string RecordText(const HostData& r) {
  return util::Sprintf("{%s %s %s %s %s %s %s %s %s %s %s %s %s %s}", r.IP, r.MAC, r.Hostname, r.HostUID, r.HostID,
                       r.MachineDomain, r.MachineType, r.OS_Version, r.OS_Type, r.HostCriticality, r.Status,
                       r.CustomerID, r.Desc, r.Source);
}

// The only reader of the queue. It succeeds when the queue is closed and drained, and on either
// failure stops the queue before returning.
util::Status ProcessHost(const Context& ctx, const Selection& selected, tsv::RowWriter& writer, HostQueue& queue) {
  for (;;) {
    bool ended = false;
    auto row = queue.Take(ctx, ended);
    if (ended) {
      queue.StopWriter();
      return util::Fail(*ctx.Err());
    }
    if (!row) return util::Ok();
    Row cells = ConvertHostRecordToMap(selected, *row);
    tsv::Record record(cells.begin(), cells.end());
    if (auto st = writer.WriteRecord(record); !st) {
      // The run's context may still be live at this point, so without the stop a member would wait
      // for a taker and the group's Wait would not return.
      queue.StopWriter();
      return util::Fail(util::Errorf("unable to process host data %v: %w", RecordText(*row), st.error()));
    }
  }
}

namespace {

struct Member {
  std::string site;
  Kind kind;
};

// The members of a run, site by site: adopted devices, the pending-device
// list (which names no site, so it is read once per run, with the first
// site), then clients.
std::vector<Member> Members(const InputData& input) {
  std::vector<Member> out;
  bool pending_done = false;
  // Two sites with all three switches on give five members: devices, pending list and clients for
  // the first, devices and clients for the second.
  for (const std::string& site : input.SiteIDs) {
    if (input.IncludeAdoptedUnifiDevices) out.push_back({site, Kind::Adopted});
    if (input.IncludeUnifiDevicesPendingAdoption && !pending_done) {
      out.push_back({site, Kind::Pending});
      pending_done = true;
    }
    if (input.IncludeClients) out.push_back({site, Kind::Client});
  }
  return out;
}

// Wraps the cause rather than replacing it, so a caller can still ask whether the run was
// cancelled or out of time.
util::Error GroupError(const util::Error& err) {
  if (err.Is(ui::models::ErrCanceled)) return util::Errorf("context canceled: %w", err);
  if (err.Is(ui::models::ErrDeadlineExceeded)) return util::Errorf("context deadline exceeded: %w", err);
  return util::Errorf("error processing unifi host input: %w", err);
}

}  // namespace

// Takes the input by value because the site IDs are filled in here when all sites are wanted.
void FetchInput(const Context& run, const HttpClient& client, const Config& config, InputData input) {
  const runs::RunFields& rf = input.Run;
  // For failures before the file exists; later ones go through `end`, which has a file to deal
  // with.
  auto fail = [&](const util::Error& err) {
    logctl::Errorf("error encountered during unifi fetchinput: %v", err);
    runs::HandOverError(rf, err);
  };

  // The set removes duplicate columns and sorts them, and the header below follows the same order
  // after ip.
  const Selection selected =
      std::set<std::string>(input.HostEnrichmentFields.begin(), input.HostEnrichmentFields.end());
  std::vector<std::string> columns = {"ip"};
  columns.insert(columns.end(), selected->begin(), selected->end());
  auto created = runs::CreateOutputFile(rf.TmpPath, "unifi-hosts-*.tsv", std::move(columns));
  if (!created) return fail(util::Errorf("unable to create tmp file: %w", created.error()));
  runs::OutputFile out = std::move(*created);
  // Every failure from here on removes the file: a partial file is never
  // left behind in the scratch folder.
  auto end = [&](std::optional<util::Error> err) {
    // The checksum is taken only for a run without an error, and failing to get it turns the run
    // into a failed one.
    if (!err)
      if (auto sum = out.Writer->Sha256(); !sum) err = util::Errorf("unable to get sha256: %w", sum.error());
    if (err) logctl::Errorf("error encountered during unifi fetchinput: %v", *err);
    runs::HandOver(rf, out, std::move(err), std::string(kOutputName));
  };
  if (auto st = out.Writer->WriteHeader(); !st)
    return end(util::Errorf("unable to write GetHosts headers: %w", st.error()));
  out.Writer->Flush();

  if (input.AllSites) {
    auto sites = GetAllSiteIDs(run, client, config);
    if (!sites) return end(sites.error());
    input.SiteIDs = std::move(*sites);
  }

  const std::vector<Member> members = Members(input);
  HostQueue queue;
  std::optional<util::Error> writer_error;
  util::Status group_status = util::Ok();
  {
    vxsync::TaskGroup group(MemberPool(), kMaxMembers, run.StopToken());
    // Members work under the group's token, so the first failure ends the waits and page loops of
    // the others.
    const Context member_ctx = run.WithStopToken(group.StopToken());
    // At most kMaxMembers workers take the members in turn, so starting
    // them never waits and the run itself is free to write.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    const size_t workers = std::min(kMaxMembers, members.size());
    // Counts the workers still running, so that the last one to finish, and no earlier one, closes
    // the queue.
    auto live = std::make_shared<std::atomic<size_t>>(workers);
    // With no members nobody else would close the queue, and the writer would wait until the run's
    // time limit.
    if (workers == 0) queue.Close();
    for (size_t w = 0; w < workers; ++w)
      group.Go([&, next, live](std::stop_token) -> util::Status {
        util::Status st = util::Ok();
        // A worker stops at its first error; otherwise the shared counter gives each member to
        // exactly one worker.
        for (size_t i = (*next)++; st && i < members.size(); i = (*next)++)
          st = GetHostData(member_ctx, client, members[i].site, config, selected, queue, members[i].kind);
        // Reached after success and failure alike, so the writer is released in both cases.
        if (--*live == 0) queue.Close();
        return st;
      });
    // The writer gets the run's context, not the members': after a member fails it keeps taking
    // rows until the queue is closed.
    if (auto st = ProcessHost(run, selected, *out.Writer, queue); !st) writer_error = st.error();
    // The members hold references to the queue and the input, so they must all have ended before
    // this function goes on.
    group_status = group.Wait();
  }

  // A write failure is the run's error; otherwise the first member's; a
  // member that gave up its hand-over only followed the writer.
  std::optional<util::Error> err;
  // A writer that ended with the context did not fail by itself; a member's error, or else the
  // run's own, says more.
  const bool writer_ended = writer_error && (writer_error->Is(ui::models::ErrCanceled) ||
                                             writer_error->Is(ui::models::ErrDeadlineExceeded));
  if (writer_error && !writer_ended) {
    err = util::Errorf("unifi process host encountered error: %w", *writer_error);
  } else if (!group_status && !group_status.error().Is(ErrWriterStopped)) {
    err = GroupError(group_status.error());
  } else if (auto ended = run.Err()) {
    err = *ended;
  }
  if (!err) {
    // Must come before `end`, which takes the checksum of the file.
    out.Writer->Flush();
    logctl::Infof("unifi input successfully fetched");
  }
  end(std::move(err));
}

}  // namespace tavrin::connectors::integrations::unifi
