/*
 * Carries HTTP calls to a sensor over a messaging connection: a request is turned into JSON, sent
 * as the body of a message, and the reply message is parsed back into an HTTP response. The public
 * methods build requests and hand them to one of two routes in Impl. The blocking route runs a
 * coroutine on the I/O pool and waits for it; the Start route sends from the calling thread and
 * returns a Pending that decodes the reply when waited on. Except in Forward, a 202 reply leads to
 * polling of its Location header until a final status comes. Drivers are made through New, which
 * registers them on the connection for GetDriver and gives the shared ownership that the
 * asynchronous calls rely on.
 */
#include "sensorapi/configuration/sensordriver/classicsensor/classicsensor.h"

#include <array>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/globals/process.h"
#include "lib/logctl/logger.h"
#include "lib/messaging/imp/awaitable.h"
#include "lib/metadata/exporter.h"
#include "lib/priv/priv.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/random.h"
#include "lib/util/text.h"
#include "lib/vxjson/redact.h"
#include "lib/vxsync/io.h"

namespace tavrin::sensorapi::configuration::sensordriver::classicsensor {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using messaging::imp::AwaitCallback;

namespace {

constexpr std::string_view kBundlePath = "/api/bro/packages/bundle";

// A weak handle: the connection must not keep its driver alive.
struct DriverRef {
  std::weak_ptr<ClassicSensor> driver;
};

// Compares names without regard to case, since HTTP header names are case-insensitive while the
// map's keys are kept as written. The returned pointer leads into h, so it is valid only as long
// as that entry stays in the map.
const std::vector<std::string>* FindHeader(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (util::EqualFold(k, name)) return &v;
  return nullptr;
}

// Erases each spelling of the name before storing the new value. Plain assignment would leave an
// existing "content-type" next to a new "Content-Type", and the request would carry two
// conflicting headers.
void SetHeader(HeaderMap& h, std::string name, std::string value) {
  for (auto it = h.begin(); it != h.end();) it = util::EqualFold(it->first, name) ? h.erase(it) : std::next(it);
  h[std::move(name)] = {std::move(value)};
}

util::Result<std::string> NewUUIDText() {
  std::array<uint8_t, 16> b{};
  if (auto st = util::SecureRandomBytes(b); !st) return std::unexpected(st.error());
  // These two masks set the version (4) and variant bits of a random UUID and leave the other bits
  // random: a byte 0xAB at index 6 becomes 0x4B, and 0xFF at index 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = util::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The 16 bytes give 32 hex digits, cut here into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Reads at most limit + 1 bytes, so that a larger body is seen as such.
util::Result<std::string> ReadLimited(fileapi::Reader& r, int64_t limit) {
  std::string out;
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (n.error().Is(fileapi::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    // A read of zero bytes ends the loop just as ErrEOF does, so a reader that reports its end in
    // this way cannot keep it spinning.
    if (*n == 0) break;
    out.append(buf.data(), *n);
    // The size is tested after a whole chunk has been appended, so the result can pass the limit
    // by up to one buffer: with a limit of 10, a 100-byte chunk comes back as 100 bytes. The
    // excess is not an error here; the caller has to compare the size with the limit itself.
    if (static_cast<int64_t>(out.size()) > limit) break;
  }
  return out;
}

// A service's status may arrive as a bool or as text. A bool is mapped to "Running" or "Failed",
// text is passed through unchanged, and a missing value or one of another type becomes "unknown".
std::string ServiceStatusText(const vxjson::JSONValue* v) {
  if (!v) return "unknown";
  if (const auto* b = v->bool_if()) return *b ? "Running" : "Failed";
  if (const auto* s = v->string_if()) return *s;
  return "unknown";
}

}  // namespace

// Holds the transport state and the coroutines behind the public methods. The forwarder pointer
// and the pool reference are not owned, so both must outlive the driver. The coroutines use this
// object through `this`, so whoever starts one must keep the driver alive until it has finished.
struct ClassicSensor::Impl {
  const httpforwarder::Server* fwd;
  messaging::ConnectionPtr conn;
  vxsync::IoPool& io;
  Options o;

  std::string Identity() const { return conn->RemoteIdentity(); }

  // Leaves the headers untouched when there is no forwarder or no user context, so calls made
  // without a user need no special case in the callers.
  void UserHeaders(const RemoteUserContext* ctx, HeaderMap& h) const {
    if (fwd && ctx) fwd->PopulateUserAccessHeaders(ctx, h);
  }

  // Starts the coroutine on the I/O pool and blocks the caller until it ends; an exception thrown
  // inside it is rethrown by get(). Do not call this from an I/O thread: it would block a thread
  // that the coroutine may need in order to finish.
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io.Context(), std::move(a), asio::use_future);
    return f.get();
  }

  asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    auto ex = co_await asio::this_coro::executor;
    // A pause function given in the options replaces the timer. The coroutine resumes when that
    // function calls its callback, so the real length of the wait is then up to it.
    if (o.pause) {
      auto start = [this, d](auto done) { o.pause(d, [done = std::move(done)]() mutable { done(true); }); };
      (void)co_await AwaitCallback<bool>(ex, std::move(start));
      co_return;
    }
    asio::steady_timer t(ex, d);
    boost::system::error_code ec;
    // The error code is taken but not looked at, so a cancelled timer simply ends the pause early
    // instead of throwing into the polling loop.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // One exchange on the link, whatever the reply's status.
  asio::awaitable<util::Result<HTTPResponse>> Exchange(HTTPRequest req) {
    // An error result means that the request could not be encoded, sent, or its reply parsed. An
    // HTTP failure such as 500 is still a successful exchange, and callers must look at StatusCode
    // themselves.
    auto ex = co_await asio::this_coro::executor;
    auto json = req.ToJSON();
    if (!json) co_return std::unexpected(json.error());
    messaging::Message m;
    m.Topic = std::string(kHTTPTopic);
    m.Body = std::move(*json);
    co_return ReplyOf(co_await messaging::imp::AsyncSendWithReply(ex, *conn, std::move(m)));
  }

  // Shared by the coroutine route and by the send callback in Start, so both log and report
  // transport and parsing errors in the same way.
  static util::Result<HTTPResponse> ReplyOf(util::Result<messaging::Message> r) {
    if (!r) {
      logctl::Warnf("Encountered error while sending message to httpforwarder: %v", r.error());
      return std::unexpected(r.error());
    }
    auto resp = HTTPResponse::FromJSON(r->Body);
    if (!resp) {
      logctl::Errorf("Encountered error while deserializing response: %v", resp.error());
      return std::unexpected(resp.error());
    }
    return std::move(*resp);
  }

  // The polling of an accepted call's location to its end.
  asio::awaitable<CallResult> FollowAccepted(HTTPResponse accepted) {
    auto w = co_await WaitForResponse(std::move(accepted));
    if (!w) {
      logctl::Errorf("Encountered error while waiting for response: %v", w.error());
      co_return CallResult{std::nullopt, w.error()};
    }
    co_return CallResult{std::move(*w), std::nullopt};
  }

  // Polls the Location of a 202 reply with GET until a final status comes or the polls run out.
  // The header must be there with exactly one value. Only the path and query of that URL are used,
  // because the polls go over the same connection and a host in it has no part in the routing.
  asio::awaitable<util::Result<HTTPResponse>> WaitForResponse(HTTPResponse accepted) {
    const auto* locations = FindHeader(accepted.Headers, "Location");
    if (!locations) co_return util::Fail("No location in headers on accepted response");
    if (locations->size() != 1) co_return util::Fail("Too many locations in headers of accepted response");
    auto loc = ParseURL(locations->front());
    if (!loc) co_return std::unexpected(loc.error());
    // An option of 0 selects the default. The time limits are turned into counts of polls by
    // integer division: with the defaults, 600000 / 4500 allows n up to 133, that is 134 polls,
    // and 15000 / 4500 gives 3 tolerated server errors. The limits therefore count polls, not
    // elapsed time, and slow exchanges make the real wait longer.
    const int64_t interval = o.sleepIntervalMS ? o.sleepIntervalMS : 4500;
    const int64_t longest = o.maxTimeMS ? o.maxTimeMS : 600000;
    const int64_t tolerance = o.maxTimeMSOfOfflineErrors ? o.maxTimeMSOfOfflineErrors : 15000;
    const int64_t poll_limit = longest / interval;
    const int64_t tolerated = tolerance / interval;
    const auto start = Clock::now();
    int64_t offline = 0;
    for (int64_t n = 0;; ++n) {
      if (n > poll_limit)
        co_return util::Fail(
            util::Sprintf("Timeout exceeded waiting on %v. Total wait time %v", Identity(), Clock::now() - start));
      HTTPRequest poll;
      poll.URL = loc->Path;
      poll.Method = "GET";
      poll.Query = loc->RawQuery;
      auto r = co_await Exchange(std::move(poll));
      if (!r) co_return std::unexpected(r.error());
      const auto elapsed = Clock::now() - start;
      const int status = r->StatusCode;
      // Status 0 is retried however often it comes, bounded only by the poll limit, but it uses up
      // the same counter as the 5xx replies. With a tolerance of 3, three 5xx replies are waited
      // out and a fourth falls through to the next branch, where it is returned as the final
      // response.
      if (status == 0 || (status >= 500 && status <= 599 && offline < tolerated)) {
        logctl::Infof("APId appears to be restarting while waiting for status. httpStatusCode=%v", status);
        ++offline;
      } else if (status != 202) {
        // A 410 from the polled location is reported to the caller as 200, so a status resource
        // that is gone counts as a finished call and not as a failure.
        if (status == 410) r->StatusCode = 200;
        logctl::Infof("Finished wait on %v: %v elapsed time: %v. message: %v %v", Identity(), r->StatusCode, elapsed,
                      r->Body.size(), priv::ByteString(r->Body));
        co_return std::move(*r);
      }
      logctl::Debugf("Waiting on %v (%v) current elapsed time: %v", Identity(), n, elapsed);
      co_await Pause(std::chrono::milliseconds(interval));
    }
  }

  // The targets are held by pointer across suspensions, so they must live until the coroutine
  // ends: JSONCall and SendFile ensure that by blocking in Run, and WaitForServices keeps its own
  // in its coroutine frame. A null pointer leaves the reply undecoded.
  asio::awaitable<CallResult> OnConnection(HTTPRequest req, const Targets* t) {
    // Copied before the request is moved into Exchange, because a decoding failure is logged with
    // the method and path after the request is gone.
    const std::string method = req.Method, path = req.URL;
    auto r = co_await Exchange(std::move(req));
    if (!r) co_return CallResult{std::nullopt, r.error()};
    CallResult out{std::move(*r), std::nullopt};
    if (out.response->StatusCode == 202) out = co_await FollowAccepted(std::move(*out.response));
    if (t) co_return Decoded(std::move(out), *t, method, path);
    co_return out;
  }

  // A reply decoded into the call's targets; a reply that did not come is
  // handed on as it is.
  static CallResult Decoded(CallResult r, const Targets& t, std::string_view method, std::string_view path) {
    if (r.error || !r.response) return r;
    if (auto st = DecodeInto(&*r.response, t); !st) {
      logctl::Errorf("Encountered error while decoding response: %v", st.error());
      logctl::Warnf("    Request: %s %s", method, path);
      // The response is kept beside the decoding error, so a caller can still see the status and
      // body that did not decode. Transport errors, in contrast, come without a response.
      return CallResult{std::move(r.response), st.error()};
    }
    return r;
  }

  // A call without a body, sent from the calling thread, so that calls
  // started one after another reach the link in that order; an accepted
  // reply is followed on the I/O pool, and the reply is decoded on the
  // waiting thread, not on an I/O thread.
  Pending<CallResult> Start(std::shared_ptr<const ClassicSensor> keep, const RemoteUserContext* ctx, const URL& u,
                            std::string_view method, const HeaderMap* given, Targets t) {
    auto json = NewRequest(ctx, u, method, given).ToJSON();
    // A request that cannot be encoded is never sent; the caller gets a Pending that already holds
    // the error and can wait on it as usual.
    if (!json) return Pending<CallResult>::Ready({std::nullopt, json.error()});
    messaging::Message m;
    m.Topic = std::string(kHTTPTopic);
    m.Body = std::move(*json);
    // Shared because two steps can complete it: the send callback for a final reply or an error,
    // or the polling coroutine after a 202. Exactly one of them sets the value; setting a promise
    // twice would throw.
    auto done = std::make_shared<std::promise<CallResult>>();
    auto reply = done->get_future();
    // Runs on an I/O thread: it never blocks. It holds no reference to the
    // driver, whose last one must not go on an I/O thread: the pending call
    // holds one and waits for `done`, the last thing either step touches.
    conn->AsyncSendMessageWithReply(std::move(m), [this, done](util::Result<messaging::Message> got) {
      auto r = ReplyOf(std::move(got));
      if (!r) return done->set_value({std::nullopt, r.error()});
      if (r->StatusCode != 202) return done->set_value({std::move(*r), std::nullopt});
      asio::co_spawn(io.Context(), FollowAccepted(std::move(*r)),
                     [done](std::exception_ptr e, CallResult followed) {
                       done->set_value(e ? CallResult{std::nullopt, util::Error("exchange failed")}
                                         : std::move(followed));
                     });
    });
    // Runs when the caller waits. It owns the driver reference, the targets and copies of the
    // method and path, so nothing passed by view or reference to Start is needed after Start
    // returns.
    return Pending<CallResult>([keep = std::move(keep), reply = std::move(reply), t = std::move(t),
                                method = std::string(method), path = u.Path]() mutable {
      return Decoded(reply.get(), t, method, path);
    });
  }

  // Asks for /api/version until it answers 200, pausing five seconds between attempts. Other
  // statuses and most errors only lead to another attempt, since a sensor that is still starting
  // is expected to give them.
  asio::awaitable<util::Status> WaitForServices() {
    const auto start = Clock::now();
    const Targets none;
    for (int i = 0; i < kWaitForServicesAttempts; ++i) {
      HTTPRequest req;
      req.URL = "/api/version";
      req.Method = "GET";
      auto r = co_await OnConnection(std::move(req), &none);
      if (!r.error && r.response && r.response->StatusCode == 200) {
        logctl::Debugf("APID running on sensor. Finished wait for /api/version online status on %v: elapsed time: %v",
                       Identity(), Clock::now() - start);
        co_return util::Ok();
      }
      // A closed connection ends the wait at once: this driver keeps the same connection for life,
      // so further attempts could not get through.
      if (r.error && r.error->Is(messaging::ErrClosedSocket)) co_return util::Fail(*r.error);
      if (r.error) logctl::Infof("err = %v", *r.error);
      logctl::Infof("Waiting for APID to start on sensor %v (%v) current elapsed time: %v", Identity(), i,
                    Clock::now() - start);
      co_await Pause(std::chrono::seconds(5));
    }
    co_return util::Ok();
  }

  // The request of a call: the given headers and the user's.
  HTTPRequest NewRequest(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                         const HeaderMap* given) const {
    HTTPRequest req;
    // The given headers are copied first and the user's are then filled into that copy, so the
    // caller's map is never changed and need not outlive this call.
    if (given) req.Headers = *given;
    UserHeaders(ctx, req.Headers);
    req.URL = u.Path;
    req.Query = u.RawQuery;
    req.Method = std::string(method);
    return req;
  }

  // Blocks until the final reply is decoded into the targets. With a null payload, neither a body
  // nor a Content-Type header is set by this method.
  CallResult JSONCall(const RemoteUserContext* ctx, const URL& u, std::string_view method, const HeaderMap* given,
                      const vxjson::JSONValue* payload, const Targets& t) {
    HTTPRequest req = NewRequest(ctx, u, method, given);
    if (payload) {
      // Set after the given headers have been copied, so it replaces a Content-Type that the
      // caller supplied: the body is always JSON here.
      SetHeader(req.Headers, "Content-Type", "application/json");
      auto enc = vxjson::Encode(*payload);
      if (!enc) {
        logctl::Warnf("Encountered error while encoding payload to %v: %v: %v", Identity(), u.String(), enc.error());
        return {std::nullopt, enc.error()};
      }
      const int64_t limit = o.maxBodySize;
      // The limit applies to the encoded text, not to the payload's size in memory, and is checked
      // before anything is sent. A body of exactly the limit passes.
      if (static_cast<int64_t>(enc->size()) > limit) {
        logctl::Errorf("The request body is too large %v. Max %v", enc->size(), limit);
        return {std::nullopt, httpforwarder::ErrRequestTooLarge};
      }
      req.Body = std::move(*enc);
    }
    return Run(OnConnection(std::move(req), &t));
  }

};

ClassicSensor::ClassicSensor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClassicSensor::~ClassicSensor() = default;

std::shared_ptr<ClassicSensor> ClassicSensor::New(const httpforwarder::Server* forwarder, messaging::ConnectionPtr conn,
                                                  vxsync::IoPool& io, Options o) {
  // Zero stands for the default limit. Without this step the size checks would refuse each body
  // that is not empty.
  if (o.maxBodySize == 0) o.maxBodySize = kDefaultMaxBodySize;
  auto impl = std::unique_ptr<Impl>(new Impl{forwarder, std::move(conn), io, std::move(o)});
  auto d = std::make_shared<ClassicSensor>(std::move(impl));
  // The weak handle can be made only once make_shared has given the driver an owner, so
  // registration cannot move into the constructor. From here on GetDriver can find the driver
  // through its connection.
  d->impl_->conn->SetProperty(std::string(kDriverProperty), DriverRef{d});
  return d;
}

// Returns null when there is no connection, no property, a property of another type, or a driver
// that has already been destroyed. The pointer form of any_cast yields null on a type mismatch
// where the other form would throw. A non-null result shares ownership of the driver.
std::shared_ptr<ClassicSensor> ClassicSensor::GetDriver(const messaging::ConnectionPtr& conn) {
  if (!conn) return nullptr;
  auto v = conn->Property(kDriverProperty);
  if (!v) return nullptr;
  const auto* ref = std::any_cast<DriverRef>(&*v);
  return ref ? ref->driver.lock() : nullptr;
}

util::Status ClassicSensor::WaitForServices() { return impl_->Run(impl_->WaitForServices()); }

// Returns at once; `done` is called later on the I/O pool and should not block there. The captured
// reference keeps the driver, and with it the running coroutine's `this`, alive until then. An
// exception reaches `done` as a failed status.
void ClassicSensor::AsyncWaitForServices(std::move_only_function<void(util::Status)> done) {
  asio::co_spawn(impl_->io.Context(), impl_->WaitForServices(),
                 [keep = shared_from_this(), done = std::move(done)](std::exception_ptr e, util::Status st) mutable {
                   done(e ? util::Status(util::Fail("WaitForServices failed")) : std::move(st));
                 });
}

// The user's headers are filled in before the coroutine starts, so ctx is needed only during this
// call. The reply is handed over undecoded, though a 202 is still followed to its end first.
// `done` runs on the I/O pool.
void ClassicSensor::AsyncDo(const RemoteUserContext* ctx, HTTPRequest req,
                            std::move_only_function<void(CallResult)> done) {
  impl_->UserHeaders(ctx, req.Headers);
  asio::co_spawn(impl_->io.Context(), impl_->OnConnection(std::move(req), nullptr),
                 [keep = shared_from_this(), done = std::move(done)](std::exception_ptr e, CallResult r) mutable {
                   if (e) r = CallResult{std::nullopt, util::Error("exchange failed")};
                   done(std::move(r));
                 });
}

void ClassicSensor::Close() { impl_->conn->Close(); }

CallResult ClassicSensor::DeleteURL(const RemoteUserContext* ctx, const URL& u, const Targets& t) {
  return impl_->JSONCall(ctx, u, "DELETE", nullptr, nullptr, t);
}

// Sends the body as raw bytes and sets no Content-Type of its own, so the caller must give one in
// the headers if the sensor needs it. The body is read in full before sending, and one over the
// limit is refused without any exchange.
CallResult ClassicSensor::DoURL(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                                const HeaderMap* headers, fileapi::Reader* body, fileapi::Writer* out) {
  HTTPRequest req = impl_->NewRequest(ctx, u, method, headers);
  if (body) {
    auto data = ReadLimited(*body, impl_->o.maxBodySize);
    if (!data) {
      logctl::Errorf("Encountered error while serializing request body to '%v': %v", u.Path, data.error());
      return {std::nullopt, data.error()};
    }
    if (static_cast<int64_t>(data->size()) > impl_->o.maxBodySize) {
      auto e = util::Error(
          util::Sprintf("Encountered a post body that was too large to '%v': (>%v)", u.Path, impl_->o.maxBodySize));
      logctl::Errorf("%v", e);
      return {std::nullopt, e};
    }
    req.Body = std::move(*data);
  }
  auto r = impl_->Run(impl_->OnConnection(std::move(req), nullptr));
  // With no writer, or nothing to write, the response goes back as it is. The status is not looked
  // at, so the body of an error reply is written to `out` as well.
  if (r.error || !out || !r.response || r.response->Body.empty()) return r;
  auto w = out->Write(r.response->Body);
  // A partial write counts as a failure, and the response is then dropped from the result although
  // the sensor has already handled the request.
  if (!w || *w != r.response->Body.size()) {
    auto e = w ? util::Error("short write") : w.error();
    logctl::Errorf("Encountered error copying response payload: %v", e);
    return {std::nullopt, e};
  }
  return r;
}

StatusResult<DownloadBroBundleResponse> ClassicSensor::DownloadBroBundle(const RemoteUserContext* ctx) {
  StatusResult<DownloadBroBundleResponse> out;
  auto r = impl_->JSONCall(ctx, URL{std::string(kBundlePath), ""}, "GET", nullptr, nullptr, Into(out.value));
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  return out;
}

// Two drivers are equivalent when their connections report the same remote identity, even if they
// are separate objects. A null pointer or another kind of driver fails the cast and gives false.
bool ClassicSensor::Equivalent(const SensorDriver* other) const {
  const auto* c = dynamic_cast<const ClassicSensor*>(other);
  return c && (c == this || c->RemoteIdentity() == RemoteIdentity());
}

// Makes a single exchange: a 202 goes back to the caller unfollowed, and the body is not decoded.
// The request is sent as a copy, but the user's headers are added to the caller's own object and
// stay there.
httpforwarder::ForwardResult ClassicSensor::Forward(const RemoteUserContext& ctx, HTTPRequest& req) {
  impl_->UserHeaders(&ctx, req.Headers);
  auto r = impl_->Run(impl_->Exchange(req));
  if (!r) return {std::nullopt, r.error()};
  return {std::move(*r), std::nullopt};
}

StatusResult<std::vector<metadata::BroInput>> ClassicSensor::GetBroInputFilesStatus(const RemoteUserContext* ctx) {
  return StartGetBroInputFilesStatus(ctx).Wait();
}

Pending<StatusResult<std::vector<metadata::BroInput>>> ClassicSensor::StartGetBroInputFilesStatus(
    const RemoteUserContext* ctx) {
  // Kept on the heap because the target refers to it: the list's address must stay the same while
  // the Pending that owns it is moved around. The same holds for the objects in the other Start
  // methods that collect data.
  auto list = std::make_unique<std::vector<metadata::BroInput>>();
  const HeaderMap none;
  auto reply = StartGetURL(ctx, URL{"/api/bro/input", ""}, &none, Targets{2, Target(*list), std::nullopt});
  return Pending<StatusResult<std::vector<metadata::BroInput>>>(
      [reply = std::move(reply), list = std::move(list)]() mutable {
        StatusResult<std::vector<metadata::BroInput>> out;
        auto r = reply.Wait();
        out.response = std::move(r.response);
        out.error = std::move(r.error);
        // The list is handed over only without an error, so a half-decoded list never reaches the
        // caller.
        if (!out.error) out.value = std::move(*list);
        return out;
      });
}

util::Result<vxjson::JSONObject> ClassicSensor::GetConfiguration(const RemoteUserContext* ctx,
                                                                 const metadata::ConfigMetadata* meta,
                                                                 const metadata::ExporterMetadata* exporters) {
  return StartGetConfiguration(ctx, meta, exporters).Wait();
}

// Fetches the configuration, then checks and completes it when the Pending is waited on. The
// exporter metadata is captured as a plain pointer, so it must live until that wait has ended.
Pending<util::Result<vxjson::JSONObject>> ClassicSensor::StartGetConfiguration(
    const RemoteUserContext* ctx, const metadata::ConfigMetadata*, const metadata::ExporterMetadata* exporters) {
  auto obj = std::make_unique<vxjson::JSONObject>();
  const HeaderMap none;
  auto reply = StartGetURL(ctx, URL{"/api/configuration", "all=1"}, &none, Targets{2, Target(*obj), std::nullopt});
  return Pending<util::Result<vxjson::JSONObject>>([this, reply = std::move(reply), held = std::move(obj),
                                                    exporters]() mutable -> util::Result<vxjson::JSONObject> {
    auto r = reply.Wait();
    vxjson::JSONObject& obj = *held;
    if (r.error) return std::unexpected(*r.error);
    if (!httpforwarder::IsGood(r.response ? &*r.response : nullptr))
      return util::Fail(httpforwarder::String(r.response ? &*r.response : nullptr));
    if (obj.empty()) return util::Fail("Empty JSON object");
    // Exporter fields are processed only if the instances entry is present and is not an empty
    // string; in that case missing exporter metadata is an error. A configuration without
    // exporters thus needs no metadata.
    if (const auto* inst = obj.Find("bro.exporters.instances");
        inst && !(inst->string_if() && inst->string_if()->empty())) {
      if (!exporters || exporters->Types.empty()) return util::Fail("empty exporter metadata");
      // The string values are copied out first because ProcessExporterField is given the object
      // itself: walking the object directly would be unsound if the call added or removed entries.
      std::vector<std::pair<std::string, std::string>> texts;
      for (const auto& [k, v] : obj)
        if (const auto* s = v.string_if()) texts.emplace_back(k, *s);
      for (const auto& [k, s] : texts)
        if (auto st = exporters->ProcessExporterField(obj, k, s); !st)
          return util::Fail(util::Errorf("%v: %w", k, st.error()));
    }
    // The listing of a thousand-odd values is made only for a debug log:
    // as an argument it was made on every fetch.
    if (logctl::Enabled(logctl::Level::DEBUG)) logctl::Debugf("%s", vxjson::Splat(obj, "GetConfiguration"));
    const auto* enable = obj.Find("tavrin.enable");
    const bool single = globals::SingleSensorMode();
    // The flag must be the opposite of single-sensor mode: false when the mode is on, true when it
    // is off. An absent flag is accepted. A mismatch, or a value that is not a bool, closes the
    // connection and fails the call, which also ends its use by others sharing it.
    if (!enable || (enable->bool_if() && *enable->bool_if() == !single)) return std::move(obj);
    std::string text = single ? std::string(
                                    "tavrin.enable is true, this sensor should no longer be talking to the local "
                                    "Tavrin")
                              : util::Sprintf(
                                    "tavrin.enable is false, sensor %s should no longer be talking to this "
                                    "Tavrin server",
                                    RemoteIdentity());
    logctl::Warnf("%s", text);
    Close();
    return util::Fail(text);
  });
}

std::optional<std::any> ClassicSensor::GetConnProps() const { return impl_->conn->Property(kConfigPropertiesProperty); }

StatusResult<ResourceFileInfoResponse> ClassicSensor::GetResourceFilesStatus(const RemoteUserContext* ctx) {
  return CollectResourceFiles(*this, ctx, "/api/resource_services");
}

StatusResult<std::vector<domain::ServiceStatus>> ClassicSensor::GetServicesStatus(const RemoteUserContext* ctx) {
  return StartGetServicesStatus(ctx).Wait();
}

Pending<StatusResult<std::vector<domain::ServiceStatus>>> ClassicSensor::StartGetServicesStatus(
    const RemoteUserContext* ctx) {
  auto records = std::make_unique<vxjson::JSONArray>();
  const HeaderMap none;
  auto reply =
      StartGetURL(ctx, URL{"/api/system/status/services", ""}, &none, Targets{2, Target(*records), std::nullopt});
  return Pending<StatusResult<std::vector<domain::ServiceStatus>>>([reply = std::move(reply),
                                                                     records = std::move(records)]() mutable {
    StatusResult<std::vector<domain::ServiceStatus>> out;
    auto r = reply.Wait();
    out.response = std::move(r.response);
    out.error = std::move(r.error);
    // A reply with a bad status is returned without an error but with an empty list, so callers
    // must check the response before reading the list as "no services".
    if (out.error || !httpforwarder::IsGood(out.response ? &*out.response : nullptr)) return out;
    for (const auto& rec : *records) {
      const auto* o = rec.object_if();
      // Entries that are not JSON objects are skipped, so the result can be shorter than the array
      // the sensor sent.
      if (!o) continue;
      domain::ServiceStatus s;
      s.Category = o->AsString("category");
      s.Containers = o->AsArray("containers");
      s.Group = o->AsString("group");
      s.ID = o->AsString("id");
      s.Labels = o->AsObject("labels");
      s.Name = o->AsString("name");
      s.Message = o->AsString("message");
      s.Status = ServiceStatusText(o->Find("status"));
      out.value.push_back(std::move(s));
    }
    return out;
  });
}

CallResult ClassicSensor::GetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                 const Targets& t) {
  return impl_->JSONCall(ctx, u, "GET", headers, nullptr, t);
}

// Needs a driver owned by a shared_ptr, as New gives, because shared_from_this throws otherwise.
// The headers are copied before this returns, so they may be a local of the caller.
Pending<CallResult> ClassicSensor::StartGetURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                               Targets t) {
  return impl_->Start(shared_from_this(), ctx, u, "GET", headers, std::move(t));
}

Pending<CallResult> ClassicSensor::StartOptionsURL(const RemoteUserContext* ctx, const URL& u,
                                                   const HeaderMap* headers, Targets t) {
  return impl_->Start(shared_from_this(), ctx, u, "OPTIONS", headers, std::move(t));
}

CallResult ClassicSensor::OptionsURL(const RemoteUserContext* ctx, const URL& u, const HeaderMap* headers,
                                     const Targets& t) {
  return impl_->JSONCall(ctx, u, "OPTIONS", headers, nullptr, t);
}

// Sends one file as a multipart form and blocks until the reply is decoded. The method is checked
// first, so a refused one leaves the content unread; after that the whole file is held in memory
// to build the body.
CallResult ClassicSensor::SendFile(const RemoteUserContext* ctx, const URL& u, std::string_view method,
                                   std::string_view field, std::string_view param_name, std::string_view param_value,
                                   fileapi::Reader& content, const Targets& t) {
  if (auto st = CheckFileMethod(method); !st) return {std::nullopt, st.error()};
  auto a = NewUUIDText();
  auto b = NewUUIDText();
  if (!a || !b) return {std::nullopt, a ? b.error() : a.error()};
  // Two random UUIDs make it practically impossible for the delimiter to occur in the file's own
  // bytes, where it would cut the part short.
  const std::string boundary = std::string(kBoundaryPrefix) + *a + *b + "A";
  auto data = fileapi::ReadAll(content);
  if (!data) {
    logctl::Warnf("Failed to read file stream to %v for %v: %v", RemoteIdentity(), param_value, data.error());
    return {std::nullopt, data.error()};
  }
  auto body = MultipartBody(boundary, field, param_name, param_value, *data);
  if (!body) return {std::nullopt, body.error()};
  HTTPRequest req;
  impl_->UserHeaders(ctx, req.Headers);
  // Must name the same boundary that MultipartBody was given, or the receiver cannot find the
  // parts.
  SetHeader(req.Headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
  req.URL = u.Path;
  req.Query = u.RawQuery;
  req.Method = std::string(method);
  req.Body = std::move(*body);
  return impl_->Run(impl_->OnConnection(std::move(req), &t));
}

CallResult ClassicSensor::PostFile(const RemoteUserContext* ctx, const URL& u, std::string_view field,
                                   std::string_view param_name, std::string_view param_value, fileapi::Reader& content,
                                   const Targets& t) {
  return SendFile(ctx, u, "POST", field, param_name, param_value, content, t);
}

CallResult ClassicSensor::PutFile(const RemoteUserContext* ctx, const URL& u, std::string_view field,
                                  std::string_view param_name, std::string_view param_value, fileapi::Reader& content,
                                  const Targets& t) {
  return SendFile(ctx, u, "PUT", field, param_name, param_value, content, t);
}

CallResult ClassicSensor::PostURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                                  const Targets& t) {
  return impl_->JSONCall(ctx, u, "POST", nullptr, payload, t);
}

CallResult ClassicSensor::PutURL(const RemoteUserContext* ctx, const URL& u, const vxjson::JSONValue* payload,
                                 const Targets& t) {
  return impl_->JSONCall(ctx, u, "PUT", nullptr, payload, t);
}

// The changes pass through ConfigurationTexts before being sent as the JSON body. The reboot flag
// travels only in the query string, as __skip_confirm=1; without it the query is empty.
CallResult ClassicSensor::PutConfiguration(const RemoteUserContext* ctx, const vxjson::JSONObject& changes, bool reboot,
                                           const Targets& t) {
  const vxjson::JSONValue payload(ConfigurationTexts(changes));
  URL u{"/api/configuration", reboot ? "__skip_confirm=1" : ""};
  return impl_->JSONCall(ctx, u, "PUT", nullptr, &payload, t);
}

std::string ClassicSensor::RemoteIdentity() const { return impl_->conn->RemoteIdentity(); }

// Does not wait for delivery: a failed send is only logged and the caller never learns of it. The
// callback captures nothing, so it may run after the driver is gone.
void ClassicSensor::SendConfigurationInProgressMessage(bool start) {
  messaging::Message m;
  m.MessageID = 0;
  m.Topic = start ? "/v1/configuration-in-progress-start" : "/v1/configuration-in-progress-end";
  impl_->conn->AsyncSendMessage(std::move(m), [](util::Status st) {
    if (!st) logctl::Warnf("sendConfigurationInProgressMessage failed to send: %v", st.error());
  });
}

// The value is stored on the connection, not in the driver, so GetConnProps on another driver for
// the same connection reads it too.
void ClassicSensor::SetConnProps(std::any value) {
  impl_->conn->SetProperty(std::string(kConfigPropertiesProperty), std::move(value));
}

}  // namespace tavrin::sensorapi::configuration::sensordriver::classicsensor
