/*
 * Runs both ends of the sensor link: it accepts websocket connections from sensors, or dials a
 * server and redials when the connection ends. Each connection first goes through a challenge
 * exchange in which both sides prove they know the community string. The accepting side lists a
 * connection by identity only after that, while a dialled one is listed at once. Sending looks the
 * connection up in this table. The exchanges are coroutines on the I/O pool, and connect callbacks
 * run on the handler pool. Stop closes what is listed, dialled or authenticating, and a shared
 * lifetime object stops late work from using a destroyed messenger.
 */
#include "lib/messaging/imp/messenger.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/httputil/httputil.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/imp/auth.h"
#include "lib/messaging/imp/awaitable.h"
#include "lib/messaging/imp/connection.h"
#include "lib/messaging/wshttp/wshttp.h"
#include "lib/util/gofmt.h"
#include "lib/vxsync/io.h"
#include "lib/vxsync/pool.h"
#include "web/router.h"

namespace tavrin::messaging::imp {

namespace {

constexpr std::string_view kGenericError = "An error occurred. Check the application logs for details.";
// Starts with a space because the reconnect warning puts it straight after a full stop; otherwise
// that place stays empty.
constexpr std::string_view kNameMismatchHint =
    " Next steps: clear tavrin.server_sslname on the sensor and check again after vantrel-managementd automatically "
    "restarts.";

// The text goes into both fields. Callers pass only general wording and log the details
// themselves.
util::Status ErrorReply(webctx::Context& c, int status, std::string_view text) {
  httputil::ErrorResp e;
  e.Message = std::string(text);
  e.Title = std::string(text);
  return c.JSON(status, vxjson::MustEncode(e));
}

// Callers use it as AppMessenger, and its connections report back to it as ConnectionOwner. It has
// three mutexes, for the topic handlers, the connection table and the stop state; no method here
// takes one while holding another, and new code should keep it so.
class messenger final : public AppMessenger, public ConnectionOwner {
 public:
  messenger(Config c, vxsync::IoPool& io, vxsync::BlockingPool& handlers)
      : config_(std::move(c)), io_(io), handlers_(handlers) {
    // The four functions set in this constructor are defaults that the Set methods can replace,
    // for instance to run without a network.
    new_client_socket_ = [this](const wshttp::Config& h) -> util::Result<Dialled> {
      auto d = wshttp::CreateWebSocketClientConnection(io_, h);
      if (!d) return std::unexpected(d.error());
      return Dialled{std::move(d->ws), std::move(d->local_identity)};
    };
    identity_ = [](const wshttp::Config& h, webctx::Context& c) { return wshttp::GetVerifiedDeviceIdentity(h, c); };
    upgrade_ = [](webctx::Context& c, auto done) {
      // A foreign origin is answered with 403 here and also returned as an error, so the caller
      // must check whether a reply has been sent before writing its own.
      if (auto st = wshttp::CheckOrigin(c.RequestHeaders().Get("Origin"), c.Host()); !st) {
        (void)c.String(403, "Forbidden");
        return st;
      }
      return wshttp::UpgradeSocket(c, std::move(done));
    };
    sleep_ = [this](std::chrono::milliseconds d) {
      // Waits on the condition variable instead of sleeping, so Stop ends the wait early. The
      // predicate ignores spurious wake-ups and returns at once if the messenger is already
      // stopped.
      std::unique_lock l(stop_mu_);
      stop_cv_.wait_for(l, d, [this] { return stopped_; });
    };
  }

  // Work it started reaches it only inside an entry of life_: once ended,
  // pending exchanges and posted calls find it gone and only close their
  // connections, and no callback runs after the destructor returns.
  ~messenger() override {
    Stop();
    life_->End();
  }

  // ---- Messenger ----

  void AddTopicHandler(std::string topic, TopicHandler h) override {
    std::unique_lock l(handlers_mu_);
    // A second handler for the same topic replaces the first.
    topic_handlers_[std::move(topic)] = std::move(h);
  }

  void ConfigureServerHandler(web::App& app) override {
    // The route can outlive the messenger.
    app.GET(config_.HTTPOptions.URLPath, [this, life = life_](webctx::Context& c) {
      // The entry is held until HandleSensor returns. The refusal below uses a free function and
      // no member, since the messenger may already be gone.
      auto in = life->Enter();
      if (!in) {
        logctl::Warnf("Sensor connection refused: the link is stopped");
        return ErrorReply(c, 503, kGenericError);
      }
      return HandleSensor(c);
    });
  }

  const Config& GetConfig() const override { return config_; }

  ConnectionPtr GetConnection(std::string_view identity) const override {
    // The shared pointer is copied under the lock, so the caller can go on using the connection
    // after it has left the table, though it may be closed by then.
    std::shared_lock l(lock_);
    auto it = client_connections_.find(identity);
    return it == client_connections_.end() ? nullptr : it->second;
  }

  std::optional<std::any> GetConnectionProperty(std::string_view identity, std::string_view key) const override {
    std::shared_lock l(lock_);
    auto it = client_connections_.find(identity);
    // An unknown identity and a missing property both give nullopt, but only the missing property
    // is logged.
    if (it == client_connections_.end()) return std::nullopt;
    auto v = it->second->Property(key);
    if (!v) logctl::Warnf("attempt to lookup nonexistent property: %v", key);
    return v;
  }

  void InvokeTopicHandler(const ConnectionPtr& c, Message m) override {
    TopicHandler h;
    {
      // The handler is copied under the lock and called outside it, so it may add handlers itself,
      // and a slow one does not hold up other topics.
      std::shared_lock l(handlers_mu_);
      auto it = topic_handlers_.find(m.Topic);
      if (it != topic_handlers_.end()) h = it->second;
    }
    if (!h) {
      logctl::Warnf("Unknown message topic from client id %v topic %v", m.MessageID, m.Topic);
      // The message is dropped here, so no handler is left to close its stream.
      if (m.Stream) (void)m.Stream->Close();
      return;
    }
    h(c, std::move(m));
  }

  bool IsConnected(std::string_view identity) const override {
    std::shared_lock l(lock_);
    return client_connections_.contains(identity);
  }

  // Blocks its thread, dialling and serving one connection after another. It returns once stopped,
  // or after the first attempt when no retry is configured. A failed dial is logged and retried,
  // not returned, so Ok does not mean that a connection was ever made.
  util::Status ListenToServer(std::string server_identity) override {
    const auto& h = config_.HTTPOptions;
    for (;;) {
      if (Stopped()) return util::Ok();
      logctl::Infof("Opening connection to %v", h.BindAddress);
      std::optional<util::Error> dial_error;
      auto d = new_client_socket_(h);
      if (d) {
        auto conn = NewConnection(io_, handlers_, std::move(d->ws), DialledOptions(server_identity, d->local_identity),
                                  this, life_);
        logctl::Infof("Using local identity %v", d->local_identity);
        {
          std::unique_lock l(lock_);
          // Listed before the exchange has run, so on the dialling side a lookup can find a
          // connection that is not yet authenticated.
          client_connections_[server_identity] = conn;
        }
        {
          std::lock_guard g(stop_mu_);
          dialled_ = conn;
        }
        // Checked after dialled_ is set, which closes the gap with Stop: either Stop sees dialled_
        // and closes the connection, or this check sees the flag. ProcessMessages then blocks
        // until the connection ends.
        if (!Stopped()) conn->ProcessMessages(*this);
        {
          std::lock_guard g(stop_mu_);
          dialled_.reset();
        }
        std::unique_lock l(lock_);
        auto it = client_connections_.find(server_identity);
        // Erased only if the entry is still this connection, since another one may have been
        // stored under the same identity meanwhile.
        if (it != client_connections_.end() && it->second == conn) client_connections_.erase(it);
      } else {
        dial_error = d.error();
      }
      if (Stopped()) return util::Ok();
      // Intervals below 1000 ms mean no retry: 999 ends the loop here, 1000 redials after a
      // second.
      if (config_.ReconnectInterval < 1000) {
        logctl::Infof("no retry configured");
        return util::Ok();
      }
      std::string hint;
      if (dial_error && dial_error->Is(wshttp::ErrServerNameMismatch)) hint = kNameMismatchHint;
      const auto interval = std::chrono::milliseconds(config_.ReconnectInterval);
      // A connection that was opened and later ended has no dial error, so the other branch prints
      // "<nil>" in its place.
      if (dial_error)
        logctl::Warnf("Connection unexpectedly closed (%v).%s Reconnecting after timeout %v", *dial_error, hint,
                      interval);
      else
        logctl::Warnf("Connection unexpectedly closed (%v).%s Reconnecting after timeout %v", "<nil>", hint, interval);
      // Stop cuts the default wait short, and the check at the top of the loop then returns.
      sleep_(interval);
    }
  }

  // Makes one attempt without retries and returns as soon as the connection is started, while it
  // runs on. If dialling fails, the error is returned and `ended` is not called. dialled_ is not
  // set here; Stop finds this connection through the table.
  util::Status ConnectOnce(std::string server_identity, std::move_only_function<void()> ended) override {
    const auto& h = config_.HTTPOptions;
    auto d = new_client_socket_(h);
    if (!d) return std::unexpected(d.error());
    auto conn = NewConnection(io_, handlers_, std::move(d->ws), DialledOptions(server_identity, d->local_identity),
                              this, life_);
    {
      std::unique_lock l(lock_);
      client_connections_[server_identity] = conn;
    }
    conn->Start([this, life = life_, conn, server_identity, ended = std::move(ended)]() mutable {
      // The entry and the table lock both end with this block, so neither is held when `ended` is
      // called.
      if (auto in = life->Enter()) {
        std::unique_lock l(lock_);
        auto it = client_connections_.find(server_identity);
        if (it != client_connections_.end() && it->second == conn) client_connections_.erase(it);
      }
      // The caller's, outside the messenger's life: it may destroy the
      // messenger, or run after it is gone.
      if (ended) ended();
    });
    return util::Ok();
  }

  // The callbacks are called through copies: one may destroy the messenger.
  void OnConnect(const ConnectionPtr& c) override {
    if (auto f = on_connect_) f(c);
  }
  void OnDisconnect(const ConnectionPtr& c) override {
    if (auto f = on_disconnect_) f(c);
  }
  void OnPing(const ConnectionPtr& c) override {
    // Posted to the handler pool so that a slow callback does not hold up the caller. If the pool
    // does not take the task, this ping is skipped.
    if (!on_ping_) return;
    (void)handlers_.TryPost([this, life = life_, c] {
      if (auto in = life->Enter()) {
        if (auto f = on_ping_) f(c);
      }
    });
  }

  util::Status SendMessage(std::string_view identity, Message m) override {
    auto c = GetConnection(identity);
    if (!c) return util::Fail(ErrNotConnected);
    return c->SendMessage(std::move(m));
  }
  util::Result<Message> SendMessageWithReply(std::string_view identity, Message m) override {
    // The table lock is released before the call, so waiting for a reply blocks no other lookup or
    // new connection.
    auto c = GetConnection(identity);
    if (!c) return util::Fail(ErrNotConnected);
    return c->SendMessageWithReply(std::move(m));
  }

  void SetOnConnect(OnStateChangeFunc f) override { on_connect_ = std::move(f); }
  void SetOnDisconnect(OnStateChangeFunc f) override { on_disconnect_ = std::move(f); }
  void SetOnPing(OnStateChangeFunc f) override { on_ping_ = std::move(f); }

  // A snapshot in sorted order; connections may come and go as soon as the lock is released.
  std::vector<std::string> GetRemoteIdentities() const override {
    std::shared_lock l(lock_);
    std::vector<std::string> out;
    for (const auto& [id, c] : client_connections_) out.push_back(id);
    return out;
  }

  // Gathers the connections under the locks and closes them with none held, because the callbacks
  // that run when a connection ends take the table lock themselves. A connection can be gathered
  // more than once: one dialled and still authenticating is in dialled_, authenticating_ and the
  // table.
  void Stop() override {
    LinkConnectionPtr dialled;
    std::vector<ConnectionPtr> all;
    {
      std::lock_guard g(stop_mu_);
      // Nothing sets this back to false, so a stopped messenger cannot be started again.
      stopped_ = true;
      dialled = dialled_;
      // Not listed yet: without this their exchange would wait out a reply
      // time-out.
      all.assign(authenticating_.begin(), authenticating_.end());
    }
    stop_cv_.notify_all();
    if (dialled) dialled->Close();
    {
      std::shared_lock l(lock_);
      for (const auto& [id, c] : client_connections_) all.push_back(c);
    }
    for (auto& c : all) c->Close();
  }

  // ---- AppMessenger ----

  void SetNewClientSocket(NewClientSocketFunc f) override { new_client_socket_ = std::move(f); }
  void SetSleep(std::function<void(std::chrono::milliseconds)> f) override { sleep_ = std::move(f); }
  void SetIdentityFunc(IdentityFunc f) override { identity_ = std::move(f); }
  void SetUpgradeFunc(UpgradeFunc f) override { upgrade_ = std::move(f); }

  // Takes over a socket whose peer has been identified but has not yet proved the community
  // string. The connection is started first so that it can carry the exchange, and it enters the
  // table only when ServerAuthentication succeeds.
  void Accept(std::string identity, std::string challenge, std::unique_ptr<wshttp::WebSocket> ws) override {
    ConnectionOptions o;
    o.remote_identity = identity;
    o.reply_timeout_ms = config_.ReplyTimeout;
    o.timeout_ms = config_.HTTPOptions.Timeout;
    o.refusals = refusals_;
    auto conn = NewConnection(io_, handlers_, std::move(ws), o, this, life_);
    conn->Start([this, life = life_, conn, identity] {
      auto in = life->Enter();
      if (!in) return;
      logctl::Infof("Done processing messages for %v", identity);
      std::unique_lock l(lock_);
      auto it = client_connections_.find(identity);
      // A connection that failed its exchange, or was replaced by a newer one, is not the one
      // listed. Without the comparison its end would remove the sensor's working connection.
      if (it != client_connections_.end() && it->second == conn) {
        client_connections_.erase(it);
        conn->SetInConnectionList(false);
      }
    });
    if (!BeginAuthentication(conn)) return;
    // The coroutine takes its arguments by value because it goes on after this call has returned.
    asio::co_spawn(io_.Context(), ServerAuthentication(life_, conn, std::move(identity), std::move(challenge)),
                   AuthenticationDone(conn));
  }

  std::string String() const override { return util::Sprintf("%p", static_cast<const void*>(this)); }

  // ---- ConnectionOwner ----

  void AnswerChallenge(const LinkConnectionPtr& c, Message m) override {
    // The dialling side's counterpart of Accept: the server's challenge starts the exchange, and
    // the message is kept because the answer is sent as a reply to it.
    if (!BeginAuthentication(c)) return;
    asio::co_spawn(io_.Context(), ClientAuthentication(life_, c, std::move(m)), AuthenticationDone(c));
  }

 private:
  // The options of a connection this side dialled.
  ConnectionOptions DialledOptions(const std::string& server_identity, const std::string& local_identity) const {
    // No refusal log is passed, unlike in Accept: that log limits what unauthenticated peers can
    // cause, while here this side chose whom to dial.
    ConnectionOptions o;
    o.remote_identity = server_identity;
    o.local_identity = local_identity;
    o.is_client = true;
    o.reply_timeout_ms = config_.ReplyTimeout;
    o.timeout_ms = config_.HTTPOptions.Timeout;
    return o;
  }

  bool Stopped() {
    std::lock_guard g(stop_mu_);
    return stopped_;
  }

  // Notes a connection whose exchange starts, so that Stop closes it; once
  // stopped it is closed instead and false returned.
  bool BeginAuthentication(const LinkConnectionPtr& c) {
    {
      // The flag is tested and the connection added under one lock, the same under which Stop sets
      // the flag and copies the set. A connection is therefore either copied by Stop or refused
      // here.
      std::lock_guard g(stop_mu_);
      if (!stopped_) {
        authenticating_.insert(c);
        return true;
      }
    }
    c->Close();
    return false;
  }

  // The completion of an exchange's coroutine, whichever way it ended.
  std::function<void(std::exception_ptr)> AuthenticationDone(LinkConnectionPtr c) {
    return [this, life = life_, c = std::move(c)](const std::exception_ptr& e) {
      // Done before entering the life, since it needs only the connection. A failed exchange that
      // ended without an exception has closed its connection itself, and a successful one must
      // stay open.
      if (e) c->Close();
      auto in = life->Enter();
      if (!in) return;
      if (e) logctl::Errorf("link: the authentication of %v failed with an exception", c->RemoteIdentity());
      std::lock_guard g(stop_mu_);
      // Until this runs the set keeps the connection alive and within reach of Stop.
      authenticating_.erase(c);
    };
  }

  // Refuses with a plain HTTP reply for as long as that is possible: 401 without an identity, 500
  // without a challenge. Only when both are at hand is the request upgraded and the socket passed
  // to Accept.
  util::Status HandleSensor(webctx::Context& c) {
    // Who asks: the peer's address, or for a unix socket the peer process's
    // credentials ("user://pid_N/uid_N/gid_N"). Each request is logged once
    // its identity is verified; the others only as rate-limited refusals.
    auto identity = identity_(config_.HTTPOptions, c);
    if (!identity) {
      refusals_->Warnf("identity", "remote id failed %v (sensor link request from %v)", identity.error(),
                       c.RemoteAddr());
      return ErrorReply(c, 401, "Can not determine remote identity");
    }
    logctl::Infof("sensor link request from %v", c.RemoteAddr());
    // Made before the upgrade, while a failure can still be answered over HTTP.
    auto challenge = generateChallenge();
    if (!challenge) {
      logctl::Errorf("Failed to generate challenge %v", challenge.error());
      return ErrorReply(c, 500, kGenericError);
    }
    // The hand-off completes later, on the I/O pool.
    auto st = upgrade_(c, [this, life = life_, id = *identity, ch = *challenge](auto ws) mutable {
      auto in = life->Enter();
      if (!in) return;  // the socket, if any, closes with it
      if (!ws) {
        refusals_->Warnf("upgrade", "Websocket upgrade failed %v", ws.error());
        return;
      }
      Accept(std::move(id), std::move(ch), std::move(*ws));
    });
    if (!st) {
      refusals_->Warnf("upgrade", "Websocket upgrade failed %v", st.error());
      // When the upgrade step has already replied, as with the 403 for a foreign origin, a second
      // reply must not be written, and the request counts as handled.
      if (!c.Committed()) return ErrorReply(c, 500, kGenericError);
    }
    return util::Ok();
  }

  void CloseFailed(const LinkConnectionPtr& c) { c->Close(); }

  // The exchanges run as detached coroutines that can outlive the
  // messenger: each step from one co_await to the next runs inside an entry
  // of `life` (left before every co_await), and a step that finds the
  // messenger gone only closes the connection.

  asio::awaitable<void> ServerAuthentication(std::shared_ptr<Lifetime> life, LinkConnectionPtr conn,
                                             std::string identity, std::string challenge) {
    // The accepting side of a five-message exchange: it sends a challenge, receives the sensor's
    // response with a challenge of its own, sends its response to that, receives an
    // acknowledgement and sends a last one. Each message but the first is a reply to the one
    // before, which is how the two coroutines stay in step.
    auto ex = co_await asio::this_coro::executor;
    auto in = life->Enter();
    if (!in) co_return conn->Close();
    // Refers into the messenger, so it may be read only between Enter and Leave.
    const auto& secret = config_.CommunityString;
    // Messages are built in named variables: temporaries inside co_await
    // expressions are destroyed twice by this compiler.
    serverChallengeMessage sc{challenge, config_.ReplyTimeout};
    Message out = NewJSONMessage(std::string(kAuthenticationTopic), sc);
    in.Leave();
    auto r = co_await AsyncSendWithReply(ex, *conn, std::move(out));
    // The messenger may have been destroyed during the wait, so the entry is renewed before any
    // member is used, even for logging.
    if (!(in = life->Enter())) co_return conn->Close();
    if (!r) {
      refusals_->Warnf("auth2", "auth2 failed %v", r.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    clientResponseAndChallengeMessage answer;
    if (auto st = r->UnmarshalMsgJSON(answer); !st) {
      refusals_->Warnf("auth3", "auth3 failed %v", st.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // The expected value is computed from the identity established over HTTP, this challenge and
    // the secret. A sensor with another community string, or one that used another name for
    // itself, fails alike, so the warning mentions both.
    if (answer.ClientResponse != calculateChallengeResponse(identity, challenge, secret)) {
      refusals_->Warnf("mismatch", "auth failure during sensor connect: remote identity or community string mismatch "
                       "(sensor %v: invalid client challenge response)",
                       identity);
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // Proves to the sensor that the server knows the secret too. It is sent only after the
    // sensor's own response has matched.
    serverResponseMessage sr{calculateChallengeResponse(identity, answer.ClientChallenge, secret)};
    Message response = NewJSONReplyMessage(*r, sr);
    in.Leave();
    auto ack = co_await AsyncSendWithReply(ex, *conn, std::move(response));
    if (!(in = life->Enter())) co_return conn->Close();
    if (!ack) {
      refusals_->Warnf("auth5", "auth5 failed %v", ack.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    authFlowAckMessage a;
    if (auto st = ack->UnmarshalMsgJSON(a); !st) {
      refusals_->Warnf("ack", "auth ack deserialize failed %v", st.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    if (!a.AuthSuccess) {
      refusals_->Warnf("nack", "auth ack not successful (sensor %v: client reports unsuccessful ACK to challenge)",
                       identity);
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // Set before the connection is listed, so lookups on this side find only authenticated
    // connections.
    conn->SetAuthenticated(true);
    ConnectionPtr older;
    {
      // The newest connection wins: a sensor that redials before its old connection has ended
      // replaces it. Removal and insertion share one lock, so no lookup sees the identity missing
      // in between.
      std::unique_lock l(lock_);
      auto it = client_connections_.find(identity);
      if (it != client_connections_.end()) {
        logctl::Warnf("A connection already exists for %v. Closing older, existing connection.", identity);
        older = it->second;
        // Cleared here because the old connection's end callback will find another one listed and
        // leave the flag alone.
        older->SetInConnectionList(false);
        client_connections_.erase(it);
      }
      client_connections_[identity] = conn;
      conn->SetInConnectionList(true);
    }
    // Never closed under the table's lock.
    if (older) (void)handlers_.Post([older] { older->Close(); });
    // Sent only after listing, so when the sensor learns that it is connected, the server can
    // already send to it.
    authFlowAckMessage yes{true};
    Message last = NewJSONReplyMessage(*ack, yes);
    in.Leave();
    auto sent = co_await AsyncSend(ex, *conn, std::move(last));
    if (!(in = life->Enter())) co_return conn->Close();
    // The connect callback is not called in this case; the end callback from Accept takes the
    // connection out of the table.
    if (!sent) co_return;  // listed until it ends
    conn->SetDidConnect(true);
    PostConnected(life, conn);
  }

  asio::awaitable<void> ClientAuthentication(std::shared_ptr<Lifetime> life, LinkConnectionPtr conn,
                                             Message challenge) {
    // The dialling side of the exchange, answering the steps of ServerAuthentication one by one.
    // Failures close the connection, which ends ProcessMessages, so ListenToServer goes on to
    // redial if a retry is configured.
    auto ex = co_await asio::this_coro::executor;
    auto in = life->Enter();
    if (!in) co_return conn->Close();
    const auto& secret = config_.CommunityString;
    // Must be the same name the server derived for this peer, or the two computed responses differ
    // even with equal secrets.
    const std::string me = conn->LocalIdentity();
    serverChallengeMessage sc;
    if (auto st = challenge.UnmarshalMsgJSON(sc); !st) {
      logctl::Warnf("Invalid json in server challenge %v", st.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    logctl::Debugf("Challenge from server %v", sc.ServerChallenge);
    std::string response = calculateChallengeResponse(me, sc.ServerChallenge, secret);
    auto mine = generateChallenge();
    if (!mine) {
      logctl::Errorf("Failed to generate client challenge %v", mine.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // One message answers the server's challenge and carries this side's own; `mine` is kept to
    // check the server's response later.
    clientResponseAndChallengeMessage answer{response, *mine};
    Message out = NewJSONReplyMessage(challenge, answer);
    in.Leave();
    auto r = co_await AsyncSendWithReply(ex, *conn, std::move(out));
    if (!(in = life->Enter())) co_return conn->Close();
    if (!r) {
      logctl::Errorf("Failed to get response from server  %v", r.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    serverResponseMessage sr;
    if (auto st = r->UnmarshalMsgJSON(sr); !st) {
      logctl::Errorf("Invalid json in server response %v", st.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // Until this matches, the server has not shown that it knows the community string, and no
    // acknowledgement is sent.
    if (sr.ServerResponse != calculateChallengeResponse(me, *mine, secret)) {
      logctl::Errorf("auth failure during sensor connect: remote identity or community string mismatch");
      {
        CloseFailed(conn);
        co_return;
      }
    }
    // Set before the acknowledgement goes out, because the server lists the connection on
    // receiving it and may send messages before its last reply arrives.
    conn->SetAuthenticated(true);
    authFlowAckMessage yes{true};
    Message ack = NewJSONReplyMessage(*r, yes);
    in.Leave();
    // Waits for the server's last message, so the connect callback on this side comes after the
    // server has listed the connection.
    auto done = co_await AsyncSendWithReply(ex, *conn, std::move(ack));
    if (!(in = life->Enter())) co_return conn->Close();
    if (!done) {
      logctl::Errorf("Failed to get response from server on ack %v", done.error());
      {
        CloseFailed(conn);
        co_return;
      }
    }
    conn->SetDidConnect(true);
    PostConnected(life, conn);
  }

  // The connect callback of a connection just authenticated, on the handler
  // pool (skipped once the messenger is gone).
  void PostConnected(const std::shared_ptr<Lifetime>& life, const LinkConnectionPtr& conn) {
    (void)handlers_.Post([this, life, conn] {
      // The task holds the connection, so the callback gets a valid object even if the connection
      // has closed in the meantime.
      if (auto in = life->Enter()) OnConnect(conn);
    });
  }

  // Not changed after construction, so it is read without a lock.
  Config config_;
  // Both pools are only referred to and must outlive the messenger.
  vxsync::IoPool& io_;
  vxsync::BlockingPool& handlers_;

  mutable std::shared_mutex handlers_mu_;
  std::map<std::string, TopicHandler, std::less<>> topic_handlers_;

  mutable std::shared_mutex lock_;  // the table
  // At most one connection per identity. std::less<> allows lookups by string_view without
  // building a string.
  std::map<std::string, ConnectionPtr, std::less<>> client_connections_;

  OnStateChangeFunc on_connect_, on_disconnect_, on_ping_;
  NewClientSocketFunc new_client_socket_;
  IdentityFunc identity_;
  UpgradeFunc upgrade_;
  std::function<void(std::chrono::milliseconds)> sleep_;

  // Guards stopped_, dialled_ and authenticating_.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  // Set only while ListenToServer is serving a connection, and empty between attempts.
  LinkConnectionPtr dialled_;
  std::set<LinkConnectionPtr> authenticating_;  // exchanges in progress, for Stop

  // Shared with the work it starts; ended by the destructor.
  std::shared_ptr<Lifetime> life_ = std::make_shared<Lifetime>();
  // The link requests and refusals of peers not (yet) authenticated, which
  // anyone reaching the port can repeat at will: each kind logged once per
  // interval, with a count; shared with the connections it accepts.
  std::shared_ptr<logctl::RateLimitedLog> refusals_ = std::make_shared<logctl::RateLimitedLog>();
};

}  // namespace

util::Result<std::unique_ptr<AppMessenger>> NewMessenger(const Config& c, bool skip_key_mode_check, vxsync::IoPool& io,
                                                         vxsync::BlockingPool& handlers) {
  // Validation works on a copy, so the caller's config stays as it was. If it fails, its error is
  // returned and no messenger is made.
  Config copy = c;
  if (auto st = copy.Validate(skip_key_mode_check); !st) return std::unexpected(st.error());
  return std::make_unique<messenger>(std::move(copy), io, handlers);
}

}  // namespace tavrin::messaging::imp
