#include "pkg/queue/nats.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "domain/services.h"
#include "lib/logctl/logger.h"
#include "lib/supervise/supervise.h"
#include "lib/util/random.h"
#include "lib/vxjson/codec.h"
#include "lib/vxsync/pool.h"
#include "pkg/queue/events.h"

namespace tavrin::pkg::queue {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDurable = "consumer";
// How long one fetch waits for messages; bounds how long Close waits for a
// fetch loop.
constexpr int64_t kFetchWaitMs = 250;
// How often fetched messages, waiting for a worker or being processed, tell
// the broker they are in hand; well under its ack wait (30 seconds), and
// under a quarter of a consumer's shorter ack wait.
constexpr auto kRefreshWait = std::chrono::seconds(5);

util::Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = std::string("nats: ") + natsStatus_GetText(s);
  if (detail && *detail && last == s) text += std::string(" (") + detail + ")";
  return util::Error(text);
}

util::Error JSError(natsStatus s, jsErrCode code) {
  auto e = NatsError(s);
  if (code) return util::Error(e.Message() + " [jetstream error " + std::to_string(static_cast<int>(code)) + "]");
  return e;
}

// A file holding the token: made anew, readable by the server's user only.
util::Status WriteSecretFile(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::remove(path, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::ErrnoError("creating " + path.string()));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      auto err = util::ErrnoError("writing " + path.string());
      ::close(fd);
      return util::Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) < 0) return util::Fail(util::ErrnoError("closing " + path.string()));
  return util::Ok();
}

std::string Quoted(std::string_view s) {
  std::string out;
  vxjson::AppendJSONString(out, s);
  return out;
}

// The port from the broker's ports file ({"nats":["nats://127.0.0.1:PORT"]}).
util::Result<int> ReadPortsFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return util::Fail("no ports file yet");
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  auto key = text.find("\"nats\"");
  auto colon = key == std::string::npos ? std::string::npos : text.find("127.0.0.1:", key);
  if (colon == std::string::npos) return util::Fail("ports file not complete yet");
  int port = std::atoi(text.c_str() + colon + 10);
  if (port <= 0) return util::Fail("ports file not complete yet");
  return port;
}

}  // namespace

std::string FindBrokerProgram() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    auto p = fs::path(d) / "nats-server";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// One stream's consumer: the fetch loop, the messages it has fetched and
// the workers handling them.
struct StreamConsumer {
  using Clock = std::chrono::steady_clock;
  NatsClient::Impl* owner = nullptr;
  std::unique_ptr<domain::EventType> tmpl;
  std::string ns, subject;
  // The counter's label values of this stream's settled events.
  std::vector<std::string> acked, naked, dropped;
  StreamConfig settings;
  natsSubscription* sub = nullptr;

  std::mutex mu;
  std::condition_variable_any room;  // signalled whenever a message is settled
  std::deque<std::pair<natsMsg*, Clock::time_point>> waiting;  // fetched, no worker yet
  // Being processed, with when each last told the broker so; a message
  // leaves before it is settled (and destroyed).
  std::vector<std::pair<natsMsg*, Clock::time_point>> processing;
  int running = 0;  // workers, at most MaxNumberOfWorkers
  Clock::duration refresh = kRefreshWait;
  bool closing = false;
  // Deliveries this client left unacknowledged on purpose or by a failure
  // (negatively acknowledged, given back at close, ack not sent); the stop
  // waits for the broker's own count to come down to it.
  std::atomic<int64_t> unsettled{0};
  std::jthread fetcher;

  int Workers() const { return static_cast<int>(settings.MaxNumberOfWorkers); }
  // Fetched and not yet settled, at most: a fetch is one round trip to the
  // broker whatever its size, so the next batch is fetched while the
  // workers handle this one.
  int Capacity() const { return Workers() + kLookahead; }
  static constexpr int kLookahead = 200;

  // Gives back at close what no worker took: delivered again after the
  // broker's ack wait.
  void DropWaiting() {
    std::lock_guard g(mu);
    for (auto& [m, at] : waiting) {
      natsMsg_Destroy(m);
      unsettled.fetch_add(1);
    }
    waiting.clear();
    room.notify_all();
  }

  ~StreamConsumer() {
    if (fetcher.joinable()) {
      fetcher.request_stop();
      fetcher.join();
    }
    DropWaiting();
    if (sub) natsSubscription_Destroy(sub);  // keeps the durable consumer on the broker
  }
};

struct NatsClient::Impl {
  NatsServiceConfig cfg;
  std::string program;
  std::string token;
  std::atomic<int> port{0};
  std::unique_ptr<supervise::Supervisor> broker;

  // Two connections to the broker. `conn` carries everything but the pull
  // requests: publishes, acknowledgements, the stream and consumer
  // requests. The library's flusher gathers what is written to it for
  // about a millisecond and sends it in one write, so a burst of events or
  // of acknowledgements costs the broker one read, not one each (requests
  // that wait for an answer are sent at once anyway). `pull` carries the
  // consumers' pull requests only, sent at once: a fetch waits for its
  // request's answer, and on `conn` each would wait for the flusher first.
  std::mutex conn_mu;
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsConnection* pull = nullptr;
  jsCtx* pull_js = nullptr;

  NatsServiceDeps deps;
  std::shared_ptr<counters::CounterVec> counter;
  std::shared_ptr<vxsync::Channel<bool>> reset;
  std::jthread reset_task;

  std::unique_ptr<vxsync::BlockingPool> pool;
  std::vector<std::unique_ptr<StreamConsumer>> consumers;
  bool closed = false;

  // The streams this client makes and consumes: whether the broker has
  // each (for this connection), and the counter labels of its publishes,
  // made once here rather than for every event.
  struct KnownStream {
    std::string_view ns, subject;
    std::vector<std::string> published;
    std::atomic<bool> ready{false};
  };
  std::array<KnownStream, 2> known{{
      {kPolicyNamespace, kPolicySubject, {std::string(kPolicyNamespace), std::string(kPolicySubject), "pub"}},
      {kSensorNamespace, kSensorSubject, {std::string(kSensorNamespace), std::string(kSensorSubject), "pub"}},
  }};
  KnownStream* Known(std::string_view ns) {
    for (auto& k : known)
      if (k.ns == ns) return &k;
    return nullptr;
  }

  void CountPublished(const std::string& ns, const std::string& subject) {
    if (auto* k = Known(ns); k && k->subject == subject) return counter->Inc(k->published);
    counter->Inc({ns, subject, "pub"});
  }

  util::Status StartBroker() {
    std::error_code ec;
    fs::create_directories(cfg.DataPath, ec);
    if (ec) return util::Fail("creating the queue directory " + cfg.DataPath + ": " + ec.message());
    fs::permissions(cfg.DataPath, fs::perms::owner_all, fs::perm_options::replace, ec);
    auto ports_dir = fs::path(cfg.DataPath) / "ports";
    fs::remove_all(ports_dir, ec);
    fs::create_directories(ports_dir, ec);
    if (ec) return util::Fail("creating " + ports_dir.string() + ": " + ec.message());

    auto hex = util::RandHex(24);
    if (!hex) return util::Fail(util::Error::Wrap(hex.error(), "making the queue token"));
    token = *hex;
    auto conf = fs::path(cfg.DataPath) / "nats-server.conf";
    // The token lives in this file, not on the command line, where every
    // user of the machine could read it.
    std::string text =
        "server_name: " + Quoted(cfg.AppName + "-nats-server") + "\n" + "authorization {\n  token: " + Quoted(token) +
        "\n}\n" + "jetstream {\n  store_dir: " + Quoted(cfg.DataPath) + "\n  domain: " + Quoted(cfg.AppName) + "\n}\n";
    if (auto st = WriteSecretFile(conf, text); !st) return st;

    port = *cfg.Private ? 0 : static_cast<int>(cfg.Port);
    supervise::Options o;
    o.name = "nats-server";
    o.cwd = cfg.DataPath;
    o.log_output = *cfg.Logging;
    o.ready_timeout = std::chrono::seconds(5);
    o.command = [this, conf, ports_dir] {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(ports_dir, ec)) fs::remove(e.path(), ec);
      // The first private start lets the broker pick a free port; every
      // later start keeps it, so the client's reconnects find it again.
      int p = port.load();
      return std::vector<std::string>{program,
                                      "-c",
                                      conf.string(),
                                      "-a",
                                      "127.0.0.1",
                                      "-p",
                                      p ? std::to_string(p) : "-1",
                                      "--ports_file_dir",
                                      ports_dir.string()};
    };
    o.ready = [this, ports_dir](pid_t pid) -> util::Status {
      auto got = ReadPortsFile(ports_dir / util::Sprintf("%s_%d.ports", fs::path(program).filename().string(), pid));
      if (!got) return util::Fail(got.error());
      port = *got;
      return util::Ok();
    };
    auto sup = supervise::Supervisor::Start(std::move(o));
    if (!sup) {
      if (sup.error().Message().find("was not ready within") != std::string::npos)
        return util::Fail(util::Error::Wrap(sup.error(), "nats: timeout"));
      return util::Fail(sup.error());
    }
    broker = std::move(*sup);
    return util::Ok();
  }

  // A connection to the broker; `send_at_once` for the pull connection.
  util::Status Connect(bool send_at_once, const char* role, natsConnection** out) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    auto url = util::Sprintf("nats://127.0.0.1:%d", port.load());
    auto name = cfg.AppName + "-nats-client" + role;
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetToken(opts, token.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
    // The broker is supervised and comes back on the same port: keep trying.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, send_at_once);
    if (s == NATS_OK) s = natsConnection_Connect(out, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
      *out = nullptr;
      return util::Fail(NatsError(s));
    }
    return util::Ok();
  }

  void DestroyConnections() {
    for (auto [c, j] : {std::pair{&conn, &js}, std::pair{&pull, &pull_js}}) {
      if (*j) jsCtx_Destroy(*j);
      *j = nullptr;
      if (*c) natsConnection_Destroy(*c);
      *c = nullptr;
    }
  }

  // Set once both connections and their JetStream contexts exist, cleared
  // at close: a publish finds the connection made without taking conn_mu.
  std::atomic<bool> connected{false};

  util::Status InitConnection() {
    if (connected.load(std::memory_order_acquire)) return util::Ok();
    std::lock_guard g(conn_mu);
    if (js) return util::Ok();
    if (closed) return util::Fail("nats: connection closed");
    if (auto st = Connect(false, "", &conn); !st) return st;
    if (auto st = Connect(true, "-pull", &pull); !st) {
      DestroyConnections();
      return st;
    }
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.ErrHandler = &Impl::AsyncPublishFailed;
    jo.PublishAsync.ErrHandlerClosure = this;
    natsStatus s = natsConnection_JetStream(&js, conn, &jo);
    if (s == NATS_OK) s = natsConnection_JetStream(&pull_js, pull, nullptr);
    if (s != NATS_OK) {
      DestroyConnections();
      return util::Fail(NatsError(s));
    }
    for (auto [ns_view, subject_view] : {std::pair{kPolicyNamespace, kPolicySubject}, std::pair{kSensorNamespace, kSensorSubject}}) {
      std::string ns(ns_view), subject(subject_view);
      // One that cannot be made now is tried again at its first publish.
      if (auto st = EnsureStream(ns, subject); !st)
        logctl::Errorf("failed to add stream %s: %s", ns, st.error().Message());
      else
        MarkStreamReady(ns);
    }
    connected.store(true, std::memory_order_release);
    return util::Ok();
  }

  void MarkStreamReady(const std::string& ns) {
    if (auto* k = Known(ns)) return k->ready.store(true, std::memory_order_release);
    std::lock_guard g(streams_mu);
    streams_ready.insert(ns);
  }

  bool StreamReady(const std::string& ns) {
    if (auto* k = Known(ns)) return k->ready.load(std::memory_order_acquire);
    std::lock_guard g(streams_mu);
    return streams_ready.count(ns) > 0;
  }

  static void AsyncPublishFailed(jsCtx*, jsPubAckErr* pae, void*) {
    const char* subject = pae->Msg ? natsMsg_GetSubject(pae->Msg) : "";
    logctl::Errorf("asynchronous publish on %s failed: %s", subject,
                   pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err));
  }

  // Streams are made once per connection (at its start, again on a publish
  // to one that could not be made then); a publish after that is one
  // message, not a stream request and a message. The two known streams
  // keep their flag in `known`; any other namespace here.
  std::mutex streams_mu;
  std::set<std::string> streams_ready;

  util::Status AddStreamIfNotExisted(domain::EventType& e) { return AddStreamIfNotExisted(e, e.Namespace()); }
  util::Status AddStreamIfNotExisted(domain::EventType& e, const std::string& ns) {
    if (StreamReady(ns)) {
      e.SetStreamAddedTrue();
      return util::Ok();
    }
    if (auto st = EnsureStream(ns, e.Subject()); !st) return st;
    MarkStreamReady(ns);
    e.SetStreamAddedTrue();
    return util::Ok();
  }

  // Work-queue retention: an acknowledged (or dropped) event leaves the
  // store, so the broker's store holds only what is still to be handled.
  util::Status EnsureStream(const std::string& ns, const std::string& subject) {
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, ns.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      bool work_queue = si->Config && si->Config->Retention == js_WorkQueuePolicy;
      jsStreamInfo_Destroy(si);
      if (work_queue) return util::Ok();
      return MoveToWorkQueue(ns, subject);
    }
    if (si) jsStreamInfo_Destroy(si);
    if (s != NATS_NOT_FOUND) return util::Fail(JSError(s, code));
    return AddWorkQueueStream(ns, subject);
  }

  util::Status AddWorkQueueStream(const std::string& ns, const std::string& subject) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = ns.c_str();
    const char* subjects[] = {subject.c_str()};
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Retention = js_WorkQueuePolicy;
    jsStreamInfo* si = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_AddStream(&si, js, &sc, nullptr, &code);
    if (si) jsStreamInfo_Destroy(si);
    if (s != NATS_OK) return util::Fail(JSError(s, code));
    logctl::Infof("stream added %s", ns);
    return util::Ok();
  }

  // A store from before work-queue retention kept every handled event. The
  // broker cannot change a stream's retention, so the events past the
  // consumer's acknowledgement floor (those that may still be unhandled) are
  // read, the stream made anew and they are stored again in their order;
  // the handled ones go. An event acknowledged out of order above the floor
  // comes again: delivery stays at least once.
  util::Status MoveToWorkQueue(const std::string& ns, const std::string& subject) {
    uint64_t floor = 0;
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, js, ns.c_str(), kDurable, nullptr, &code);
    if (s == NATS_OK) floor = ci->AckFloor.Stream;
    if (ci) jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK && s != NATS_NOT_FOUND) return util::Fail(JSError(s, code));
    jsStreamInfo* si = nullptr;
    s = js_GetStreamInfo(&si, js, ns.c_str(), nullptr, &code);
    if (s != NATS_OK) {
      if (si) jsStreamInfo_Destroy(si);
      return util::Fail(JSError(s, code));
    }
    uint64_t first = std::max(si->State.FirstSeq, floor + 1), last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    std::vector<std::string> pending;
    for (uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
      natsMsg* m = nullptr;
      s = js_GetMsg(&m, js, ns.c_str(), seq, nullptr, &code);
      if (s == NATS_NOT_FOUND) continue;  // a gap (deleted message)
      if (s != NATS_OK) return util::Fail(util::Error::Wrap(JSError(s, code), "reading " + ns + " for its move"));
      pending.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      natsMsg_Destroy(m);
    }
    if (s = js_DeleteStream(js, ns.c_str(), nullptr, &code); s != NATS_OK) return util::Fail(JSError(s, code));
    if (auto st = AddWorkQueueStream(ns, subject); !st) return st;
    for (const auto& body : pending) {
      jsPubAck* ack = nullptr;
      s = js_Publish(&ack, js, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr, &code);
      if (ack) jsPubAck_Destroy(ack);
      if (s != NATS_OK)
        return util::Fail(util::Error::Wrap(JSError(s, code), "storing an unhandled event of " + ns + " again"));
    }
    logctl::Infof("stream %s moved to work-queue retention; %d unhandled events kept", ns, pending.size());
    return util::Ok();
  }

  // The durable consumer is made explicitly: one the client library made
  // itself would be deleted again with the subscription, and the next start
  // would then deliver every stored message anew.
  // `ack_wait` gets the consumer's ack wait (nanoseconds; 0: the broker's
  // default).
  util::Status EnsureConsumer(const std::string& ns, const std::string& subject, int64_t& ack_wait) {
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci, js, ns.c_str(), kDurable, nullptr, &code);
    ack_wait = s == NATS_OK && ci && ci->Config ? ci->Config->AckWait : 0;
    if (ci) jsConsumerInfo_Destroy(ci);
    if (s == NATS_OK) return util::Ok();
    if (s != NATS_NOT_FOUND) return util::Fail(JSError(s, code));
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kDurable;
    cc.AckPolicy = js_AckExplicit;
    cc.FilterSubject = subject.c_str();
    ci = nullptr;
    s = js_AddConsumer(&ci, js, ns.c_str(), &cc, nullptr, &code);
    if (ci) jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK) return util::Fail(JSError(s, code));
    return util::Ok();
  }

  void StartConsumer(std::unique_ptr<domain::EventType> tmpl) {
    if (auto st = AddStreamIfNotExisted(*tmpl); !st) {
      logctl::Errorf("failed to add stream: %s", st.error().Message());
      return;
    }
    auto c = std::make_unique<StreamConsumer>();
    c->owner = this;
    c->ns = tmpl->Namespace();
    c->subject = tmpl->Subject();
    c->acked = {c->ns, c->subject, "ack"};
    c->naked = {c->ns, c->subject, "nak"};
    c->dropped = {c->ns, c->subject, "drop"};
    c->settings = c->ns == kPolicyNamespace ? *cfg.PolicyStreamConfig : *cfg.SensorStreamConfig;
    c->tmpl = std::move(tmpl);
    int64_t ack_wait = 0;
    if (auto st = EnsureConsumer(c->ns, c->subject, ack_wait); !st) {
      logctl::Errorf("failed to create the consumer of %s: %s", c->ns, st.error().Message());
      return;
    }
    // A consumer made elsewhere may wait less than the default for its
    // acknowledgements.
    if (ack_wait > 0) c->refresh = std::min<StreamConsumer::Clock::duration>(kRefreshWait, std::chrono::nanoseconds(ack_wait / 4));
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = c->ns.c_str();
    so.Consumer = kDurable;
    so.ManualAck = true;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&c->sub, pull_js, c->subject.c_str(), kDurable, nullptr, &so, &code);
    if (s != NATS_OK) {
      c->sub = nullptr;
      logctl::Errorf("failed to subscribe to %s: %s", c->subject, JSError(s, code).Message());
      return;
    }
    auto* raw = c.get();
    c->fetcher = std::jthread([this, raw](std::stop_token st) { FetchLoop(*raw, st); });
    consumers.push_back(std::move(c));
  }

  // One turn takes what the broker holds, up to the room left, without
  // waiting; a turn that found nothing waits for a single message and
  // returns the moment it comes. (The library's fetch of a batch, once it
  // finds nothing, waits until the whole batch came or its wait ran out:
  // a lone event on an idle queue lay there for most of that wait.)
  static natsStatus FetchOnce(StreamConsumer& c, natsMsgList& list, int want, bool wait, jsErrCode& code) {
    if (wait) return natsSubscription_Fetch(&list, c.sub, 1, kFetchWaitMs, &code);
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = want;
    req.NoWait = true;
    req.Expires = kFetchWaitMs * 1'000'000;  // the bound if the broker never answers
    const natsStatus s = natsSubscription_FetchRequest(&list, c.sub, &req);
    // The broker's "no messages" answer: nothing waits.
    return s == NATS_NOT_FOUND ? NATS_TIMEOUT : s;
  }

  void FetchLoop(StreamConsumer& c, std::stop_token st) {
    bool wait = true;
    while (!st.stop_requested()) {
      int want = 0;
      {
        // Back-pressure: while as many messages as the consumer may hold
        // are unsettled, nothing more is fetched, and nothing is dropped.
        std::unique_lock l(c.mu);
        auto has_room = [&] { return c.running + static_cast<int>(c.waiting.size()) < c.Capacity(); };
        KeepInHandAlive(c);
        while (!c.room.wait_for(l, st, c.refresh, has_room) && !st.stop_requested()) KeepInHandAlive(c);
        if (st.stop_requested()) break;
        want = c.Capacity() - c.running - static_cast<int>(c.waiting.size());
      }
      natsMsgList list{};
      jsErrCode code = static_cast<jsErrCode>(0);
      natsStatus s = FetchOnce(c, list, want, wait, code);
      wait = !(s == NATS_OK && list.Count > 0);
      if (s == NATS_OK && list.Count > 0) {
        auto now = StreamConsumer::Clock::now();
        std::vector<natsMsg*> start;
        {
          std::lock_guard g(c.mu);
          for (int i = 0; i < list.Count; ++i) {
            c.waiting.emplace_back(list.Msgs[i], now);
            list.Msgs[i] = nullptr;
          }
          while (c.running < c.Workers() && !c.waiting.empty()) {
            start.push_back(c.waiting.front().first);
            c.waiting.pop_front();
            ++c.running;
          }
        }
        for (natsMsg* m : start) StartWorker(c, m);
      }
      natsMsgList_Destroy(&list);
      if (s != NATS_OK && s != NATS_TIMEOUT && !st.stop_requested()) {
        // Broker away (being restarted) or the connection reconnecting.
        logctl::Debugf("fetching from %s: %s", c.subject, JSError(s, code).Message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // Messages fetched and waiting behind slow work, or being processed by
  // it: their ack wait starts again, so that the broker does not deliver
  // them a second time meanwhile (a second processing of the same event).
  // Called with the consumer's lock held, on every turn of the fetch loop.
  static void KeepInHandAlive(StreamConsumer& c) {
    auto now = StreamConsumer::Clock::now();
    auto refresh = [&](natsMsg* m, StreamConsumer::Clock::time_point& since) {
      if (now - since < c.refresh) return;
      (void)c.owner->Answer(m, kInProgress);
      since = now;
    };
    for (auto& [m, since] : c.waiting) refresh(m, since);
    for (auto& [m, since] : c.processing) refresh(m, since);
  }

  // What JetStream takes on a delivered message's reply subject: done,
  // failed (deliver again), still in hand.
  static constexpr std::string_view kAck = "+ACK", kNak = "-NAK", kInProgress = "+WPI";

  // Answers a delivered message on `conn`, not on the pull connection that
  // delivered it: there each answer would be a write of its own, here a
  // worker's answers join the flusher's next write, in the order they are
  // made (a refresh, a negative acknowledgement and an acknowledgement of
  // one message never overtake each other).
  natsStatus Answer(natsMsg* m, std::string_view what) {
    const char* reply = natsMsg_GetReply(m);
    if (!reply || !*reply) return NATS_INVALID_ARG;  // not a delivery of a consumer
    return natsConnection_Publish(conn, reply, what.data(), static_cast<int>(what.size()));
  }

  // A message in a worker's hands: listed for the keep-alive until Settle.
  struct InHand {
    StreamConsumer& c;
    natsMsg* m;
    bool listed = true;
    InHand(StreamConsumer& consumer, natsMsg* msg) : c(consumer), m(msg) {
      std::lock_guard g(c.mu);
      c.processing.emplace_back(m, StreamConsumer::Clock::now());
    }
    // Before the message is acknowledged or given back: the keep-alive
    // never touches a settled message.
    void Settle() {
      if (!std::exchange(listed, false)) return;
      std::lock_guard g(c.mu);
      std::erase_if(c.processing, [&](const auto& e) { return e.first == m; });
    }
    ~InHand() { Settle(); }
  };

  // Settled messages a worker frees together. The library hands each freed
  // message to its collector thread, waking it when it sleeps: freed one at
  // a time by several workers, nearly every message cost a wake-up of that
  // thread and a turn on its lock. A settled message is only memory (its
  // answer has been written), so freeing it a little later changes nothing
  // the broker sees.
  struct Settled {
    static constexpr size_t kBatch = 32;
    std::array<natsMsg*, kBatch> msgs{};
    size_t n = 0;
    void Add(natsMsg* m) {
      msgs[n++] = m;
      if (n == kBatch) Free();
    }
    void Free() {
      for (size_t i = 0; i < n; ++i) natsMsg_Destroy(msgs[i]);
      n = 0;
    }
    ~Settled() { Free(); }
  };

  // A worker handles `m`, then whatever the fetcher has left waiting, until
  // none waits.
  void StartWorker(StreamConsumer& c, natsMsg* first) {
    auto posted = pool->Post([this, &c, first] {
      Settled settled;
      natsMsg* m = first;
      while (m) {
        try {
          Handle(c, m);
        } catch (...) {
          // Handle catches what processing throws; this is a failure of the
          // bookkeeping itself: the message comes again after the ack wait.
          logctl::Errorf("handling an event of %s failed", c.subject);
        }
        settled.Add(m);
        m = nullptr;
        std::lock_guard g(c.mu);
        if (!c.closing && !c.waiting.empty()) {
          natsMsg* next = c.waiting.front().first;
          c.waiting.pop_front();
          m = next;
        } else {
          --c.running;
        }
        c.room.notify_all();
      }
    });
    if (!posted) {
      natsMsg_Destroy(first);  // closing: the broker delivers it again after its ack wait
      c.unsettled.fetch_add(1);
      std::lock_guard g(c.mu);
      --c.running;
      c.room.notify_all();
    }
  }

  // The message stays the caller's, to free once this returns or throws.
  void Handle(StreamConsumer& c, natsMsg* m) {
    InHand hand(c, m);
    domain::QueueMessage msg{natsMsg_GetSubject(m),
                             std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)))};
    jsMsgMetaData* meta = nullptr;
    natsStatus s = natsMsg_GetMetaData(&meta, m);
    if (s != NATS_OK) {
      // Left unacknowledged: the broker delivers it again after its ack wait.
      logctl::Errorf("failed to retrieve %s meta: %s", msg.Subject, NatsError(s).Message());
      c.unsettled.fetch_add(1);
      return;
    }
    uint64_t delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
    if (delivered > static_cast<uint64_t>(c.settings.MaxRetryPerMessage)) {
      logctl::Errorf("%s exceeded in max retry per message", msg.Subject);
      hand.Settle();
      if (s = Answer(m, kAck); s != NATS_OK) {
        logctl::Errorf("acknowledge dropped event %s err %s", msg.Subject, NatsError(s).Message());
        c.unsettled.fetch_add(1);
      }
      counter->Inc(c.dropped);
    } else {
      auto st = Process(c, msg);
      hand.Settle();
      if (!st) {
        logctl::Errorf("handle event %s err %s", msg.Subject, st.error().Message());
        (void)Answer(m, kNak);
        c.unsettled.fetch_add(1);
        counter->Inc(c.naked);
      } else if (s = Answer(m, kAck); s != NATS_OK) {
        // Not sent: the broker delivers the event again after its ack wait.
        logctl::Errorf("acknowledge event %s err %s", msg.Subject, NatsError(s).Message());
        c.unsettled.fetch_add(1);
      } else {
        counter->Inc(c.acked);
      }
    }
  }

  // An event's processing; what it throws fails it like an error would, so
  // that the event is sent again up to its limit.
  util::Status Process(StreamConsumer& c, const domain::QueueMessage& msg) {
    try {
      return c.tmpl->Process(msg, *deps.Queue, *deps.DBRepo, *deps.ConfigurationManagerApplier);
    } catch (const std::exception& e) {
      return util::Fail(util::Sprintf("processing failed: %s", e.what()));
    } catch (...) {
      return util::Fail("processing failed: unknown exception");
    }
  }

  // Acknowledgements are sent without waiting, and the broker applies them
  // after its reply to a flush; an event handled just before a clean stop
  // would be delivered again at the next start. So the stop waits (up to
  // two seconds) until the broker's count of unacknowledged deliveries is
  // down to the ones this client left unacknowledged on purpose.
  void WaitForAcknowledgements() {
    if (!conn || consumers.empty()) return;
    if (natsConnection_FlushTimeout(conn, 2000) != NATS_OK) return;  // broker away: it redelivers
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& c : consumers) {
      while (std::chrono::steady_clock::now() < deadline) {
        jsConsumerInfo* ci = nullptr;
        natsStatus s = js_GetConsumerInfo(&ci, js, c->ns.c_str(), kDurable, nullptr, nullptr);
        bool settled = s != NATS_OK || ci->NumAckPending <= c->unsettled.load();
        if (ci) jsConsumerInfo_Destroy(ci);
        if (settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  void Close() {
    {
      std::lock_guard g(conn_mu);
      if (closed) return;
      closed = true;
      connected.store(false, std::memory_order_release);
    }
    for (auto& c : consumers)
      if (c->fetcher.joinable()) c->fetcher.request_stop();
    for (auto& c : consumers)
      if (c->fetcher.joinable()) c->fetcher.join();
    for (auto& c : consumers) {
      std::lock_guard g(c->mu);
      c->closing = true;  // workers finish their event and take no other
    }
    if (pool) pool->Stop();  // processing under way finishes
    for (auto& c : consumers) c->DropWaiting();
    WaitForAcknowledgements();
    consumers.clear();
    if (reset_task.joinable()) {
      reset_task.request_stop();
      reset_task.join();
    }
    if (js) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = 5000;
      if (natsStatus s = js_PublishAsyncComplete(js, &po); s != NATS_OK)
        logctl::Errorf("events published but not confirmed by the broker at close: %s", NatsError(s).Message());
      jsCtx_Destroy(js);
      js = nullptr;
    }
    if (pull_js) jsCtx_Destroy(pull_js);
    pull_js = nullptr;
    for (natsConnection** c : {&pull, &conn}) {
      if (!*c) continue;
      natsConnection_Close(*c);
      natsConnection_Destroy(*c);
      *c = nullptr;
    }
    if (broker) broker->Stop();
  }
};

util::Result<std::unique_ptr<NatsClient>> NatsClient::NewNatsClientWithEmbededServer(
    const NatsServiceConfig& cfg, counters::Registry* registry, std::shared_ptr<domain::QueueEventRepo> db,
    std::shared_ptr<domain::ConfigurationManagerApplier> applier, std::shared_ptr<vxsync::Channel<bool>> reset) {
  if (!cfg.Private || !cfg.Logging || !cfg.PolicyStreamConfig || !cfg.SensorStreamConfig || cfg.AppName.empty())
    return util::Fail("the queue configuration has not been validated");
  if (!db || !applier) return util::Fail("the queue needs the sensor database and the configuration manager");
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->program = FindBrokerProgram();
  if (impl->program.empty()) return util::Fail("nats-server not found (Debian package nats-server)");
  if (auto st = impl->StartBroker(); !st) return util::Fail(st.error());
  impl->deps.DBRepo = std::move(db);
  impl->deps.ConfigurationManagerApplier = std::move(applier);
  impl->reset = std::move(reset);
  impl->counter =
      std::make_shared<counters::CounterVec>("tavrin", "async_queue_msg_count", "tavrin async msg queue count",
                                             std::vector<std::string>{"namespace", "subject", "type"});
  if (registry) (void)registry->Register(impl->counter);
  std::unique_ptr<NatsClient> client(new NatsClient(std::move(impl)));
  client->impl_->deps.Queue = client.get();
  return client;
}

NatsClient::NatsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NatsClient::~NatsClient() { Close(); }

util::Status NatsClient::InitConnection() { return impl_->InitConnection(); }

util::Status NatsClient::Subscribe() {
  if (auto st = impl_->InitConnection(); !st) return st;
  if (!impl_->consumers.empty()) return util::Ok();
  if (impl_->reset && !impl_->reset_task.joinable()) {
    impl_->reset_task = std::jthread([impl = impl_.get()](std::stop_token st) {
      while (impl->reset->Receive(st)) impl->counter->Reset();
    });
  }
  const auto& p = *impl_->cfg.PolicyStreamConfig;
  const auto& s = *impl_->cfg.SensorStreamConfig;
  auto threads = static_cast<size_t>(p.MaxNumberOfWorkers + s.MaxNumberOfWorkers);
  impl_->pool = std::make_unique<vxsync::BlockingPool>(threads, threads, "queue");
  apidclient::SimpleRemoteUserContext none;
  impl_->StartConsumer(NewPolicyUpdateEvent({}, none));
  impl_->StartConsumer(NewSensorApplyEvent("", none));
  return util::Ok();
}

util::Status NatsClient::Publish(domain::Event& event, bool async) {
  if (auto st = impl_->InitConnection(); !st) return st;
  const std::string ns = event.Namespace();
  if (auto st = impl_->AddStreamIfNotExisted(event, ns); !st) return st;
  auto body = event.Serialize();
  if (!body) return util::Fail(util::Errorf("serialization err for %v", body.error()));
  const std::string subject = event.Subject();
  natsStatus s;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (async) {
    s = js_PublishAsync(impl_->js, subject.c_str(), body->data(), static_cast<int>(body->size()), nullptr);
  } else {
    jsPubAck* ack = nullptr;
    s = js_Publish(&ack, impl_->js, subject.c_str(), body->data(), static_cast<int>(body->size()), nullptr, &code);
    if (ack) jsPubAck_Destroy(ack);
  }
  if (s != NATS_OK) return util::Fail(JSError(s, code));
  impl_->CountPublished(ns, subject);
  return util::Ok();
}

void NatsClient::Close() { impl_->Close(); }

std::shared_ptr<counters::CounterVec> NatsClient::MessageCounter() const { return impl_->counter; }

int NatsClient::BrokerPort() const { return impl_->port.load(); }

pid_t NatsClient::BrokerPid() const { return impl_->broker ? impl_->broker->pid() : -1; }

}  // namespace tavrin::pkg::queue
