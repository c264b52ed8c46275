/*
 * Reads the indicators of one named TAXII collection into a file and hands that file, or the run's
 * error, to the data processor. GetIntel leads: it creates the file, finds the API roots, looks
 * for the collection under them, then pages through its objects and converts page by page. The
 * requests go through Get, which decides on credentials, size and retries from the URL, the
 * discovery URL and the retry count. Failures travel upwards as results, gain a prefix on the way,
 * and are reported once at the end.
 */
#include "connectors/integrations/stix-taxii/taxii.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <utility>

#include "connectors/domain/helpers.h"
#include "connectors/integrations/stix-taxii/convert.h"
#include "connectors/runs/runs.h"
#include "connectors/ui/models/url.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::connectors::integrations::stix_taxii {

using ui::models::Context;
using ui::models::HttpClient;
using ui::models::Response;

namespace {

// "https://host:port" of a URL, lower-cased; "" when it has none.
std::string Origin(const std::string& url) {
  auto p = ui::models::ParseURL(url);
  if (!p || p->host.empty()) return "";
  return util::ToLower(p->scheme + "://" + p->host);
}

// How long a 429 reply asks the client to wait: Retry-After in seconds
// (a date or nothing: one second), at most a minute.
std::chrono::seconds RetryAfter(const Response& resp) {
  auto value = resp.header.Get("Retry-After");
  if (!value) return std::chrono::seconds(1);
  int64_t secs = 0;
  for (char c : util::TrimSpace(*value)) {
    if (c < '0' || c > '9') return std::chrono::seconds(1);
    // The cap is applied at each digit, so a long number cannot overflow: "120" goes 1, 12, then
    // 60 and not 120. A date or a sign stops at its first non-digit with one second.
    secs = std::min<int64_t>(secs * 10 + (c - '0'), 60);
  }
  return std::chrono::seconds(secs);
}

// One GET of the run: the TAXII media type, the run's context, the reply
// capped, credentials only for the discovery URL's origin; a 429 reply is
// tried again after its Retry-After, up to the client's retry count.
util::Result<Response> Get(const Context& ctx, const HttpClient& client, const std::string& url,
                           const std::string& discovery, int64_t max_retries) {
  for (int64_t attempt = 0;; ++attempt) {
    // Built anew for each attempt, because Do takes the request by move.
    ui::models::Request req;
    req.url = url;
    req.ctx = ctx;
    req.header.Set("Accept", kTaxiiMediaType);
    req.header.Set("Content-Type", kTaxiiMediaType);
    // One byte above the limit, so a page of exactly kPageLimit bytes is not cut.
    req.max_response_body = kPageLimit + 1;
    // Decided for each URL, as API roots come from the server's reply and may point to another
    // host.
    req.send_credentials = Origin(url) == Origin(discovery);
    auto resp = client.Do(std::move(req));
    if (!resp) return resp;
    if (resp->body_truncated) return util::Fail(util::Errorf("TAXII page exceeds %d bytes", kPageLimit));
    // With 2 retries, attempts 0, 1 and 2 are made. The last 429 is returned as an ordinary reply,
    // and the caller turns its status into an error.
    if (resp->status_code != 429 || attempt >= max_retries) return resp;
    const auto wait = RetryAfter(*resp);
    logctl::Debugf("TAXII server asked to wait %d s before the next request", wait.count());
    // The wait belongs to the run's time: when the context ends first, the run's own error is
    // returned and no further request is made.
    if (!ctx.SleepFor(wait)) return util::Fail(*ctx.Err());
  }
}

}  // namespace

// Asks the discovery URL for the list of API roots. A successful result holds at least one root,
// in the server's order; a root may still be relative, which getCollectionId resolves.
util::Result<std::vector<std::string>> findAPIRoot(const Context& ctx, const HttpClient& client,
                                                   const std::string& discovery, int64_t max_retries) {
  auto resp = Get(ctx, client, discovery, discovery, max_retries);
  if (!resp) return util::Fail(util::Errorf("finding API Root: %w", resp.error()));
  if (resp->status_code != 200) {
    // The reply's text goes only to the debug log; the reported error carries the status code
    // alone.
    logctl::Debugf("Response Body: %v", resp->body);
    return util::Fail(util::Errorf("finding API Root failed with status code %d", resp->status_code));
  }
  auto parsed = vxjson::Parse(resp->body);
  const vxjson::JSONObject* obj = parsed ? parsed->object_if() : nullptr;
  // Covers both a reply that does not parse and one that parses to something other than an object;
  // the message tells which it was.
  if (!obj)
    return util::Fail(util::Errorf("unable to unmarshal API roots response: %w",
                                   parsed ? util::Error("the reply is no JSON object") : parsed.error()));
  std::vector<std::string> roots;
  if (const auto* list = obj->Find("api_roots"); list && !list->IsNull()) {
    if (!list->array_if()) return util::Fail("unable to unmarshal API roots response: api_roots is no list");
    for (const auto& r : *list->array_if()) {
      if (!r.string_if()) return util::Fail("unable to unmarshal API roots response: an API root is no text");
      roots.push_back(*r.string_if());
    }
  }
  // A missing, null or empty list makes the discovery URL itself the root, so collections are then
  // asked for below that URL.
  if (roots.empty()) roots.push_back(discovery);
  return roots;
}

// Tries the roots in order and stops at the first collection whose title equals the name exactly,
// letter case included. A root that cannot be read ends the search with an error and is not
// skipped.
util::Result<CollectionPlace> getCollectionId(const Context& ctx, const HttpClient& client,
                                              const std::string& discovery, const std::vector<std::string>& roots,
                                              const std::string& collection_name, int64_t max_retries) {
  // Origins already warned about, so two roots on the same foreign origin give one warning.
  std::set<std::string> warned;
  for (const std::string& root : roots) {
    auto parsed = ui::models::ParseURL(root);
    if (!parsed) return util::Fail(util::Errorf("parsing api_root: %w", parsed.error()));
    std::string scheme = parsed->scheme, host = parsed->host;
    if (host.empty()) {
      auto base = ui::models::ParseURL(discovery);
      if (!base) return util::Fail(util::Errorf("parsing TAXII Server URL: %w", base.error()));
      scheme = base->scheme;
      host = base->host;
    }
    if (scheme != "https" && scheme != "http")
      return util::Fail(util::Sprintf("parsing api_root: unsupported scheme %q", scheme));
    std::string path = parsed->raw_path;
    // The paths added later begin with their own slash. RootURL is therefore kept without a
    // closing one, and QueryIndicators relies on that too.
    if (path.ends_with('/')) path.pop_back();
    const std::string root_url = scheme + "://" + host + path;
    if (Origin(root_url) != Origin(discovery) && warned.insert(Origin(root_url)).second)
      logctl::Warnf("TAXII API root on %s is not on the discovery server's origin: it is read without credentials",
                    host);
    auto resp = Get(ctx, client, root_url + "/collections/", discovery, max_retries);
    if (!resp) return util::Fail(util::Errorf("get collections %w: ", resp.error()));
    if (resp->status_code != 200)
      return util::Fail(util::Errorf("get collections failed with status code %d", resp->status_code));
    auto body = vxjson::Parse(resp->body);
    const vxjson::JSONObject* obj = body ? body->object_if() : nullptr;
    if (!obj)
      return util::Fail(util::Errorf("unable to unmarshal collections response: %w",
                                     body ? util::Error("the reply is no JSON object") : body.error()));
    const auto* list = obj->Find("collections");
    // A root without collections is no failure; the name may be found under the next one.
    if (!list || list->IsNull()) continue;
    if (!list->array_if()) return util::Fail("unable to unmarshal collections response: collections is no list");
    for (const auto& c : *list->array_if()) {
      const auto* co = c.object_if();
      if (!co) return util::Fail("unable to unmarshal collections response: a collection is no object");
      const auto* title = co->Find("title");
      if (!title || !title->string_if() || *title->string_if() != collection_name) continue;
      const auto* can_read = co->Find("can_read");
      // A missing can_read, or one that is no boolean, counts as false. The search ends here even
      // if a later root has a collection of the same title.
      if (!can_read || !can_read->bool_if() || !*can_read->bool_if())
        return util::Fail("user doesn't have can_read permission");
      const auto* id = co->Find("id");
      if (!id || !id->string_if() || id->string_if()->empty())
        return util::Fail("unable to unmarshal collections response: the collection has no id");
      return CollectionPlace{.RootURL = root_url, .ID = *id->string_if()};
    }
  }
  return util::Fail(util::Sprintf(
      "collection name, %s not found. Please check the collection name and try again.  Make sure to use a "
      "collection name and not an id.",
      collection_name));
}

// Writes the time in UTC with microseconds. 1700000000123456 microseconds split into 1700000000
// seconds and a remainder of 123456, giving 2023-11-14T22:13:20.123456Z.
std::string AddedAfter(std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return util::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros % 1000000));
}

namespace {

// The paging token of an envelope: text as it is, a number in whole digits.
util::Result<std::optional<std::string>> NextToken(const vxjson::JSONObject& envelope) {
  const auto* next = envelope.Find("next");
  // No token is not an error at this point; the caller objects only when the server also says
  // there is more.
  if (!next || next->IsNull()) return std::optional<std::string>();
  if (const auto* s = next->string_if()) return std::optional<std::string>(*s);
  if (const auto* i = next->int64_if()) return std::optional<std::string>(std::to_string(*i));
  // Written without fraction or exponent, so 1e3 becomes "1000".
  if (const auto* d = next->float64_if()) return std::optional<std::string>(util::Sprintf("%.0f", *d));
  if (const auto* n = next->number_if()) return std::optional<std::string>(*n);
  return util::Fail("unable to unmarshal indicators: next is neither text nor number");
}

// Pages through the collection, converting each page before the next is
// asked for.
util::Status QueryIndicators(const Context& ctx, const HttpClient& client, const std::string& discovery,
                             const CollectionPlace& place, const IntelData& data, PageConverter& converter) {
  domain::QueryParams query{.Limit = kPageSize, .MatchType = "indicator"};
  // The start time is fixed once, before the loop, so all pages ask for the same window and only
  // the token changes. 7 days give 168 hours back from now.
  if (data.SinceInDays > 0)
    query.AddedAfter = AddedAfter(std::chrono::system_clock::now() - std::chrono::hours(24 * data.SinceInDays));
  // The id is the server's own text, so it is escaped to stay a single path segment.
  const std::string base = place.RootURL + "/collections/" + util::PathEscape(place.ID) + "/objects/";
  for (;;) {
    if (ctx.Done()) return util::Fail("context done triggered for GetIntel");
    auto resp = Get(ctx, client, base + "?" + util::EncodeQuery(query.ToValues()), discovery, data.MaxRetries);
    if (!resp) return util::Fail(util::Errorf("getting indicators from the TAXII server: %w", resp.error()));
    if (resp->status_code != 200) {
      // At most the first 65536 bytes of the reply go into the error, which is both logged and
      // reported.
      std::string text(util::TrimSpace(std::string_view(resp->body).substr(0, 64 << 10)));
      if (text.empty())
        return util::Fail(
            util::Errorf("getting indicators from the TAXII server failed with status code %d", resp->status_code));
      return util::Fail(util::Errorf("getting indicators from the TAXII server failed with status code %d: %s",
                                     resp->status_code, text));
    }
    auto parsed = vxjson::Parse(resp->body);
    if (!parsed) return util::Fail(util::Errorf("unable to unmarshal indicators: %w", parsed.error()));
    const vxjson::JSONObject* envelope = parsed->object_if();
    if (!envelope) return util::Fail("unable to unmarshal indicators: the reply is no JSON object");
    // Read before the objects are converted, so a page with an unusable token fails before its
    // rows are written.
    auto next = NextToken(*envelope);
    if (!next) return util::Fail(next.error());
    const auto* objects = envelope->Find("objects");
    if (objects && !objects->IsNull() && !objects->array_if())
      return util::Fail("unable to unmarshal indicators: objects is no list");
    // A missing, null or empty list ends the paging as a success, whatever "more" says. Rows from
    // earlier pages are kept.
    if (!objects || objects->IsNull() || objects->array_if()->empty()) {
      logctl::Debugf("Unexpected empty response from TAXII server: %s", data.CollectionName);
      return util::Ok();
    }
    if (auto st = converter.Convert(*objects->array_if()); !st) return st;
    const auto* more = envelope->Find("more");
    // Only a true boolean asks for another page; a missing "more" marks the last one.
    if (!more || !more->bool_if() || !*more->bool_if()) return util::Ok();
    // The same request again would read the same page for ever.
    if (!*next) return util::Fail("TAXII server answered more without next");
    query.Next = std::move(**next);
  }
}

// A hand-over the processor refuses is the run's failure too: it is
// reported, and the file, which no one takes over, is removed.
class RefusalReported final : public ui::models::AppConnectorOutputProcessor {
 public:
  // The inner processor is not owned and must outlive this object.
  explicit RefusalReported(ui::models::AppConnectorOutputProcessor* inner) : inner_(inner) {}
  util::Status Process(const ui::models::AppConnectorOutput& out) override {
    auto st = inner_->Process(out);
    if (st) return st;
    auto err = util::Errorf("unable to process STIX/TAXII output: %q: %w", out.Filepath, st.error());
    logctl::Errorf("error encountered during STIX/TAXII GetIntel: %q", err.Message());
    // Removed before the error is reported, so the file is already gone when the processor hears
    // of the failure. A failed removal is only logged.
    if (auto removed = fileapi::Default()->Remove(out.Filepath); !removed)
      logctl::Errorf("unable to remove tmp file %q: %v", out.Filepath, removed.error());
    (void)inner_->ProcessError({.EntityID = out.EntityID, .Feature = out.Feature, .Error = err});
    // The refusal is passed on, so the caller of Process does not take the hand-over for a
    // success.
    return st;
  }
  util::Status ProcessError(const ui::models::AppConnectorOutputError& out) override {
    return inner_->ProcessError(out);
  }

 private:
  ui::models::AppConnectorOutputProcessor* inner_;
};

}  // namespace

// Runs on the fetch's own task and returns nothing: the outcome reaches the caller only through
// the data processor in data.Run.
void GetIntel(const Context& ctx, const HttpClient& client, const Config& config, const IntelData& data) {
  const std::string& discovery = config.TaxiiDiscoveryServerURL;
  // Logs the error and gives it back, so it can be used inside the hand-over call below.
  auto report = [&](util::Error err) {
    logctl::Errorf("error encountered during STIX/TAXII GetIntel: %q", err.Message());
    return err;
  };
  // Created before the first request, so a run that cannot write its file ends without any
  // traffic.
  auto out = runs::CreateOutputFile(data.Run.TmpPath, std::string(kFilePattern), IntelFileColumns(data));
  if (!out) return runs::HandOverError(data.Run, report(util::Errorf("unable to create tmp file: %w", out.error())));

  std::optional<util::Error> error;
  // An exception from a step becomes the run's error, so HandOver is still reached and the run
  // does not end without a report. The else-if chain keeps roots and place in scope for the steps
  // that need them.
  try {
    if (auto st = out->Writer->WriteHeader(); !st) {
      error = util::Errorf("unable to write GetIntel headers: %w", st.error());
    } else if (auto roots = findAPIRoot(ctx, client, discovery, data.MaxRetries); !roots) {
      error = util::Errorf("finding the API root of the TAXII server: %w", roots.error());
    } else if (auto place = getCollectionId(ctx, client, discovery, *roots, data.CollectionName, data.MaxRetries); !place) {
      error = util::Errorf("getting the collectionId of the TAXII server: %w", place.error());
    } else {
      PageConverter converter(data, *out->Writer);
      if (auto st = QueryIndicators(ctx, client, discovery, *place, data, converter); !st)
        error = util::Errorf("error occurred during STIX/TAXII GetIntel: %w", st.error());
    }
  } catch (const std::exception& e) {
    error = util::Error(util::Sprintf("unexpected fault: %s", e.what()));
  }
  // Once the run's time is up, whatever step it was in reports the deadline.
  if (error && ctx.Err() && ctx.Err()->Is(ui::models::ErrDeadlineExceeded)) {
    logctl::Errorf("context closed deadline exceeded for STIX/TAXII GetIntel");
    error = *ctx.Err();
  }
  // Noted now, because the error is moved away in the call to HandOver.
  const bool failed = error.has_value();
  if (failed) report(*error);
  runs::RunFields run = data.Run;
  // Lives here so that the wrapper outlasts HandOver, which uses the pointer to it. The processor
  // is swapped in a copy of the run's fields, and a null processor stays null.
  std::optional<RefusalReported> refusal;
  if (run.DataProcessor) run.DataProcessor = &refusal.emplace(run.DataProcessor);
  runs::HandOver(run, *out, std::move(error), std::string(kCustomFilename),
                 runs::HandOverTexts{.digest_failed = "unable to calculate SHA256 hash: %q: %v"});
  if (!failed) logctl::Debugf("finished processing STIX/TAXII output");
}

}  // namespace tavrin::connectors::integrations::stix_taxii
