// The routes that describe the server: "/info", "/diagnostic" and the
// metrics routes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "config/blocks.h"
#include "ctx/reply.h"
#include "domain/config.h"
#include "domain/diagnostics.h"
#include "domain/repo.h"
#include "lib/archive/gzipstream.h"
#include "lib/fileapi/io.h"
#include "lib/hostinfo/hostinfo.h"
#include "lib/httputil/httputil.h"
#include "lib/logctl/logctl.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/describe.h"
#include "metrics/history.h"
#include "metrics/registry.h"
#include "metrics/store.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/app/kept_replies.h"
#include "web/middleware.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

namespace {

// The last "/info" text this thread sent, with what it was made from: the
// record is fixed once prepared, and of the request only the host (through
// the tethering URL's rewrite), the preview mode and pretty printing show in
// it, so the same request is answered from these bytes instead of copying
// and encoding the record again (nor copying the bytes into the reply).
struct InfoText {
  uint64_t generation = 0;  // of the prepared record; 0: none yet
  bool preview = false;
  bool pretty = false;
  std::string tethering;
  std::shared_ptr<const KeptReplies::Body> body;
};
thread_local InfoText last_info_text;

// Tells each prepared record apart, whichever API object made it.
std::atomic<uint64_t> info_generations{0};

}  // namespace

void SensorAPI::Impl::PrepareInfo() {
  const auto& s = api.services_;
  auto build = hostinfo::BuildInfo();
  info.Version = build.AsString("Build");
  info.UpdaterRev = build.AsString("Updater Revision");
  info.CommitAPI = build.AsString("Revision");
  info.CommitUI = build.AsString("UI Revision");
  info.VantrelCloudEnv = s.Info.VantrelCloudEnv.empty() ? "prod" : s.Info.VantrelCloudEnv;
  info.DevMode = s.Config->DevelopmentMode;
  info.SingleSensorMode = s.SingleSensorMode;
  info.TetheringURL = s.Config->SoftSensorTetheringURL;
  info.SuricataRulesMgmtEnable = s.Info.SuricataRulesMgmtEnable;
  info.SuricataVLANEnable = s.Info.SuricataVLANEnable;
  if (!s.Info.CertificatePath.empty()) {
    tavrin_info::certDetails cert;
    if (auto st = cert.populate(s.Info.CertificatePath); st) {
      info.Certificate = std::move(cert);
    } else {
      // The route still answers, only without the certificate.
      logctl::Warnf("adding tavrin info handler: %v", st.error());
    }
  }
  if (!s.SingleSensorMode) {
    auto url = httpforwarder::BaseLocationURL::Parse(info.TetheringURL);
    if (!url) {
      logctl::Debugf("url.Parse failed on (\"%s\"), err=%v", info.TetheringURL, url.error());
    } else {
      httpforwarder::BaseLocationURL base;
      base.scheme = url->scheme;
      base.host = url->host;
      httpforwarder::URLRewriteOptions opts;
      opts.rewritePort = true;
      // The URL is fixed: only the request's host is left for each request.
      auto prepared = httpforwarder::URLRewrite(base, opts).PrepareFromHostname(info.TetheringURL, {}, "");
      if (prepared.rewrites()) tetheringRewrite = std::move(prepared);
    }
  }
  // Texts a thread kept of an earlier record are not this one's.
  infoGeneration = ++info_generations;
}

util::Status SensorAPI::Impl::getTavrinInfo(webctx::Context& c) {
  std::string rewritten;
  if (tetheringRewrite) {
    rewritten = tetheringRewrite->Apply(&c);
    logctl::Debugf("Rewriting TetheringURL from %s to %s", info.TetheringURL, rewritten);
  }
  const std::string& tethering = tetheringRewrite ? rewritten : info.TetheringURL;
  const bool preview = api.services_.Config->PreviewMode;
  const bool pretty = ctx::PrettyJSON(c);
  auto& last = last_info_text;
  if (last.generation != infoGeneration || last.preview != preview || last.pretty != pretty ||
      last.tethering != tethering) {
    tavrin_info::tavrinInfo reply = info;
    reply.TetheringURL = tethering;
    reply.PreviewMode = preview;
    auto bytes = ctx::RecordText(reply, pretty);
    if (!bytes) return ctx::ReplyEncodeFailure(c, bytes.error());
    last.generation = infoGeneration;
    last.preview = preview;
    last.pretty = pretty;
    last.tethering = tethering;
    last.body = std::make_shared<const KeptReplies::Body>(std::move(*bytes));
  }
  return replyKept(c, 200, *last.body);
}

namespace {

// A temporary file that goes with its holder.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() = default;
  // A copy would close and unlink the same file twice.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

util::Status SensorAPI::Impl::gatherDiagnostics(webctx::Context& c) {
  const uint8_t count = queryParamAsUint8(c, "numAuditLogs", 1);
  auto diag = api.services_.DB->NewDiagnostic(count, "");
  if (!diag) {
    logctl::Errorf("failed to get new diagnostic: %v", diag.error());
    return replyInternal(c);
  }
  auto archive = diag->ExportAsTarGz();
  if (!archive) {
    logctl::Errorf("failed to export diagnostic: %v", archive.error());
    return replyInternal(c);
  }
  c.ResponseHeaders().Set("Content-Disposition", "attachment; filename=\"diagnostics.tar.gz\"");
  // The archive is made while it is read: it goes to a temporary file
  // first, so a failure half-way still gets a proper reply.
  TempFile tmp;
  std::string pattern = (std::filesystem::temp_directory_path() / "diagnostics-XXXXXX").string();
  tmp.fd = ::mkstemp(pattern.data());
  if (tmp.fd < 0) {
    logctl::Errorf("failed to read diagnostic bytes: %v", util::Error(std::strerror(errno)));
    return replyInternal(c);
  }
  tmp.path = pattern;
  uint64_t size = 0;
  char buf[65536];
  for (;;) {
    auto n = (*archive)->Read(buf);
    if (!n) {
      logctl::Errorf("failed to read diagnostic bytes: %v", n.error());
      return replyInternal(c);
    }
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(tmp.fd, buf + off, *n - off);
      if (w < 0) {
        logctl::Errorf("failed to read diagnostic bytes: %v", util::Error(std::strerror(errno)));
        return replyInternal(c);
      }
      off += static_cast<size_t>(w);
    }
    size += *n;
  }
  (void)(*archive)->Close();
  if (::lseek(tmp.fd, 0, SEEK_SET) < 0) {
    logctl::Errorf("failed to read diagnostic bytes: %v", util::Error(std::strerror(errno)));
    return replyInternal(c);
  }
  c.ResponseHeaders().Set("Content-Type", "application/gzip");
  c.ResponseHeaders().Set("Content-Length", std::to_string(size));
  if (auto st = c.WriteHeader(200); !st) return st;
  for (;;) {
    ssize_t n = ::read(tmp.fd, buf, sizeof buf);
    if (n < 0) {
      logctl::Errorf("failed to send diagnostic bytes: %v", util::Error(std::strerror(errno)));
      return util::Fail(util::Error(std::strerror(errno)));
    }
    if (n == 0) break;
    if (auto st = c.Write(std::string_view(buf, static_cast<size_t>(n))); !st) return st;
  }
  return {};
}

// The exposition goes out as it is written, collector by collector in
// pieces (at 5,000 sensors it is hundreds of megabytes), compressed when the
// scraper takes gzip: by the route itself with ISA-L's fast deflate (the
// text still shrinks about twentyfold, at several times zlib's speed), so the
// server sends the compressed bytes as they are.
util::Status SensorAPI::Impl::getMetrics(webctx::Context& c) {
  if (!registry) return replyInternal(c);
  c.ResponseHeaders().Add("Vary", "Accept-Encoding");
  // The reply's head goes out with the first bytes written; a failure before
  // then still answers 500.
  struct Reply final : fileapi::Writer {
    webctx::Context& c;
    bool gzip;
    Reply(webctx::Context& ctx, bool gz) : c(ctx), gzip(gz) {}
    util::Result<size_t> Write(std::string_view data) override {
      if (!c.Committed()) {
        c.ResponseHeaders().Set("Content-Type", std::string(metrics::kTextContentType));
        if (gzip) c.ResponseHeaders().Set("Content-Encoding", "gzip");
      }
      if (auto st = c.Write(data); !st) return util::Fail(st.error());
      return data.size();
    }
  } reply(c, web::AcceptsGzip(c.RequestHeader("Accept-Encoding")));
  std::optional<archive::GzipWriter> gz;
  if (reply.gzip) gz.emplace(reply);
  fileapi::Writer& out = gz ? static_cast<fileapi::Writer&>(*gz) : reply;
  auto st = registry->StreamText([&](std::string_view piece) -> util::Status {
    if (auto n = out.Write(piece); !n) return util::Fail(n.error());
    return util::Ok();
  });
  if (st && gz) st = gz->Close();
  if (st) {
    if (!c.Committed()) return c.Blob(200, metrics::kTextContentType, "");
    return util::Ok();
  }
  logctl::Errorf("Failed to gather metrics: %v", st.error());
  // Once the reply has begun its status stands; the cut body (the
  // connection closes) tells the scraper.
  if (c.Committed()) return st;
  c.ResponseHeaders().Del("Content-Encoding");
  return util::Fail(webctx::HTTPError(500, std::string(httputil::kCheckLogsMessage)).ToError());
}

util::Status SensorAPI::Impl::getAggregateQueries(webctx::Context& c) {
  return replyRecord(c, 200, api.services_.TSDB->Config().AggregateQueries);
}

namespace {

std::optional<int64_t> Epoch(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  if (t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

util::Status SensorAPI::Impl::getAggregateMetrics(webctx::Context& c) {
  const std::string name = c.Param("name");
  if (name.empty()) return httputil::BadRequest(c, "missing aggregate query name");
  auto from = Epoch(c.QueryParam("from"));
  if (!from) return httputil::BadRequest(c, "from needs to be a valid epoch integer");
  auto to = Epoch(c.QueryParam("to"));
  if (!to) return httputil::BadRequest(c, "to needs to be a valid epoch integer");
  if (*to < *from) return httputil::BadRequest(c, "to can't be smaller than from");
  std::chrono::nanoseconds interval = std::chrono::hours(24);
  if (std::string text = c.QueryParam("interval"); !text.empty())
    if (auto d = util::ParseDuration(text)) interval = *d;

  auto* store = api.services_.TSDB;
  const domain::AggregateQuery* query = nullptr;
  for (const auto& q : store->Config().AggregateQueries)
    if (q.Name == name) {
      query = &q;
      break;
    }
  if (!query) return replyJSON(c, 200, vxjson::JSONValue());

  const util::TimePoint start{std::chrono::seconds(*from)}, end{std::chrono::seconds(*to)};
  auto results = store->Query("agg", query->AggregateQueryByGroupBy(start, end, interval));
  if (!results) {
    // The engine refused the query text: no stream will come.
    logctl::Errorf("Failed to query aggregate metrics %v", name);
    return replyInternal(c);
  }
  auto items = metrics::ConvertResultToMetricsHistoricItem(&*results);
  if (!items) {
    logctl::Errorf("Failed to convert aggregate metrics %v: %v", name, items.error());
    return replyInternal(c);
  }
  const int64_t width =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(store->Config().AggregateDataInterval))
          .count();
  if (query->AggregateQueryCombineFunc == "sum") {
    items->insert(items->begin(), metrics::SummarizeMetricsHistoricItems(name, *items, width));
  } else if (query->AggregateQueryCombineFunc == "mean") {
    items->insert(items->begin(), metrics::AverageMetricsHistoricItems(name, *items, width));
  }
  auto filled = metrics::FillBlankTimeLot(*items, *from, *to);
  return replyRecord(c, 200, filled);
}

namespace {

using vxjson::SchemaOf;
// What these handlers bind and answer, for the API document.
const bool kInfoBodies = Bodies().Add({
     {"getTavrinInfo", nullptr, {{200, SchemaOf<tavrin_info::tavrinInfo>}}},
     {"getAggregateQueries", nullptr, {{200, SchemaOf<std::vector<domain::AggregateQuery>>}}},
     // A query of no such name: null.
     {"getAggregateMetrics", nullptr, {{200, SchemaOf<std::optional<std::vector<domain::MetricsHistoricItem>>>}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
