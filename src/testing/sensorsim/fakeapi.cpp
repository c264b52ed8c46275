/*
 * Answers a sensor's REST requests from memory. Handle takes the API's mutex and lets Answer
 * record the request and choose a reply: a script first, then login, the token check, and the
 * built-in or model state. It then attaches any hold, and the caller passes the reply to Deliver,
 * which sends it at once, after its delay, or when the hold opens. The in-memory connection at the
 * end takes the same two steps for messages that want a reply. Scripts, holds and models must be
 * set before the requests they are meant to affect.
 */
#include "testing/sensorsim/fakeapi.h"

#include <atomic>
#include <functional>
#include <map>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/fileapi/hash.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/io.h"
#include "web/multipart.h"

namespace tavrin::testing::sensorsim {

namespace {

// Removes a single trailing slash and leaves "/" as it is: "/api/version/" becomes "/api/version",
// while "/a//" becomes "/a/".
std::string TrimSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers["Content-Type"] = {"application/json"};
  r.body = std::move(body);
  return r;
}

Reply Reply::Accepted(std::string location) {
  Reply r;
  r.status = 202;
  r.headers["Location"] = {std::move(location)};
  return r;
}

// A matching header with no values is passed over and the search goes on, so a result always comes
// from a non-empty list.
std::optional<std::string> HeaderValue(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::EqualFold(k, name) && !v.empty()) return v.front();
  return std::nullopt;
}

FakeSensorAPI::FakeSensorAPI() : config_(vxjson::JSONObject::New()) {}

// Answer matches this path exactly, without trimming a slash, so "/api/version" and
// "/api/version/" need separate scripts. An empty reply list leaves the request to the built-in
// answers.
void FakeSensorAPI::Script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard g(mu_);
  scripts_[{std::move(method), std::move(path)}] = std::deque<Reply>(replies.begin(), replies.end());
}

void FakeSensorAPI::SetConfiguration(vxjson::JSONObject config) {
  std::lock_guard g(mu_);
  config_ = std::move(config);
}

vxjson::JSONObject FakeSensorAPI::Configuration() const {
  std::lock_guard g(mu_);
  return config_.Copy();
}

void FakeSensorAPI::SetPassword(std::string password) {
  std::lock_guard g(mu_);
  password_ = std::move(password);
}

void FakeSensorAPI::SetVersion(std::string version) {
  std::lock_guard g(mu_);
  version_ = std::move(version);
}

namespace {

std::string HexSHA256(const std::string& bytes) {
  fileapi::StringReader r(bytes);
  return fileapi::HexSHA256(&r).value_or("");
}

// One held file as the sensor sends it: {"<field>":{"name","content"}}.
Reply HeldFile(const std::map<std::string, std::string>& files, std::string_view field, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return Reply::JSON(404, "{}");
  vxjson::JSONObject file = vxjson::JSONObject::New();
  file.Set("name", vxjson::JSONValue(name));
  file.Set("content", vxjson::JSONValue(util::Base64Encode(it->second)));
  vxjson::JSONObject body = vxjson::JSONObject::New();
  body.Set(std::string(field), vxjson::JSONValue(std::move(file)));
  return Reply::JSON(200, vxjson::MustEncode(body));
}

// The schema and metrics texts are a model's largest and alike for every
// sensor of a run (thousands in a benchmark's child): sensors holding the
// same text hold one copy of it.
std::shared_ptr<const std::string> SharedText(std::string text) {
  // One table serves the whole process and has its own mutex, since different sensors may load
  // their models at the same time.
  static std::mutex mu;
  static std::unordered_multimap<size_t, std::weak_ptr<const std::string>> held;
  const size_t hash = std::hash<std::string>{}(text);
  std::lock_guard g(mu);
  auto [it, end] = held.equal_range(hash);
  while (it != end) {
    // The table holds texts weakly, so a text goes away with its last sensor. Its dead entry is
    // erased when a later text with the same hash is looked up.
    auto p = it->second.lock();
    if (!p) {
      it = held.erase(it);
      continue;
    }
    // Different texts can share a hash, so the full text decides.
    if (*p == text) return p;
    ++it;
  }
  auto p = std::make_shared<const std::string>(std::move(text));
  held.emplace(hash, p);
  return p;
}

// `metadata` and `metrics` stand for the model's own fields of those names.
std::optional<Reply> FromModel(const SensorModel& m, const std::string& metadata, const std::string& metrics,
                               const std::string& path, const std::string& query) {
  // Both prefixes end in a slash, so the bare list paths don't match here and fall through to the
  // checks below. The caller has already trimmed the path.
  constexpr std::string_view kInputs = "/api/bro/input/", kBundles = "/api/ssl/ca-bundles/";
  if (path.starts_with(kInputs)) return HeldFile(m.inputFiles, "file", path.substr(kInputs.size()));
  if (path.starts_with(kBundles)) return HeldFile(m.caBundleFiles, "bundle", path.substr(kBundles.size()));
  // With no bundle held, this path falls to the table below and is answered from the `caBundles`
  // text.
  if (path == "/api/ssl/ca-bundles" && !m.caBundleFiles.empty()) {
    std::string list;
    for (const auto& [name, bytes] : m.caBundleFiles) {
      vxjson::JSONObject b = vxjson::JSONObject::New();
      b.Set("name", vxjson::JSONValue(name));
      b.Set("url", vxjson::JSONValue(std::string(kBundles) + name));
      b.Set("checksum", vxjson::JSONValue(HexSHA256(bytes)));
      list += (list.empty() ? "" : ",") + vxjson::MustEncode(b);
    }
    return Reply::JSON(200, "[" + list + "]");
  }
  auto body = [](const std::string& text) { return text.empty() ? Reply::JSON(404, "{}") : Reply::JSON(200, text); };
  // Maps each path to the model field holding its body, so a new text endpoint needs only an entry
  // here. Two paths share `services`.
  static const std::map<std::string, std::string SensorModel::*> texts{
      {"/api/system/status/services", &SensorModel::services},
      {"/api/v2/system/status/services", &SensorModel::services},
      {"/api/system/status/information", &SensorModel::information},
      {"/api/configuration/metadata", &SensorModel::metadata},
      {"/api/exporter/types", &SensorModel::exporterTypes},
      {"/api/metrics/current", &SensorModel::metrics},
      {"/api/bro/packages", &SensorModel::packages},
      {"/api/bro/input", &SensorModel::inputs},
      {"/api/bro/logs", &SensorModel::logs},
      {"/api/ssl/ca-bundles", &SensorModel::caBundles},
      {"/api/resource_services", &SensorModel::resourceServices},
      {"/api/authentication/banner/pre-login", &SensorModel::banner},
      {"/api/system/capabilities/features", &SensorModel::capabilities},
      {"/api/bro/packages/bundle", &SensorModel::bundle},
      {"/api/updates", &SensorModel::updates},
      {"/api/updates/updating", &SensorModel::updating},
  };
  if (auto it = texts.find(path); it != texts.end()) {
    // UseModel has moved these two texts out of the model, so the field itself is empty and would
    // give a 404; the shared copies are passed in instead.
    if (it->second == &SensorModel::metadata) return body(metadata);
    if (it->second == &SensorModel::metrics) return body(metrics);
    return body(m.*(it->second));
  }
  if (path == "/api/resource") {
    auto q = util::ParseQuery(query);
    // A missing or valueless `service` parameter is looked up as an empty name, which gives a 404
    // unless the model has such an entry.
    const auto service = q && q->contains("service") && !q->at("service").empty() ? q->at("service").front() : "";
    auto it = m.resources.find(service);
    return it == m.resources.end() ? Reply::JSON(404, "{}") : body(it->second);
  }
  // No value means the path isn't the model's, and Answer goes on to its remaining routes.
  return std::nullopt;
}

}  // namespace

namespace {

// The configuration of a typical sensor with `keys` text parameters. Every
// model of a size gets a copy of one made once: copies share its contents
// until they change (as a benchmark's sensors each set their own password
// hashes, which still leaves the values shared), so thousands of simulated
// sensors do not each hold every value.
vxjson::JSONObject TypicalConfiguration(int keys) {
  static std::mutex mu;
  static std::map<int, vxjson::JSONObject> made;
  // Held while the configuration is built, so a second caller asking for the same size waits for
  // the finished one instead of seeing it half filled.
  std::lock_guard g(mu);
  auto [it, fresh] = made.try_emplace(keys);
  if (fresh) {
    it->second = vxjson::JSONObject::New();
    for (int i = 0; i < keys; ++i) {
      // For keys = 3 this gives "tavrin.invocation_id" = "inv-1", "zeek.tuning.param_0001" =
      // "value-1" and "zeek.tuning.param_0002" = "value-2".
      const std::string key = i == 0 ? "tavrin.invocation_id" : util::Sprintf("zeek.tuning.param_%04d", i);
      // Text values: what both kinds of sensor send alike.
      it->second.Set(key, vxjson::JSONValue(i == 0 ? std::string("inv-1") : util::Sprintf("value-%d", i)));
    }
  }
  return it->second.Copy();
}

}  // namespace

// Works on the model's own `metadata`, so call it before the model is handed to UseModel, which
// moves that text out.
void SensorModel::AddTextParameters(const std::vector<std::string>& keys) {
  vxjson::JSONObject md;
  // Metadata that doesn't decode, such as an empty text, is replaced by a bare object schema.
  if (!vxjson::Decode(metadata, md)) md = vxjson::JSONObject({{"type", "object"}});
  // Existing properties are kept, and a key that is already there gets the new text definition.
  auto props = md.AsObject("properties").IsAbsent() ? vxjson::JSONObject::New() : md.AsObject("properties").Copy();
  for (const auto& key : keys)
    props.Set(key, vxjson::JSONValue(vxjson::JSONObject({{"type", "string"}, {"vx:type", "Text"}})));
  md.Set("properties", vxjson::JSONValue(std::move(props)));
  metadata = vxjson::MustEncode(vxjson::JSONValue(md));
}

SensorModel SensorModel::Typical(int keys, int metrics) {
  SensorModel m;
  std::string props, values;
  m.configuration = TypicalConfiguration(keys);
  for (int i = 0; i < keys; ++i) {
    // The names must be formed as in TypicalConfiguration, or the schema would describe other keys
    // than the configuration holds.
    const std::string key = i == 0 ? "tavrin.invocation_id" : util::Sprintf("zeek.tuning.param_%04d", i);
    props += util::Sprintf("%s\"%s\":{\"type\":\"string\",\"vx:description\":\"Parameter %d\"}", i ? "," : "", key, i);
  }
  m.metadata = "{\"type\":\"object\",\"properties\":{" + props + "}}";
  std::string met;
  // Each value is its index and a half: i = 2 adds "zeek.metric.0002":2.5, with a comma before
  // every entry but the first.
  for (int i = 0; i < metrics; ++i) met += util::Sprintf("%s\"zeek.metric.%04d\":%d.5", i ? "," : "", i, i);
  m.metrics = "{" + met + "}";
  m.services =
      R"([{"id":"zeek","name":"Zeek","status":"running","category":"core"},)"
      R"({"id":"suricata","name":"Suricata","status":"running","category":"core"},)"
      R"({"id":"sensor_implementation","name":"Native","status":"running"}])";
  m.information =
      R"({"os.name":"PexTar","os.version":"18.2","platform":"x86_64","platform.type":"appliance","uid":"model",)"
      R"("network.address.v4":"192.0.2.10"})";
  m.exporterTypes =
      R"({"kafka":{"name":"Kafka","type":"kafka","version":"1.0.0","icons":{},"elements":[)"
      R"({"type":"field","fieldProperties":{"name":"topic","type":"text"}}]}})";
  m.packages = R"([{"name":"zeek-af_packet","package_name":"zeek-af_packet","loaded":true,"signed":true},)"
               R"({"name":"local-detect","package_name":"local-detect","loaded":false,"signed":false}])";
  // The listing's hash and size are computed from the same bytes that are served as the file, 13
  // here, so the two agree when this text is changed.
  const std::string hosts = "10.0.0.1\tweb\n";
  m.inputFiles["hosts.tsv"] = hosts;
  m.inputs = util::Sprintf(
      R"([{"name":"hosts.tsv","content-hash":"%s","size":%d,"uploaded":true,"description":"","package":"",)"
      R"("summary":""}])",
      HexSHA256(hosts), hosts.size());
  m.logs = R"([{"name":"conn"},{"name":"dns"},{"name":"http"}])";
  m.caBundles = "[]";
  m.resourceServices = R"({"assets":{"capability":"assets","controller":"zeek","desc":"Assets"}})";
  m.resources["assets"] = R"({"uploaded":0,"size":4,"checksum":"c1","location":"/srv/assets/assets.csv"})";
  m.banner = R"({"file":{"name":"banner.txt","content":"V2VsY29tZQ=="},"last-modified":0})";
  m.capabilities = R"({"pcap":{"enabled":true}})";
  m.updates = "[]";
  m.updating = R"({"updating":false,"done_downloading":false,"is_error":false,"version":0})";
  return m;
}

// Replaces the configuration, including one set earlier by SetConfiguration. The password, tokens,
// version and scripts stay as they were.
void FakeSensorAPI::UseModel(SensorModel model) {
  std::lock_guard g(mu_);
  // The served configuration is config_ from here on; keeping the model's
  // own copy too would double the largest part of every simulated sensor.
  config_ = std::move(model.configuration);
  // A model built without a configuration still gets an empty object, which later PUTs can add to.
  if (config_.IsAbsent()) config_ = vxjson::JSONObject::New();
  model.configuration = vxjson::JSONObject();
  // The exchange leaves the model's field a definite empty string, so `model_` doesn't keep a
  // second copy of a large text.
  metadata_ = SharedText(std::exchange(model.metadata, {}));
  metrics_ = SharedText(std::exchange(model.metrics, {}));
  model_ = std::move(model);
}

// The state shared by the answers waiting on one HoldUntil rule. It has its own mutex because
// Deliver and the timer reach it without the API's. `io` is set by the first answer that waits,
// and `timing` records that the limit's timer has been started.
struct ReplyHold {
  std::mutex mu;
  bool open = false;
  bool timing = false;
  std::chrono::milliseconds limit{0};
  vxsync::IoPool* io = nullptr;
  std::vector<std::move_only_function<void()>> waiting;

  // May run twice, once for the awaited request and once for the timer. The first call takes the
  // waiting sends, so the second finds only those added since, of which there are none once `open`
  // is set.
  void Open() {
    std::vector<std::move_only_function<void()>> go;
    vxsync::IoPool* on = nullptr;
    {
      std::lock_guard g(mu);
      open = true;
      go = std::move(waiting);
      on = io;
    }
    // Posted after the lock is released, so the sends run on the pool and not under the hold's
    // mutex. `on` is null only if nothing ever waited, and then the loop has no entries.
    for (auto& send : go) boost::asio::post(on->Context(), std::move(send));
  }
};

namespace {

// Drops the query before the slash, so "/api/configuration/?a=1" and "/api/configuration" give the
// same key.
std::pair<std::string, std::string> HoldKey(std::string_view method, std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  return {std::string(method), TrimSlash(url)};
}

}  // namespace

// One hold is stored under both keys: the first marks the answers to keep back, the second the
// request that releases them. The limit doesn't start here but when Deliver first gets a held
// answer.
void FakeSensorAPI::HoldUntil(std::string method, std::string path, std::string untilMethod, std::string untilPath,
                              std::chrono::milliseconds limit) {
  auto hold = std::make_shared<ReplyHold>();
  hold->limit = limit;
  std::lock_guard g(mu_);
  holds_[HoldKey(method, path)] = hold;
  holdOpeners_[HoldKey(untilMethod, untilPath)] = hold;
}

void FakeSensorAPI::ForgetTokens() {
  std::lock_guard g(mu_);
  // The login counter is not reset, so a token issued later never equals a forgotten one: after
  // "tok1" the next is "tok2".
  tokens_.clear();
}

Reply FakeSensorAPI::Handle(const HTTPRequest& req) {
  std::shared_ptr<ReplyHold> opens;
  Reply r;
  {
    std::lock_guard g(mu_);
    r = Answer(req);
    // Counted when the answer is made, so a reply still held or never delivered is included.
    bytesSent_ += r.body.size();
    const auto key = HoldKey(req.Method, req.URL);
    // The reply shares ownership of the hold, so it can still wait on it after the maps have
    // dropped it.
    if (auto it = holds_.find(key); it != holds_.end()) r.hold = it->second;
    if (auto it = holdOpeners_.find(key); it != holdOpeners_.end()) {
      // A rule is used up by its first awaited request. Both entries go, and later answers to the
      // held path are no longer kept back. If the limit ends first, the entries stay but the hold
      // is already open, so Deliver doesn't wait on it.
      opens = it->second;
      holdOpeners_.erase(it);
      std::erase_if(holds_, [&](const auto& e) { return e.second == opens; });
    }
  }
  // Done after mu_ is released, so the API's mutex and the hold's are not held together.
  if (opens) opens->Open();
  return r;
}

// Reads `r` only during the call, so the caller may let it go afterwards; `send` is moved into
// whatever has to wait. An answer with no delay and no closed hold is sent inside this call.
void FakeSensorAPI::Deliver(vxsync::IoPool& io, const Reply& r, std::move_only_function<void()> send) {
  if (auto hold = r.hold) {
    // The check and the push happen under one lock. Otherwise Open could run between them and the
    // answer would join a list that has already been emptied.
    std::unique_lock l(hold->mu);
    if (!hold->open) {
      hold->io = &io;
      hold->waiting.push_back(std::move(send));
      // Only the first waiting answer starts the timer. With a limit of 500 ms, an answer arriving
      // 200 ms after it waits at most 300 ms more.
      if (hold->timing) return;
      hold->timing = true;
      l.unlock();
      auto t = std::make_shared<boost::asio::steady_timer>(io.Context(), hold->limit);
      // The handler holds the timer, which would otherwise be destroyed on return and cancel its
      // wait. The error code is ignored, so a cancelled wait that still runs its handler opens the
      // hold too.
      t->async_wait([t, hold](boost::system::error_code) { hold->Open(); });
      return;
    }
  }
  if (r.delay.count() == 0) return send();
  auto t = std::make_shared<boost::asio::steady_timer>(io.Context(), r.delay);
  t->async_wait([t, send = std::move(send)](boost::system::error_code) mutable { send(); });
}

std::map<std::string, std::string> FakeSensorAPI::CABundles() const {
  std::lock_guard g(mu_);
  return model_ ? model_->caBundleFiles : std::map<std::string, std::string>{};
}

uint64_t FakeSensorAPI::BytesSent() const {
  std::lock_guard g(mu_);
  return bytesSent_;
}

// The order of the checks matters. Scripts come before the token check and so can answer without a
// login, and the login route comes before it because a client has no token yet.
Reply FakeSensorAPI::Answer(const HTTPRequest& req) {
  requests_.push_back(req);
  // Only the recorded copy loses its body; the routes below still read the body from `req`.
  if (!keepBodies_) requests_.back().Body.clear();
  std::string path = req.URL;
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // A script for the exact method wins over one for "*". One with no replies is skipped, and the
  // search goes on.
  for (const auto& key : {std::pair{req.Method, path}, std::pair{std::string("*"), path}}) {
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.empty()) continue;
    Reply r = it->second.front();
    // The last reply is never removed. A script of 401 then 200 answers 401, 200, 200 and so on.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  // Only the built-in routes see the trimmed path, so they accept both forms; scripts were matched
  // on the path as sent.
  const std::string p = TrimSlash(path);
  if (p == "/api/auth/token/login" && req.Method == "POST") {
    vxjson::JSONObject body;
    (void)vxjson::Decode(req.Body, body);
    // With no password set, any login gets a token, whatever its body holds.
    if (!password_.empty() && (body.AsString("username") != "admin" || body.AsString("password") != password_))
      return Reply::JSON(401, "{\"message\":\"bad credentials\"}\n");
    std::string token = "tok" + std::to_string(++logins_);
    tokens_.insert(token);
    return Reply::JSON(200, "{\"auth_token\":\"" + token + "\"}\n");
  }
  auto auth = HeaderValue(req.Headers, "Authorization").value_or("");
  // "Token " is six characters long, so "Token tok1" is looked up as "tok1".
  if (!password_.empty() && !(auth.starts_with("Token ") && tokens_.contains(auth.substr(6))))
    return Reply::JSON(401, "{\"message\":\"unauthorized\"}\n");
  if (p == "/api/version" && req.Method == "GET") return Reply::JSON(200, "{\"version\":\"" + version_ + "\"}\n");
  // The model has no entry for "/api/configuration" or "/api/version", so these are served from
  // this object's own state even with a model loaded.
  if (model_ && req.Method == "GET")
    if (auto r = FromModel(*model_, *metadata_, *metrics_, p, query)) return *r;
  if (model_ && req.Method == "PUT" && p.starts_with("/api/ssl/ca-bundles/")) return StoreBundle(req, p);
  if (model_ && req.Method == "DELETE" && p == "/api/bro/packages/bundle") return RemoveZeekBundle();
  if (p == "/api/configuration" && req.Method == "GET") return Reply::JSON(200, vxjson::MustEncode(config_));
  if (p == "/api/configuration" && (req.Method == "PUT" || req.Method == "POST")) {
    vxjson::JSONObject changes;
    // The whole body is decoded before anything is set, so a bad one leaves the configuration
    // unchanged.
    if (auto st = vxjson::Decode(req.Body, changes); !st) return Reply::JSON(400, "{\"message\":\"bad body\"}\n");
    // PUT and POST both merge: keys not named in the body keep their values.
    for (const auto& [k, v] : changes) config_.Set(k, v);
    return Reply::JSON(200, "{}\n");
  }
  return Reply::JSON(404, "{\"message\":\"not found\"}\n");
}

namespace {

// The content of the form's file part `field`. Read by hand: the
// appliance driver's boundaries are longer than the 70 characters a
// strict form reader allows, and the sensors take them.
std::optional<std::string> FormFilePart(std::string_view body, std::string_view boundary, std::string_view field) {
  const std::string delim = "--" + std::string(boundary);
  const std::string disposition = "name=\"" + std::string(field) + "\"";
  // `at` stays on a delimiter. With boundary "b", the delimiter "--b" at 0 puts `head` at 3, and
  // the part runs up to the next line break followed by "--b".
  for (size_t at = body.find(delim); at != std::string_view::npos;) {
    const size_t head = at + delim.size();
    const size_t next = body.find("\r\n" + delim, head);
    // A part counts only if another delimiter follows it. This ends the loop at the closing one
    // and also turns away a body that was cut short.
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = body.substr(head, next - head);
    const size_t blank = part.find("\r\n\r\n");
    // Four characters skip the blank line after the part's headers. The line break before the next
    // delimiter is already outside `part`, so binary content comes back unchanged.
    if (blank != std::string_view::npos && part.substr(0, blank).find(disposition) != std::string_view::npos)
      return std::string(part.substr(blank + 4));
    // Steps over the line break so that `at` is on the delimiter again.
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace

Reply FakeSensorAPI::RemoveZeekBundle() {
  // The bundle's packages are the custom (unsigned) ones; the maker's stay.
  vxjson::JSONValue listed;
  std::string kept;
  // If the package list doesn't decode to an array it is left alone, and just the bundle is
  // removed.
  if (vxjson::Decode(model_->packages, listed) && listed.array_if()) {
    for (const auto& pkg : *listed.array_if()) {
      const auto* o = pkg.object_if();
      // Entries that aren't objects are dropped too. Of the typical model's two packages,
      // "zeek-af_packet" stays and "local-detect" goes.
      if (!o || !o->AsBoolean("signed")) continue;
      kept += (kept.empty() ? "" : ",") + vxjson::MustEncode(pkg);
    }
    model_->packages = "[" + kept + "]";
  }
  // An empty text makes later GETs of the bundle answer 404.
  model_->bundle.clear();
  return Reply::JSON(200, "{}\n");
}

Reply FakeSensorAPI::StoreBundle(const HTTPRequest& req, const std::string& path) {
  // Answer has checked the prefix and trimmed one slash, so a name can be empty only when the path
  // ended in two.
  const std::string name = path.substr(std::string_view("/api/ssl/ca-bundles/").size());
  auto boundary = web::MultipartBoundary(HeaderValue(req.Headers, "Content-Type").value_or(""));
  if (!boundary || name.empty()) return Reply::JSON(400, "{\"message\":\"not a form\"}\n");
  auto file = FormFilePart(req.Body, *boundary, "bundle");
  if (!file) return Reply::JSON(400, "{\"message\":\"no bundle\"}\n");
  // A bundle of the same name is replaced, and the listing and its checksum follow from the stored
  // bytes at the next GET.
  model_->caBundleFiles[name] = std::move(*file);
  return Reply::JSON(200, "{}\n");
}

std::vector<HTTPRequest> FakeSensorAPI::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

// Compares the path as it was sent, without the query: "/api/configuration" and
// "/api/configuration/" are counted apart. Requests removed by ClearRequests no longer count.
size_t FakeSensorAPI::Count(std::string_view method, std::string_view path) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    std::string_view p = r.URL;
    p = p.substr(0, p.find('?'));
    if (r.Method == method && p == path) ++n;
  }
  return n;
}

// Affects requests recorded from now on; bodies already kept remain until ClearRequests.
void FakeSensorAPI::KeepBodies(bool keep) {
  std::lock_guard g(mu_);
  keepBodies_ = keep;
}

void FakeSensorAPI::ClearRequests() {
  std::lock_guard g(mu_);
  requests_.clear();
}

void FakeSensorAPI::Notice(std::string topic) {
  std::lock_guard g(mu_);
  notices_.push_back(std::move(topic));
}

std::vector<std::string> FakeSensorAPI::Notices() const {
  std::lock_guard g(mu_);
  return notices_;
}

namespace {

// Joins a driver directly to a FakeSensorAPI with no network between them. Sends without a reply
// go to sent_, while those wanting one are decoded and answered by the API, which records them
// itself. mu_ guards the properties and the sent list, and closed_ is atomic so that a send can
// check it without the lock.
class loopConnection final : public LoopConnection {
 public:
  loopConnection(std::shared_ptr<FakeSensorAPI> api, std::string identity, vxsync::IoPool& io)
      : api_(std::move(api)), identity_(std::move(identity)), io_(io) {}

  void ClearProperties() override {
    std::lock_guard g(mu_);
    props_.clear();
  }
  void Close() override { closed_ = true; }
  bool InConnectionList() const override { return true; }
  void ProcessMessages(messaging::Messenger&) override {}
  std::optional<std::any> Property(std::string_view key) const override {
    std::lock_guard g(mu_);
    auto it = props_.find(std::string(key));
    if (it == props_.end()) return std::nullopt;
    return it->second;
  }
  std::string RemoteIdentity() const override { return identity_; }

  // The callback is posted in both cases and never runs inside this call, so a caller may hold its
  // own lock here. The message is recorded first, so the callback already finds it in Sent().
  void AsyncSendMessage(messaging::Message m, SendDone done) override {
    if (closed_) return Later([done = std::move(done)]() mutable { done(util::Fail(messaging::ErrClosedSocket)); });
    {
      std::lock_guard g(mu_);
      sent_.push_back(m);
    }
    Later([done = std::move(done)]() mutable { done(util::Ok()); });
  }

  void AsyncSendMessageWithReply(messaging::Message m, ReplyDone done) override {
    if (closed_) return Later([done = std::move(done)]() mutable { done(util::Fail(messaging::ErrClosedSocket)); });
    // Overwrites any ID the caller set. IDs count up from 2 on each connection, and the reply
    // refers to the same number.
    m.MessageID = next_id_.fetch_add(1) + 2;
    auto req = HTTPRequest::FromJSON(m.Body);
    if (!req) return Later([done = std::move(done), e = req.error()]() mutable { done(util::Fail(e)); });
    if (!req->Query.empty()) req->URL += "?" + req->Query;
    // The API handles the request now, changing its state at once; only the delivery of the answer
    // can be late. A Close in the meantime doesn't stop that answer from reaching `done`.
    Reply r = api_->Handle(*req);
    HTTPResponse resp{r.status, r.headers, r.body};
    messaging::Message reply;
    reply.ReplyingTo = m.MessageID;
    reply.Body = *resp.ToJSON();
    auto finish = [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); };
    // Deliver would call an undelayed answer's callback inside this call, so it is posted instead.
    if (r.delay.count() == 0 && !r.hold) return Later(std::move(finish));
    FakeSensorAPI::Deliver(io_, r, std::move(finish));
  }

  util::Status SendMessage(messaging::Message m) override {
    if (closed_) return util::Fail(messaging::ErrClosedSocket);
    std::lock_guard g(mu_);
    sent_.push_back(std::move(m));
    return util::Ok();
  }
  // The blocking form always fails, so code under test has to use the asynchronous one.
  util::Result<messaging::Message> SendMessageWithReply(messaging::Message) override {
    return util::Fail("LoopConnection: use the asynchronous form");
  }
  void SetInConnectionList(bool) override {}
  void SetProperty(std::string key, std::any value) override {
    std::lock_guard g(mu_);
    props_[std::move(key)] = std::move(value);
  }
  void SetRemoteIdentity(std::string identity) override { identity_ = std::move(identity); }
  std::string String() const override { return identity_ + "; pending_replies=0"; }

  std::vector<messaging::Message> Sent() const override {
    std::lock_guard g(mu_);
    return sent_;
  }
  bool IsClosed() const override { return closed_; }

 private:
  template <class F>
  void Later(F f) {
    boost::asio::post(io_.Context(), std::move(f));
  }

  std::shared_ptr<FakeSensorAPI> api_;
  std::string identity_;
  vxsync::IoPool& io_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> next_id_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::any> props_;
  std::vector<messaging::Message> sent_;
};

}  // namespace

std::shared_ptr<LoopConnection> NewLoopConnection(std::shared_ptr<FakeSensorAPI> api, std::string identity,
                                                  vxsync::IoPool& io) {
  return std::make_shared<loopConnection>(std::move(api), std::move(identity), io);
}

}  // namespace tavrin::testing::sensorsim
