/*
 * Carries a bulk export of assets or vulnerabilities from request to storage: a POST opens the
 * job, polling waits until it lists its chunks, and the chunks are downloaded in parallel and
 * stored one at a time. Both kinds run through the same functions, with a Member table supplying
 * the paths and message texts. A vulnerability request first compares the stored filter hash with
 * the current one, which decides the start time and may empty the store. Findings are enriched
 * from the stored assets before they are saved, so only assets already in the store can
 * contribute.
 */
#include "connectors/integrations/tenable/vm/export.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "connectors/domain/helpers.h"
#include "lib/fileapi/hash.h"
#include "lib/fileapi/io.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/arrayreader.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"

namespace tavrin::connectors::integrations::tenable::vm {

namespace {

using util::Errorf;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

// What differs between the asset and the vulnerability member of a job.
struct Member {
  // Chooses the argument list wherever the two tables' texts take different verbs. Whoever edits a
  // text must check that it still fits the call that uses it.
  bool vuln;
  const char* request_path;
  const char* marshal_failed;
  const char* requesting_from;
  const char* request_body;
  const char* create_failed;
  const char* execute_failed;
  const char* read_failed;
  // This text and the next are only logged: a 409 or 429 to the export request comes back as a
  // result, not as an error.
  const char* conflict;
  const char* rate_limited;
  const char* unmarshal_failed;
  const char* empty_uuid;
  const char* requested;
  const char* request_status_failed;
  // wait
  const char* status_path;
  const char* checking;
  const char* status_create_failed;
  const char* status_check_failed;
  const char* status_read_failed;
  const char* status_unmarshal_failed;
  const char* status_log;
  const char* error_status;
  const char* cancelled;
  const char* finished_empty;
  const char* in_progress;
  const char* unknown_status;
  // The asset text takes attempt, limit and error; the vulnerability text takes the export id
  // after them.
  const char* attempt_failed;  // the vulnerability member names the export
  const char* not_complete;
  // download and store
  const char* process_failed;
  const char* stored_all;
  // Here it is the other way round: the asset text takes the id as its last argument and the
  // vulnerability text does not.
  const char* downloading;  // the asset member names the export
  const char* retrying;
  const char* download_failed;
  // Takes the export id and then the chunk number as the server gave it, not its position in the
  // list.
  const char* chunk_path;
  const char* chunk_from;
  const char* chunk_create_failed;   // the vulnerability member names the export
  const char* chunk_execute_failed;  // likewise
  const char* chunk_rate_limited;    // likewise
  const char* chunk_read_failed;     // likewise
  const char* oversize;              // likewise
  const char* chunk_unmarshal;       // likewise
  const char* chunk_downloaded;      // likewise
  const char* chunk_other_read_failed;
  const char* chunk_status_failed;
  const char* storing;
  const char* store_failed;
};

// Only the request goes to the "v2" path; status and chunks of the same job are read under
// "/assets/export".
const Member kAssetMember{
    .vuln = false,
    .request_path = "/assets/v2/export",
    .marshal_failed = "failed to marshal asset export request: %w",
    .requesting_from = "Requesting asset export from: %s",
    .request_body = "Asset export request body: %s",
    .create_failed = "failed to create asset export request: %w",
    .execute_failed = "failed to execute asset export request: %w",
    .read_failed = "failed to read asset export response: %w",
    .conflict = "Asset export request conflicts with existing export (409): %s",
    .rate_limited = "Rate limit exceeded for asset export (429), Retry-After: %s, response: %s",
    .unmarshal_failed = "failed to unmarshal asset export response: %w",
    .empty_uuid = "export UUID is empty in response",
    .requested = "Asset export requested successfully, UUID: %s",
    .request_status_failed = "asset export request failed with status %d: %s",
    .status_path = "/assets/export/%s/status",
    .checking = "Checking asset export status at: %s",
    .status_create_failed = "failed to create asset status request: %w",
    .status_check_failed = "failed to check asset export status: %w",
    .status_read_failed = "failed to read asset status response: %w",
    .status_unmarshal_failed = "failed to unmarshal asset status response: %w",
    .status_log = "Asset export status: %s, chunks available: %d",
    .error_status = "asset export failed with error status in export UUID: %s",
    .cancelled = "asset export was cancelled in export UUID: %s",
    .finished_empty = "Asset export finished but no chunks available in ExportUUID: %s",
    .in_progress = "Asset export still in progress: %s in export UUID: %s",
    .unknown_status = "Unknown asset export status: %s in export UUID: %s",
    .attempt_failed = "Asset status check attempt %d/%d failed: %v",
    .not_complete = "asset export did not complete after %d attempts for export UUID: %s",
    .process_failed = "failed to process asset chunks: %w",
    .stored_all = "Successfully downloaded and stored all asset chunks",
    .downloading = "Downloading asset chunk %d/%d for export UUID: %s",
    .retrying = "Retrying asset chunk %d download (attempt %d/%d) after %v: %v",
    .download_failed = "failed to download asset chunk %d: %w",
    .chunk_path = "/assets/export/%s/chunks/%d",
    .chunk_from = "Downloading asset chunk from: %s",
    .chunk_create_failed = "failed to create asset chunk request: %w",
    .chunk_execute_failed = "failed to execute asset chunk request: %w",
    .chunk_rate_limited = "Rate limit exceeded during asset chunk download (429), Retry-After: %s",
    .chunk_read_failed = "failed to read asset chunk response body: %w",
    .oversize = "%w: file size exceeds %d bytes",
    .chunk_unmarshal = "failed to unmarshal assets: %w",
    .chunk_downloaded = "Downloaded %d asset records from chunk %d",
    .chunk_other_read_failed = "failed to read asset chunk response body for export UUID: %s: %w",
    .chunk_status_failed = "asset chunk download failed with status %d for export UUID: %s: %s",
    .storing = "Storing %d assets from chunk %d in database",
    .store_failed = "failed to store assets in database: %w",
};

// In texts with both an id and an error, the chunk failures take the id first, as the wrap helper
// in DownloadChunk passes it, while the status attempt takes it last.
const Member kVulnMember{
    .vuln = true,
    .request_path = "/vulns/export",
    .marshal_failed = "failed to marshal export request: %w",
    .requesting_from = "Requesting vulnerability export from: %s",
    .request_body = "Vulnerability export request body: %s",
    .create_failed = "failed to create export request: %w",
    .execute_failed = "failed to execute vulnerability export request: %w",
    .read_failed = "failed to read vulnerability export response: %w",
    .conflict = "Export request conflicts with existing export (409): %s",
    .rate_limited = "Rate limit exceeded (429), Retry-After: %s, response: %s",
    .unmarshal_failed = "failed to unmarshal export response: %w",
    .empty_uuid = "vulnerability export UUID is empty in response",
    .requested = "Vulnerability export requested successfully, UUID: %s",
    .request_status_failed = "vulnerability export request failed with status %d: %s",
    .status_path = "/vulns/export/%s/status",
    .checking = "Checking export status at: %s",
    .status_create_failed = "failed to create status request: %w",
    .status_check_failed = "failed to check export status: %w",
    .status_read_failed = "failed to read status response: %w",
    .status_unmarshal_failed = "failed to unmarshal status response: %w",
    .status_log = "Vulnerability export status: %s, chunks available: %d",
    .error_status = "export failed with error status in export UUID: %s",
    .cancelled = "export was cancelled in export UUID: %s",
    .finished_empty = "Vulnerability export finished but no chunks available in export UUID: %s",
    .in_progress = "Export still in progress: %s in export UUID: %s",
    .unknown_status = "Unknown vulnerability export status: %s in export UUID: %s",
    .attempt_failed = "Vulnerability export status check attempt %d/%d failed: %v for export UUID: %s",
    .not_complete = "vulnerability export did not complete after %d attempts for export UUID: %s",
    .process_failed = "failed to process vulnerability chunks: %w",
    .stored_all = "Successfully downloaded and stored all vulnerability chunks",
    .downloading = "Downloading and storing vulnerability chunk %d/%d",
    .retrying = "Retrying vulnerability chunk %d download (attempt %d/%d) after %v: %v",
    .download_failed = "failed to download vulnerability chunk %d: %w",
    .chunk_path = "/vulns/export/%s/chunks/%d",
    .chunk_from = "Downloading vulnerability chunk from: %s",
    .chunk_create_failed = "failed to create chunk request for export UUID: %s: %w",
    .chunk_execute_failed = "failed to execute chunk request for export UUID: %s: %w",
    .chunk_rate_limited = "Rate limit exceeded during chunk download (429), Retry-After: %s for export UUID: %s",
    .chunk_read_failed = "failed to read vulnerability chunk response body for export UUID: %s: %w",
    .oversize = "%w: file size exceeds %d bytes for export UUID: %s",
    .chunk_unmarshal = "failed to unmarshal vulnerabilities for export UUID: %s: %w",
    .chunk_downloaded = "Downloaded %d vulnerability records from chunk %d for export UUID: %s",
    .chunk_other_read_failed = "failed to read vulnerability chunk response body for export UUID: %s: %w",
    .chunk_status_failed = "chunk download failed with status %d for export UUID: %s: %s",
    .storing = "Storing %d vulnerabilities from chunk %d in database",
    .store_failed = "failed to store vulnerabilities in database: %w",
};

// Every request of a job is sent once: a repeated export POST could open a
// second job (then 409), and the polls and chunk downloads count their own
// tries.
ui::models::Request NewRequest(const Context& ctx, std::string method, std::string url) {
  ui::models::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.ctx = ctx;
  req.once = true;
  // One byte past the chunk limit, so that a body of exactly the limit is not cut.
  req.max_response_body = static_cast<size_t>(kMaxChunkBytes + 1);
  return req;
}

// The request failed because the context ended: its error, else the cause.
util::Error TransportError(const Context& ctx, const util::Error& err) {
  // The context's error becomes the cause and the request's text is kept as the message, so
  // callers can still test for a cancellation or deadline. An error that already says so is left
  // alone.
  if (auto ended = ctx.Err(); ended && !err.Is(*ended)) return util::Error::Wrap(*ended, err.Message());
  return err;
}

// Opens the job. Answers 409 and 429 succeed with an empty id, so a caller must look at Status
// before using ID; transport failures and other statuses are errors.
Result<ExportRequest> RequestExport(const Context& ctx, const HttpClient& client, const Config& config,
                                    const Member& m, const std::string& body) {
  auto url = ExportURL(config.BaseURL, m.request_path);
  if (!url) return Fail(url.error());
  logctl::Debugf(m.requesting_from, ui::models::RedactURL(*url));
  logctl::Debugf(m.request_body, body);
  auto req = NewRequest(ctx, "POST", *url);
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  auto resp = client.Do(std::move(req));
  if (!resp) return Fail(Errorf(m.execute_failed, TransportError(ctx, resp.error())));
  switch (resp->status_code) {
    case 409:
      logctl::Warnf(m.conflict, resp->body);
      return ExportRequest{.Status = 409};
    case 429:
      logctl::Warnf(m.rate_limited, resp->header.Value("Retry-After"), resp->body);
      return ExportRequest{.Status = 429};
    // Only 200 counts as success; another 2xx status falls through to the default and fails.
    case 200: {
      ExportResponseVM answer;
      if (auto st = vxjson::Decode(resp->body, answer); !st) return Fail(Errorf(m.unmarshal_failed, st.error()));
      // Without the id neither the status nor the chunks could be addressed, so an empty one is a
      // failure even with status 200.
      if (answer.ExportUUID.empty()) return Fail(util::Error(m.empty_uuid));
      logctl::Debugf(m.requested, answer.ExportUUID);
      return ExportRequest{.ID = answer.ExportUUID, .Status = 200};
    }
    default:
      return Fail(Errorf(m.request_status_failed, resp->status_code, resp->body));
  }
}

// The wait a rate-limit answer asked for (0 for any other failure).
std::chrono::nanoseconds RetryAfter(const util::Error& err) {
  // Finds the payload that RateLimited attached. DownloadChunk returns that error unwrapped, so it
  // is still there to be found.
  const auto* rl = err.As<RateLimitErrorVM>();
  return rl ? rl->RetryAfter : std::chrono::nanoseconds(0);
}

// Converts to the clock's own unit for the input's wait function. The callers take false to mean
// that the wait was cut short and give up.
bool Wait(const Context& ctx, const InputData& input, std::chrono::nanoseconds d) {
  return input.Wait(ctx, std::chrono::duration_cast<ui::models::Clock::duration>(d));
}

// One status poll: the status text, or a failed attempt's error.
Result<ExportStatusResponseVM> PollOnce(const Context& ctx, const HttpClient& client, const Member& m,
                                        const std::string& url) {
  auto resp = client.Do(NewRequest(ctx, "GET", url));
  if (!resp) return Fail(Errorf(m.status_check_failed, TransportError(ctx, resp.error())));
  // A rate limit is just a failed poll here: the header is only quoted in the error, and the next
  // poll comes after the usual interval.
  if (resp->status_code == 429)
    return Fail(Errorf("rate limit exceeded (429), Retry-After: %s", resp->header.Value("Retry-After")));
  if (resp->status_code != 200)
    return Fail(Errorf("status check failed with status %d: %s", resp->status_code, resp->body));
  ExportStatusResponseVM status;
  if (auto st = vxjson::Decode(resp->body, status); !st) return Fail(Errorf(m.status_unmarshal_failed, st.error()));
  logctl::Debugf(m.status_log, status.Status, status.ChunksAvailable.size());
  return status;
}

// Returns the chunk numbers of the finished job. An empty list is a success and means that there
// is nothing to download.
Result<std::vector<int64_t>> WaitForExport(const Context& ctx, const HttpClient& client, const Config& config,
                                           const InputData& input, const Member& m, const std::string& id) {
  auto url = ExportURL(config.BaseURL, util::Sprintf(m.status_path, id));
  if (!url) return Fail(url.error());
  logctl::Debugf(m.checking, ui::models::RedactURL(*url));
  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    // The first poll goes out at once and the interval comes before each later one, so N attempts
    // wait N-1 times. The fallback covers a wait that ended before the context shows an error.
    if (attempt > 1 && !Wait(ctx, input, kStatusInterval)) return Fail(ctx.Err().value_or(ui::models::ErrCanceled));
    auto status = PollOnce(ctx, client, m, *url);
    if (!status) {
      // A failed poll only uses up an attempt, but once the context has ended no later one could
      // succeed.
      if (auto ended = ctx.Err()) return Fail(*ended);
      if (m.vuln)
        logctl::Warnf(m.attempt_failed, attempt, kStatusAttempts, status.error(), id);
      else
        logctl::Warnf(m.attempt_failed, attempt, kStatusAttempts, status.error());
      continue;
    }
    // These two states are final, so polling stops with an error instead of using up the remaining
    // attempts.
    if (status->Status == "ERROR") return Fail(Errorf(m.error_status, id));
    if (status->Status == "CANCELLED") return Fail(Errorf(m.cancelled, id));
    // The chunk list is taken only in this state; chunks listed while the job is still running are
    // logged and otherwise ignored.
    if (status->Status == "FINISHED") {
      if (status->ChunksAvailable.empty()) logctl::Debugf(m.finished_empty, id);
      return std::move(status->ChunksAvailable);
    }
    // A status unknown to this code is treated like a running job and polled again, so a new
    // intermediate state does not break the export.
    if (status->Status == "QUEUED" || status->Status == "PROCESSING")
      logctl::Debugf(m.in_progress, status->Status, id);
    else
      logctl::Debugf(m.unknown_status, status->Status, id);
  }
  return Fail(Errorf(m.not_complete, kStatusAttempts, id));
}

// Downloads one chunk, handing each record to `each` as it is decoded.
Status DownloadChunk(const Context& ctx, const HttpClient& client, const Config& config, const Member& m,
                     const std::string& id, int64_t chunk, const std::function<Status(vxjson::JSONValue)>& each,
                     int64_t* records) {
  // The vulnerability member's texts name the export, the asset member's
  // mostly do not.
  auto wrap = [&](const char* fmt, const util::Error& err) {
    // Both forms keep the error as the last argument; the vulnerability texts expect the export id
    // before it.
    return m.vuln ? Errorf(fmt, id, err) : Errorf(fmt, err);
  };
  auto url = ExportURL(config.BaseURL, util::Sprintf(m.chunk_path, id, chunk));
  if (!url) return Fail(url.error());
  logctl::Debugf(m.chunk_from, ui::models::RedactURL(*url));
  auto req = NewRequest(ctx, "GET", *url);
  // Records are handed on as they are decoded and cannot be taken back, so
  // the chunk is asked for once; the export's own retries ask again.
  struct ChunkSink final : ui::models::BodySink {
    explicit ChunkSink(const std::function<Status(vxjson::JSONValue)>& each) : reader(each) {}
    Status Begin() override { return Ok(); }
    Status Write(std::string_view piece) override {
      // Counted before decoding, so the piece that crosses the limit is never decoded. A body of
      // exactly kMaxChunkBytes passes.
      received += static_cast<int64_t>(piece.size());
      if (received > kMaxChunkBytes) {
        oversize = true;
        return Fail("chunk too large");
      }
      if (auto st = reader.Feed(piece); !st) {
        // Kept aside because the client's error alone would not tell a bad record from a broken
        // connection.
        decode_error = st.error();
        return st;
      }
      return Ok();
    }
    vxjson::ArrayReader reader;
    int64_t received = 0;
    bool oversize = false;
    std::optional<util::Error> decode_error;
  } sink(each);
  // The sink lives in this frame, so the request must be finished when Do returns.
  req.body_sink = &sink;
  req.once = true;
  auto resp = client.Do(std::move(req));
  const int64_t received = sink.received;
  const bool oversize = sink.oversize;
  const std::optional<util::Error> decode_error = sink.decode_error;
  auto& reader = sink.reader;
  // A refusal by the sink can also make the request fail, so the sink's own reasons are examined
  // before the response.
  if (oversize)
    return Fail(m.vuln ? Errorf(m.oversize, domain::ErrDownloadLimitExceeded, kMaxChunkBytes, id)
                       : Errorf(m.oversize, domain::ErrDownloadLimitExceeded, kMaxChunkBytes));
  if (decode_error) return Fail(wrap(m.chunk_unmarshal, *decode_error));
  if (!resp) {
    // Before any reply the request failed; after it, reading its body did.
    return Fail(wrap(received > 0 ? m.chunk_read_failed : m.chunk_execute_failed, TransportError(ctx, resp.error())));
  }
  if (resp->status_code == 429) {
    const std::string header = resp->header.Value("Retry-After");
    if (m.vuln)
      logctl::Warnf(m.chunk_rate_limited, header, id);
    else
      logctl::Warnf(m.chunk_rate_limited, header);
    // The parsed wait travels in the error's payload, where DownloadAndStore reads it through
    // RetryAfter.
    return Fail(RateLimited(parseRetryAfterSecondsVM(header)));
  }
  if (resp->status_code != 200) return Fail(Errorf(m.chunk_status_failed, resp->status_code, id, resp->body));
  // Catches a body that ended before its array was complete; feeding alone cannot notice that.
  if (auto st = reader.Finish(); !st) return Fail(wrap(m.chunk_unmarshal, st.error()));
  *records = reader.Count();
  if (m.vuln)
    logctl::Debugf(m.chunk_downloaded, reader.Count(), chunk, id);
  else
    logctl::Debugf(m.chunk_downloaded, reader.Count(), chunk);
  return Ok();
}

// Collects a whole chunk in memory and returns it only when complete. A failed download discards
// its partial list, so a retry starts from nothing and adds no record twice.
template <class Rec>
Result<std::vector<Rec>> DownloadRecords(const Context& ctx, const HttpClient& client, const Config& config,
                                         const Member& m, const std::string& id, int64_t chunk) {
  std::vector<Rec> out;
  int64_t n = 0;
  auto st = DownloadChunk(ctx, client, config, m, id, chunk, [&](vxjson::JSONValue v) -> Status {
    // Assets arrive nested and are flattened for the store one by one; vulnerability records are
    // decoded straight into the type that is stored.
    if constexpr (std::is_same_v<Rec, DbAssetDataVM>) {
      AssetDataVM a;
      // Returning the error stops the decoding, so one malformed record fails the whole chunk.
      if (auto s = vxjson::FromJSON(v, a); !s) return s;
      out.push_back(convertModelsAssetToIntegrationAssetVM(std::move(a)));
    } else {
      Rec r;
      if (auto s = vxjson::FromJSON(v, r); !s) return s;
      out.push_back(std::move(r));
    }
    return Ok();
  }, &n);
  if (!st) return Fail(st.error());
  return out;
}

// The download tasks and the store task of one export. The caller is the
// store task: it alone writes, while the pool's threads (the download slots)
// download and decode.
template <class Rec>
Status DownloadAndStore(const Context& run, const InputData& input, const Member& m, const std::string& id,
                        const std::vector<int64_t>& chunks,
                        const std::function<Result<std::vector<Rec>>(const Context&, int64_t)>& download,
                        const std::function<Status(const Context&, const std::vector<Rec>&)>& store) {
  // Nothing to do for an empty export, so no pool is started and nothing is logged as stored.
  if (chunks.empty()) return Ok();
  // The group's cancellation: the first failure ends every download, and
  // so does the end of the run.
  std::stop_source group;
  // Runs at once if the run has already been stopped. It is declared after the group, so it is
  // removed before the group is destroyed.
  std::stop_callback follow_run(run.StopToken(), [&group] { group.request_stop(); });
  // Downloads use this context and the store uses the run's, so a failed download does not
  // interrupt a write in progress.
  const Context gctx = run.WithStopToken(group.get_token());
  // A run without a deadline gets the latest possible time, so the waits below need no separate
  // form.
  const auto deadline = run.Deadline().value_or(ui::models::Clock::time_point::max());

  // Guards the queue, the count, the first error and the flag below.
  std::mutex mu;
  // Shared by downloads waiting for room, the store loop waiting for work and the final wait for
  // all tasks. That is why each change notifies all waiters. The "any" form is needed for waits
  // that take a stop token.
  std::condition_variable_any cv;
  // Holds chunk number and records in the order the downloads finish, which need not be the order
  // of the list.
  std::deque<std::pair<int64_t, std::vector<Rec>>> queue;
  // Starts at the full number before anything is posted, so the store loop cannot see 0 while
  // chunks are still to be posted.
  size_t active = chunks.size();
  std::optional<util::Error> first;  // of a download task
  bool store_ended = false;

  // Takes the lock itself, so it must never be called with the lock held: the mutex is not
  // recursive.
  auto fail = [&](util::Error err) {
    std::lock_guard g(mu);
    // Once the store task has ended the group, the downloads' errors are
    // only its consequence.
    if (!first && !store_ended) first = std::move(err);
    group.request_stop();
    cv.notify_all();
  };
  // Handles one chunk. The outcome is either an entry in the queue or a call to fail; the return
  // itself says nothing.
  auto task = [&](size_t i) {
    // The position in the list counted from 1, used in messages only. The download uses the
    // server's chunk number.
    const int ordinal = static_cast<int>(i) + 1;
    // Tasks still waiting in the pool when the group ends stop here without sending a request.
    if (auto ended = gctx.Err()) return fail(*ended);
    if (m.vuln)
      logctl::Debugf(m.downloading, ordinal, chunks.size());
    else
      logctl::Debugf(m.downloading, ordinal, chunks.size(), id);
    std::optional<std::vector<Rec>> records;
    for (int t = 0; t < kChunkTries; ++t) {
      auto got = download(gctx, chunks[i]);
      if (got) {
        records = std::move(*got);
        break;
      }
      // Checked before the try count, so an ended group is reported as such and not as a failed
      // download.
      if (auto ended = gctx.Err()) return fail(*ended);
      // The last try returns without waiting, so the wait below is reached only if another try
      // follows.
      if (t == kChunkTries - 1) return fail(Errorf(m.download_failed, ordinal, got.error()));
      // Doubles with each try: 2 seconds after the first, 4 after the second.
      std::chrono::nanoseconds wait = std::chrono::seconds(int64_t{1} << (t + 1));
      // The server may lengthen the wait but not shorten it: after the first try, 30 seconds asked
      // gives 30 and 1 second asked still gives 2.
      if (auto asked = RetryAfter(got.error()); asked > wait) wait = asked;
      // Counts retries, not tries, hence the limit is one less than kChunkTries.
      logctl::Warnf(m.retrying, ordinal, t + 1, kChunkTries - 1, util::FormatDuration(wait), got.error());
      if (!Wait(gctx, input, wait)) return fail(gctx.Err().value_or(ui::models::ErrCanceled));
    }
    std::unique_lock l(mu);
    // Holds back a finished download while the store is behind. This bounds the decoded chunks in
    // memory to the queue, one for each download slot and the one being stored.
    cv.wait_until(l, group.get_token(), deadline, [&] { return queue.size() < kChunkQueue; });
    // Still full means the wait ended because of a stop or the deadline, so the records are given
    // up.
    if (queue.size() >= kChunkQueue) {
      // Released first because fail takes the same lock.
      l.unlock();
      return fail(gctx.Err().value_or(ui::models::ErrDeadlineExceeded));
    }
    queue.emplace_back(chunks[i], std::move(*records));
    cv.notify_all();
  };

  {
    // Created in an inner scope, so that the pool is gone before the lock, queue and group its
    // tasks refer to.
    vxsync::BlockingPool pool(kDownloadSlots, chunks.size(), "tenablevm-chunks");
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The index is copied because the loop moves on; the rest is taken by reference and outlives
      // the tasks through the wait at the end of this scope.
      auto posted = pool.Post([&, i] {
        try {
          task(i);
        } catch (const std::exception& e) {
          // A fault in a task fails the export: a chunk left out would be
          // missing for good once the update time moves on.
          logctl::Errorf("unexpected fault downloading chunk %d of export %s: %s", chunks[i], id, e.what());
          fail(Errorf("unexpected fault downloading chunk %d: %s", chunks[i], e.what()));
        } catch (...) {
          logctl::Errorf("unexpected fault downloading chunk %d of export %s", chunks[i], id);
          fail(Errorf("unexpected fault downloading chunk %d", chunks[i]));
        }
        // Reached after success, failure and a caught fault alike. The final wait needs the count
        // to come down to 0, so no path may skip it.
        std::lock_guard g(mu);
        --active;
        cv.notify_all();
      });
      if (!posted) {
        // This task will never run, so its share of the count is taken back here. The call to fail
        // stands before the lock for the reason given there; tasks posted later find the group
        // ended.
        fail(posted.error());
        std::lock_guard g(mu);
        --active;
      }
    }

    std::optional<util::Error> store_error;
    while (true) {
      std::unique_lock l(mu);
      // Waits on the run's token, not the group's: a failed download wakes this loop by setting
      // the first error and notifying.
      cv.wait_until(l, run.StopToken(), deadline, [&] { return !queue.empty() || active == 0 || first.has_value(); });
      // A failed download ends the loop even when chunks are still queued, and those are not
      // stored.
      if (first) break;
      // The queue is looked at before the count, so chunks delivered by the last downloads are
      // stored before the loop ends.
      if (queue.empty()) {
        if (active == 0) break;
        // With an empty queue, live downloads and no error, only a stop of the run or its deadline
        // can have ended the wait.
        store_error = run.Err().value_or(ui::models::ErrDeadlineExceeded);
        // Set under the lock before the group is stopped, so the cancellations that follow are not
        // recorded as the first error.
        store_ended = true;
        group.request_stop();
        break;
      }
      auto item = std::move(queue.front());
      queue.pop_front();
      // Taking an item makes room, which a finished download may be waiting for.
      cv.notify_all();
      // Released during the write, so downloads can go on filling the queue meanwhile.
      l.unlock();
      logctl::Debugf(m.storing, item.second.size(), item.first);
      Status st = Ok();
      try {
        st = store(run, item.second);
      } catch (const std::exception& e) {
        // The downloads must still be ended before this frame goes.
        st = Fail(Errorf("unexpected fault storing chunk %d: %s", item.first, e.what()));
      }
      if (!st) {
        std::lock_guard g(mu);
        store_error = Errorf(m.store_failed, st.error());
        // If a download failed while this chunk was being written, its error came first and stays
        // the one reported.
        store_ended = !first;
        group.request_stop();
        cv.notify_all();
        break;
      }
    }
    // Every task ends before the group's state goes out of scope; a
    // cancelled one ends at once.
    {
      std::unique_lock l(mu);
      // Needed on success and failure: tasks still running use the variables of this function by
      // reference.
      cv.wait(l, [&] { return active == 0; });
    }
    // A download's error comes first and is returned as it is; only a store error is wrapped in
    // the text for processing.
    if (first) return Fail(*first);
    if (store_error) return Fail(Errorf(m.process_failed, *store_error));
  }
  logctl::Debugf(m.stored_all);
  return Ok();
}

}  // namespace

// The message shows whole seconds, while the payload keeps the exact duration for RetryAfter.
util::Error RateLimited(std::chrono::nanoseconds retry_after) {
  return util::Error::WithPayload(
      util::Sprintf("rate limited (429 Too Many Requests): retry after %d",
                    std::chrono::duration_cast<std::chrono::seconds>(retry_after).count()),
      RateLimitErrorVM{retry_after});
}

// Accepts a plain count of seconds with blanks around it, so " 30 " gives 30 seconds. An empty
// header, a date, "1.5" and "-1" all give the default.
std::chrono::nanoseconds parseRetryAfterSecondsVM(std::string_view header) {
  std::string_view text = util::TrimSpace(header);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A count of seconds that does not fit a duration is no whole number of
  // seconds either.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0 ||
      seconds > int64_t{1} << 32)
    return defaultRetryAfterVM;
  // The upper bound of 4294967296 seconds is about 4.3e18 nanoseconds, which still fits the signed
  // 64-bit limit of about 9.2e18.
  return std::chrono::seconds(seconds);
}

// Flattens the nested record of the export into the row that is stored. The record is taken by
// value so that its strings and lists can be moved instead of copied.
DbAssetDataVM convertModelsAssetToIntegrationAssetVM(AssetDataVM a) {
  DbAssetDataVM out;
  out.ID = std::move(a.ID);
  out.HasAgent = a.HasAgent;
  out.OperatingSystem = std::move(a.OperatingSystems);
  out.LastSeen = std::move(a.Timestamps.LastSeen);
  out.IPv4 = std::move(a.Network.IPv4s);
  out.IPv6 = std::move(a.Network.IPv6s);
  out.FQDN = std::move(a.Network.FQDNs);
  out.Hostname = std::move(a.Network.Hostnames);
  out.MACAddress = std::move(a.Network.MACAddresses);
  out.Criticality = a.Ratings.Acr.Score;
  return out;
}

// Covers the severities alone, joined by commas in the order given. The same severities in another
// order give another hash, which requestVulnExportVM takes for a changed filter.
std::string createTenableVMFiltersHash(const InputData& input) {
  std::string joined;
  for (size_t i = 0; i < input.SeverityVM.size(); ++i) joined += (i ? "," : "") + input.SeverityVM[i];
  fileapi::StringReader r(joined);
  auto sum = fileapi::HexSHA256(&r);
  return sum ? *sum : std::string();
}

Result<std::string> ExportURL(std::string_view base, std::string_view path) {
  auto scheme = base.find("://");
  const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // If nothing follows the host, the search finds no position and the minimum brings it back to
  // the end of the text.
  const size_t host_end = std::min(base.find_first_of("/?#", host), base.size());
  if (scheme == std::string_view::npos || scheme == 0 || host_end == host)
    return Fail(Errorf("failed to parse base URL: %w", util::Error(util::Sprintf("no scheme and host in %q",
                                                                                  ui::models::RedactURL(base)))));
  std::string out(base.substr(0, host_end));
  out += path;
  auto q = base.find('?', host_end);
  if (q != std::string_view::npos) {
    std::string_view query = base.substr(q, base.find('#', q) - q);
    // A lone '?' is dropped.
    if (query.size() > 1) out += query;
  }
  return out;
}

Result<ExportRequest> requestAssetExportVM(const Context& ctx, const HttpClient& client, const Config& config,
                                           bool initial, int64_t since) {
  // An initial run sends 0 in place of the given time, which asks for all assets.
  AssetExportRequestVM body{.ChunkSize = kExportChunkSize, .Filters = {.Since = initial ? 0 : since}};
  auto text = vxjson::Encode(body, vxjson::EncodeOptions{.trailing_newline = false});
  if (!text) return Fail(Errorf(kAssetMember.marshal_failed, text.error()));
  return RequestExport(ctx, client, config, kAssetMember, *text);
}

// Settles the start time before sending the request. No stored hash means a first sync, a
// different hash means changed filters, and an equal one keeps the time in the input. The input is
// changed, so it is not const.
Result<ExportRequest> requestVulnExportVM(const Context& ctx, const HttpClient& client, const Config& config,
                                          InputData& input, SqliteDBVM& store) {
  auto stored = store.GetConfigHash();
  if (!stored) return Fail(Errorf("failed to get config hash: %w", stored.error()));
  const std::string current = createTenableVMFiltersHash(input);
  int64_t since = input.SinceTimestampVM;
  if (stored->empty()) {
    // Stored at once, so the next run sees an equal hash and goes on from its own start time.
    if (auto st = store.SetConfigHash(current); !st) return Fail(Errorf("failed to set config hash: %w", st.error()));
    since = std::chrono::duration_cast<std::chrono::seconds>(
                DaysBefore(std::chrono::system_clock::now(), input.InitialSyncDaysVM).time_since_epoch())
                .count();
  } else if (*stored != current) {
    logctl::Debugf("Configuration hash changed, deleting entire database and all metadata");
    // Rows stored under the old severities do not match the new filter. The hash is written after
    // the wipe, which is meant to take the metadata with it.
    if (auto st = store.DeleteAllData(); !st) return Fail(Errorf("failed to delete all data: %w", st.error()));
    if (auto st = store.SetConfigHash(current); !st) return Fail(Errorf("failed to set config hash: %w", st.error()));
    // The store is empty now, so everything is requested, not just the days of a first sync.
    since = 0;
    logctl::Debugf("Database and metadata deleted successfully");
  }
  // Written back so that the caller sees the start time this request really used.
  input.SinceTimestampVM = since;
  // Fixed findings are requested along with open ones, so that a finding's change to fixed reaches
  // the store as well.
  ExportRequestVM body{.NumAssets = kExportChunkSize,
                       .Filters = {.Severity = input.SeverityVM, .State = {"OPEN", "REOPENED", "FIXED"}, .Since = since},
                       .IncludeUnlicensed = true};
  // Negative times are brought to 0 too, which stands for a full export.
  if (since < 1) {
    body.Filters.Since = 0;
    logctl::Debugf("Requesting full vulnerability export (no 'since' filter)");
  } else {
    logctl::Debugf("Requesting vulnerabilities with 'since' filter: Unix timestamp %d (%s)", since,
                   util::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(since))));
  }
  auto text = vxjson::Encode(body, vxjson::EncodeOptions{.trailing_newline = false});
  if (!text) return Fail(Errorf(kVulnMember.marshal_failed, text.error()));
  return RequestExport(ctx, client, config, kVulnMember, *text);
}

Result<std::vector<int64_t>> waitForAssetExportCompletionVM(const Context& ctx, const HttpClient& client,
                                                            const Config& config, const InputData& input,
                                                            const std::string& id) {
  return WaitForExport(ctx, client, config, input, kAssetMember, id);
}

Result<std::vector<int64_t>> waitForExportCompletionVM(const Context& ctx, const HttpClient& client,
                                                       const Config& config, const InputData& input,
                                                       const std::string& id) {
  return WaitForExport(ctx, client, config, input, kVulnMember, id);
}

// Makes a single try. Repeating it after a failure is left to DownloadAndStore.
Result<std::vector<DbAssetDataVM>> downloadAssetChunkVM(const Context& ctx, const HttpClient& client,
                                                        const Config& config, const std::string& id, int64_t chunk) {
  return DownloadRecords<DbAssetDataVM>(ctx, client, config, kAssetMember, id, chunk);
}

Result<std::vector<VulnerabilityDataVM>> downloadVulnChunkVM(const Context& ctx, const HttpClient& client,
                                                             const Config& config, const std::string& id,
                                                             int64_t chunk) {
  return DownloadRecords<VulnerabilityDataVM>(ctx, client, config, kVulnMember, id, chunk);
}

// Changes the findings in place. Lookups that fail or find nothing leave a finding as the export
// delivered it, so this step never fails a chunk.
void enrichVulnsWithAssetDataVM(const Context& ctx, std::vector<VulnerabilityDataVM>& vulns, SqliteDBVM& store) {
  // A chunk holds the findings of a few thousand assets: each is looked up once.
  std::map<std::string, std::optional<DbAssetDataVM>> seen;
  for (VulnerabilityDataVM& v : vulns) {
    if (v.Asset.UUID.empty()) continue;
    auto it = seen.find(v.Asset.UUID);
    if (it == seen.end()) {
      auto got = store.GetAssetByUUID(ctx, v.Asset.UUID);
      if (!got) {
        logctl::Warnf("Failed to lookup asset %s from database: %v", v.Asset.UUID, got.error());
        // A failed lookup is not remembered, so the next finding of the same asset asks the store
        // again.
        continue;
      }
      // An asset that is not in the store is remembered as well, as an empty entry, which saves
      // repeated lookups.
      it = seen.emplace(v.Asset.UUID, std::move(*got)).first;
    }
    if (!it->second) {
      logctl::Debugf("Asset %s not found in database, using API data", v.Asset.UUID);
      continue;
    }
    const DbAssetDataVM& a = *it->second;
    auto first = [](const std::vector<std::string>& l) { return l.empty() ? std::string() : l.front(); };
    // The stored value wins over the one in the finding, but an empty one never erases it.
    if (auto s = first(a.IPv4); !s.empty()) v.Asset.IPv4 = s;
    // Must follow the IPv4 line: the stored IPv6 address is used only if the finding still has no
    // IPv4 address after it.
    if (auto s = first(a.IPv6); !s.empty() && v.Asset.IPv4.empty()) v.Asset.IPv6 = s;
    if (auto s = first(a.Hostname); !s.empty()) v.Asset.Hostname = s;
    if (auto s = first(a.FQDN); !s.empty()) v.Asset.FQDN = s;
    // The whole list is taken here, unlike the address and name fields, which get the first entry.
    if (!a.OperatingSystem.empty()) v.Asset.OperatingSystem = a.OperatingSystem;
    if (auto s = first(a.MACAddress); !s.empty()) v.Asset.MACAddress = s;
    logctl::Debugf("Enriched vulnerability for asset %s with database data", v.Asset.UUID);
  }
}

Status downloadAndStoreAssetChunksVM(const Context& ctx, const HttpClient& client, const Config& config,
                                     const InputData& input, SqliteDBVM& store, const std::string& id,
                                     const std::vector<int64_t>& chunks) {
  // The functions passed in refer to this frame, which is fine because DownloadAndStore returns
  // only after its tasks have ended.
  return DownloadAndStore<DbAssetDataVM>(
      ctx, input, kAssetMember, id, chunks,
      [&](const Context& c, int64_t chunk) { return downloadAssetChunkVM(c, client, config, id, chunk); },
      [&](const Context& c, const std::vector<DbAssetDataVM>& rows) { return store.BulkUpsertAssets(c, rows); });
}

Status downloadAndStoreVulnChunksVM(const Context& ctx, const HttpClient& client, const Config& config,
                                    const InputData& input, SqliteDBVM& store, const std::string& id,
                                    const std::vector<int64_t>& chunks) {
  return DownloadAndStore<VulnerabilityDataVM>(
      ctx, input, kVulnMember, id, chunks,
      [&](const Context& c, int64_t chunk) -> Result<std::vector<VulnerabilityDataVM>> {
        auto got = downloadVulnChunkVM(c, client, config, id, chunk);
        // Runs on the download threads, so the store is read by several of them at once while the
        // calling thread may be writing. SqliteDBVM has to allow that.
        if (got) enrichVulnsWithAssetDataVM(c, *got, store);
        return got;
      },
      [&](const Context& c, const std::vector<VulnerabilityDataVM>& rows) {
        // The rows already carry the asset data merged in above, so they are stored in their
        // enriched form.
        return store.BulkUpsertVulnerabilities(c, rows);
      });
}

}  // namespace tavrin::connectors::integrations::tenable::vm
