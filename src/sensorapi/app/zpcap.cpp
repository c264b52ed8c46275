/*
 * Serves packet captures for download and checks capture-store settings against the store they
 * name. A download passes the tenant check, has its query parsed, and then has the sensor's
 * desired configuration turned into a request for the capture kit, which writes the reply itself.
 * The storage check binds a JSON body, picks the checks by provider and answers an empty 200 once
 * they pass. Both take the loopback permission and the CA file from the server's configuration.
 * Credentials in the check's audit record are masked by a separate middleware, which acts before
 * it calls the next handler.
 */
#include "sensorapi/app/zpcap.h"

#include <ctime>

#include "config/blocks.h"
#include "ctx/ctx.h"
#include "domain/errors.h"
#include "lib/logctl/logger.h"
#include "lib/sql/sql.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/describe.h"
#include "security/audit/builder.h"
#include "sensorapi/app/helpers.h"
#include "sensorapi/app/impl.h"
#include "sensorapi/tenant_check/tenant_check.h"

namespace tavrin::sensorapi::app {

namespace adapter = zpcapkit::adapter;

namespace {

constexpr std::string_view kLocalIdentity = "local";  // the sensor of single-sensor mode

util::Status jsonError(webctx::Context& c, int status, const std::string& text) {
  return replyHTTPError(c, webctx::HTTPError(status, text));
}

// The kit's failure lines through the server's capture log sink.
class SinkLogger final : public zpcapkit::index::Logger {
 public:
  explicit SinkLogger(std::string name = {}) : name_(std::move(name)) {}
  // Each "%s" takes the next value in order and other verbs stay as written. Once the values run
  // out, a further "%s" is kept literally: "read %s: %s" with one value "a" gives "read a: %s".
  // Surplus values are dropped.
  void Error(const std::optional<util::Error>& err, std::string_view message,
             const std::vector<std::string>& values) override {
    std::string text;
    size_t v = 0;
    for (size_t i = 0; i < message.size(); ++i) {
      if (message[i] == '%' && i + 1 < message.size() && message[i + 1] == 's' && v < values.size()) {
        text += values[v++];
        ++i;
      } else {
        text += message[i];
      }
    }
    // The prefix goes on after the expansion, so a "%s" inside a logger's name takes no value.
    if (!name_.empty()) text = name_ + ": " + text;
    auto* sink = domain::ZPCAPLogger();
    // Without a capture sink the line goes to the server log at error level, even when no error
    // came with it; the error then reads "<nil>".
    if (!sink) {
      logctl::Errorf("%s: %v", text, err ? err->Message() : std::string("<nil>"));
      return;
    }
    // The text is already expanded, so the sink gets it with no values. A line without an error is
    // only informational here.
    if (err)
      sink->Error(*err, text, {});
    else
      sink->Info(0, text, {});
  }
  // The new logger carries just the given name, not a path of names: Named("a") followed by
  // Named("b") prefixes "b: ", not "a: b: ".
  std::shared_ptr<zpcapkit::index::Logger> Named(std::string_view name) const override {
    return std::make_shared<SinkLogger>(std::string(name));
  }

 private:
  std::string name_;
};

// The storage check's body: every member optional, texts, the GCS
// document as Base64.
struct validateReq {
  // credentialsJson changes its meaning on the way: Base64 as bound from the body, the plain
  // document once parseValidateReq has succeeded.
  std::string provider, endpoint, path, bucket, container, accountName, accountKey, credentialsJson, region, key,
      secret, session;

  template <class R = validateReq>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("provider", &R::provider), Field("endpoint", &R::endpoint), Field("path", &R::path),
                          Field("bucket", &R::bucket), Field("container", &R::container),
                          Field("accountName", &R::accountName), Field("accountKey", &R::accountKey),
                          Field("region", &R::region), Field("key", &R::key), Field("secret", &R::secret),
                          Field("session", &R::session), Field("credentialsJson", &R::credentialsJson));
  }
  static constexpr auto JSONDocs() {
    return vxjson::Docs({{"provider", "The store's kind: \"s3\", \"gcs\" or \"azure\"", "s3"},
                         {"endpoint", "The store's address, when not the provider's own", ""},
                         {"path", "Where in the bucket the captures go", "captures/"},
                         {"bucket", "The S3 or GCS bucket", "capture-archive"},
                         {"container", "The Azure container", ""},
                         {"accountName", "The Azure storage account", ""},
                         {"accountKey", "The Azure account key", ""},
                         {"region", "The S3 region", "eu-central-1"},
                         {"key", "The S3 access key id", ""},
                         {"secret", "The S3 secret key", ""},
                         {"session", "An S3 session token", ""},
                         {"credentialsJson", "The GCS service account's JSON document, in Base64", ""}});
  }
};

// Decodes credentialsJson in place, so it must run once per body. An empty document is left for
// the GCS check to judge, while bad Base64 fails the request whatever its provider.
util::Status parseValidateReq(webctx::Context& c, validateReq& out) {
  if (auto st = bindJSONBody(c, out); !st) return st;
  if (!out.credentialsJson.empty()) {
    auto bytes = util::Base64Decode(out.credentialsJson);
    if (!bytes) return util::Fail(util::Errorf("Failed to deserialize object from JSON. %w", bytes.error()));
    out.credentialsJson = std::move(*bytes);
  }
  return util::Ok();
}

// A time bound of the download's query: none when absent or the zero time;
// a text that is no RFC 3339 time is refused, naming the parameter, since
// dropping it would turn a bounded request into one for the whole capture.
// A "+" sent unencoded in the offset arrives as a blank: the answer says so.
std::expected<std::optional<util::TimePoint>, std::string> TimeBound(const webctx::Context& c, std::string_view name) {
  // Three outcomes for the caller: an error text for a 400, an empty optional for no bound, or the
  // instant itself.
  const std::string q = c.QueryParam(name);
  if (q.empty()) return std::nullopt;
  auto t = util::ParseRFC3339(q);
  if (!t) {
    std::string why = util::Sprintf(
        "invalid %s: %v; want a time such as 2024-05-01T10:00:00Z or 2024-05-01T12:00:00+02:00", name, t.error());
    if (q.find(' ') != std::string::npos) why += " (a \"+\" in the query must be sent as \"%2B\")";
    return std::unexpected(why);
  }
  // The zero time is the clock's epoch, so 1970-01-01T00:00:00Z means no bound rather than a bound
  // at that instant.
  if (*t == util::TimePoint{}) return std::nullopt;
  return *t;
}

}  // namespace

std::string zpcapTimeKey(util::TimePoint t) {
  // Fractions of a second are lost here: 10:00:00.5Z gets the key of 10:00:00Z.
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so concurrent requests share no buffer as they would with
  // gmtime.
  gmtime_r(&s, &tm);
  // Fourteen digits and the terminator take 15 of the 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

util::Status downloadZPCAP(webctx::Context& c, zpcapDBGetter& db, directRetriever& retriever, bool single_sensor) {
  // The sensor the access check read: "local" in single-sensor mode too.
  const std::string sensor = single_sensor ? std::string(kLocalIdentity) : c.Param("uid");
  // Two different "uid" values meet here: the path's names the sensor, the query's the connection.
  // A non-empty "tid" wins over the latter, so "?uid=C1&tid=T9" asks for T9.
  std::string conn = c.QueryParam("uid");
  if (auto tid = c.QueryParam("tid"); !tid.empty()) conn = tid;
  const int64_t limit = queryParamAsInt64(c, "limit", 0);
  const auto start = TimeBound(c, "startTime");
  if (!start) return jsonError(c, 400, start.error());
  const auto end = TimeBound(c, "endTime");
  if (!end) return jsonError(c, 400, end.error());
  // The instants are compared, not the texts: a start of 11:00Z is refused against an end of
  // 12:00+02:00, which is 10:00Z. Equal bounds pass.
  if (*start && *end && **start > **end)
    return jsonError(
        c, 400, util::Sprintf("startTime %s is after endTime %s", c.QueryParam("startTime"), c.QueryParam("endTime")));

  // Only a missing row is the caller's 404; another database error is logged and answered as an
  // internal one.
  auto item = db.GetSensorByUID(sensor);
  if (!item) {
    if (item.error().Is(sql::ErrNoRows)) {
      logctl::Warnf("sensor %q not found", sensor);
      return jsonError(c, 404, "sensor not found");
    }
    logctl::Warnf("retrieving sensor %q: %v", sensor, item.error());
    return replyInternal(c);
  }
  auto config = db.GetSensorDesiredConfig(item->ID);
  if (!config) {
    // Registered but never connected: the capture storage is part of the
    // configuration the sensor first reports, so there is nothing to read
    // yet, and nothing is wrong with the server.
    if (config.error().Is(domain::ErrNoMetadata))
      return jsonError(c, 409,
                       util::Sprintf("sensor %q has not reported to the server yet; its packet capture storage is "
                                     "not known until it connects",
                                     sensor));
    logctl::Warnf("retrieving sensor config %d: %v", item->ID, config.error());
    return replyInternal(c);
  }
  // zpcapDBGetter does not promise a file store, yet the configuration lookup needs a fetcher. A
  // getter that is also a FileFetcher serves as its own; otherwise NoFiles stands in and turns
  // each file read into an error.
  auto* fetcher = dynamic_cast<domain::FileFetcher*>(&db);
  struct NoFiles final : domain::FileFetcher {
    util::Result<std::unique_ptr<fileapi::FsFile>> GetFileContentReader(int64_t) override {
      return util::Fail("no file store");
    }
  } none;
  // A sensor whose capture is switched off ends here too, with a 400 that carries the reason.
  auto zc = db.GetZPCAPConfigFromSensorConfig(*config, fetcher ? *fetcher : none);
  if (!zc) return jsonError(c, 400, util::Sprintf("unable to get zpcap config: %v", zc.error()));

  adapter::Request req;
  req.Provider = util::ToLower(zc->Provider);
  req.Path = zc->Path;
  req.Endpoint = zc->Endpoint;
  // Each branch asks for the provider and its settings block, which keeps the dereferences valid.
  // If none matches, the request carries only provider, path and endpoint.
  if (zc->Provider == domain::ZPCAPProviderS3 && zc->S3StorageConfig) {
    req.Key = zc->S3StorageConfig->AccessKeyID;
    req.Secret = zc->S3StorageConfig->SecretAccessKey;
    req.Bucket = zc->S3StorageConfig->Bucket;
    req.Region = zc->S3StorageConfig->Region;
  } else if (zc->Provider == domain::ZPCAPProviderAzure && zc->AzureStorageConfig) {
    // The kit's request has common fields for the stores: Azure's account key travels as Key and
    // its container as Bucket, as in the storage check below.
    req.Key = zc->AzureStorageConfig->AccountKey;
    req.Bucket = zc->AzureStorageConfig->Container;
    req.AccountName = zc->AzureStorageConfig->AccountName;
  } else if (zc->Provider == domain::ZPCAPProviderGcs && zc->GcsStorageConfig) {
    req.Bucket = zc->GcsStorageConfig->Bucket;
    req.CredentialsJson = zc->GcsStorageConfig->CredentialJSON;
  }
  req.Logger = std::make_shared<SinkLogger>();
  req.Uid = conn;
  // The index's keys are UTC times: a bound given with another offset is
  // converted, not written in its own.
  if (*start) req.Start = zpcapTimeKey(**start);
  if (*end) req.End = zpcapTimeKey(**end);
  // Zero, negative and unreadable limits leave Limit unset; only 1 and above are passed on.
  if (limit >= 1) req.Limit = limit;

  auto r = retriever.Retrieve(c, req);
  // Retrieve answered in full, or cut the reply short of its length (the
  // server then closes the connection); nothing is added to it.
  if (r.error) logctl::Errorf("failed to retrieve zpcap: %v", *r.error);
  return util::Ok();
}

// Works on the record builder found on the context, so the builder must be there before this runs;
// without one the request just passes through. Only the record's body is replaced, and the handler
// still receives the real credentials.
webctx::Middleware RedactStorageAudit() {
  return [](webctx::Handler next) -> webctx::Handler {
    return [next = std::move(next)](webctx::Context& c) {
      if (auto* b = security::audit::RecordBuilderOf(c)) {
        auto& body = b->record().Action.Body;
        if (body)
          if (const auto* o = body->object_if()) {
            vxjson::JSONObject copy = *o;
            // These are JSON names of validateReq, so a new credential member there needs its name
            // here as well. Names the request did not send are not added to the record.
            for (const char* k : {"key", "secret", "session", "accountKey", "credentialsJson"})
              if (copy.Contains(k)) copy.Set(k, vxjson::JSONValue("**REDACTED**"));
            b->RequestBodyObj(std::move(copy));
          }
      }
      return next(c);
    };
  };
}

util::Status SensorAPI::Impl::downloadZPCAPHandler(webctx::Context& c) {
  const bool single = api.services_.SingleSensorMode;
  // Must name the same sensor that downloadZPCAP derives from the same flag, or the check would
  // cover one sensor and the download read another.
  const std::string who = single ? std::string(kLocalIdentity) : c.Param("uid");
  auto verdict = tenant_check::checkSensorTenantID(customContext(c), *api.services_.DB, false, who, true);
  // An error brings its own status, such as 404 for an unknown sensor; a plain denial becomes the
  // 403 below.
  if (verdict.error) return replyHTTPError(c, *verdict.error);
  if (!verdict.allowed) return jsonError(c, 403, util::Sprintf("Sensor %s is not accessible.", who));
  zpcapFetcher fetcher(*api.services_.DB);
  const auto& reach = api.services_.Config->Zpcap;
  zpcapAdapter retriever(reach.AllowLoopbackDestinations, reach.CAFile);
  return downloadZPCAP(c, fetcher, retriever, single);
}

// Connection failures are logged in detail but answered with a fixed sentence. Only the GCS
// document's own error text is returned to the caller.
util::Status SensorAPI::Impl::postZorpapcapValidateStorage(webctx::Context& c) {
  validateReq body;
  if (auto st = parseValidateReq(c, body); !st) {
    logctl::Warnf("validating zorpapcap storage: parsing body: %v", st.error());
    return jsonError(c, 400, "invalid JSON body");
  }
  // The checks end within 5 seconds on their own.
  std::stop_source request;
  // Lower-casing lets "S3" match the branches below.
  const std::string provider = util::ToLower(body.provider);
  adapter::Storage s;
  s.Provider = provider;
  s.Path = body.path;
  s.Endpoint = body.endpoint;
  // The reach is the operator's, as for the downloads: the request names a
  // store, never how far the server may go to reach it.
  s.AllowLoopback = api.services_.Config->Zpcap.AllowLoopbackDestinations;
  s.CAFile = api.services_.Config->Zpcap.CAFile;
  if (provider == "gcs") {
    // The document is judged before a connection is tried, and the store gets what this validation
    // returned, not the body's text.
    auto creds = domain::ValidateGCSCredentials(body.credentialsJson);
    if (!creds) {
      auto text = util::Sprintf("validating GCS storage: %v", creds.error());
      logctl::Warnf("%s", text);
      return jsonError(c, 400, text);
    }
    s.Bucket = body.bucket;
    s.CredentialsJson = *creds;
    if (auto st = adapter::ValidateGCSConnectivity(request.get_token(), s); !st) {
      logctl::Errorf("failed to validate GCS connectivity: %v", st.error());
      return jsonError(c, 400, "Could not verify connection with GCS");
    }
  } else if (provider == "azure") {
    s.Bucket = body.container;
    s.Key = body.accountKey;
    s.AccountName = body.accountName;
    if (auto st = adapter::ValidateAzureConnectivity(request.get_token(), s); !st) {
      logctl::Errorf("failed to validate Azure connectivity: %v", st.error());
      return jsonError(c, 400, "Could not verify connection with Azure");
    }
  } else if (provider == "s3") {
    s.Region = body.region;
    s.Key = body.key;
    s.Secret = body.secret;
    s.Bucket = body.bucket;
    s.Session = body.session;
    if (auto st = adapter::ValidateS3Connectivity(request.get_token(), s); !st) {
      logctl::Errorf("failed to validate S3 connectivity: %v", st.error());
      return jsonError(c, 400, "Could not verify connection with S3");
    }
  } else {
    // An absent provider arrives as an empty string and is refused here, like "local".
    return jsonError(c, 400, "invalid provider");
  }
  return c.NoContent(200);
}

namespace {

// The initializer does the work: it registers the body's schema under the handler's name during
// static initialization. The 200 reply has no schema, as it has no body.
const bool kZpcapBodies = Bodies().Add({
     {"postZorpapcapValidateStorage", vxjson::SchemaOf<validateReq>, {{200, nullptr}}},
});

}  // namespace

}  // namespace tavrin::sensorapi::app
