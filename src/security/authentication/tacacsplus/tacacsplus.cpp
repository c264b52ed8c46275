#include "security/authentication/tacacsplus/tacacsplus.h"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "lib/util/gofmt.h"
#include "lib/util/hostport.h"
#include "lib/util/random.h"

namespace tavrin::security::authentication::tacacsplus {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

namespace {

// Fills the high half of the version byte. The minor version is ORed into the low half, so a PAP
// session sends 0xc1, and Receive compares the high half alone.
constexpr uint8_t kMajor = 0xc0;
constexpr uint8_t kTypeAuthen = 1, kTypeAuthor = 2;
constexpr uint8_t kFlagUnencrypted = 0x01;
constexpr uint8_t kContinueAbort = 0x01;
constexpr size_t kHeaderLen = 12;
// Well above any body the length fields allow; refuses a peer that announces
// gigabytes before a byte of it is read.
constexpr uint32_t kMaxBody = 1 << 20;

void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before the shift: left as a promoted int, a first byte of 0x80 or more
// would not fit after moving up 24 bits.
uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Must run before a length is narrowed into its wire field: cast to one byte, 256 would be written
// as 0 and the receiver would split the strings in the wrong places.
util::Status CheckLen(std::string_view field, std::string_view value, size_t max) {
  if (value.size() > max)
    return util::Fail(util::Errorf("%s too long (%d bytes, at most %d)", field, value.size(), max));
  return util::Ok();
}

// RFC 8907 4.5: the body XORed with MD5(session_id, key, version, seq_no
// [, previous digest]) chained to its length.
void Obfuscate(Bytes& body, uint32_t session_id, std::string_view key, uint8_t version, uint8_t seq_no) {
  uint8_t sid[4] = {uint8_t(session_id >> 24), uint8_t(session_id >> 16), uint8_t(session_id >> 8),
                    uint8_t(session_id)};
  std::array<uint8_t, 16> prev{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Makes one 16-byte pad per block of the body; a 20-byte body takes two rounds and uses 4 bytes
  // of the second pad. XOR undoes itself, so Send and Receive share this function. It changes the
  // body in place and keeps its length, and an empty body is left alone.
  for (size_t off = 0; off < body.size(); off += 16) {
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, sid, 4);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestUpdate(ctx, &version, 1);
    EVP_DigestUpdate(ctx, &seq_no, 1);
    // The first block has no predecessor, so the digest is chained in from the second block on. It
    // has to be read here, before EVP_DigestFinal_ex overwrites prev with the new pad.
    if (off > 0) EVP_DigestUpdate(ctx, prev.data(), prev.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, prev.data(), &n);
    for (size_t i = 0; i < 16 && off + i < body.size(); ++i) body[off + i] ^= prev[i];
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

// One TCP connection carrying one session; blocking calls over a private
// io_context, each bounded by its time-out.
class Connection {
 public:
  Connection(std::string secret, ClientOptions options, uint8_t type, uint8_t minor)
      : secret_(std::move(secret)), options_(options), type_(type), version_(kMajor | minor) {
    uint8_t sid[4];
    util::MustSecureRandomBytes(sid);
    session_id_ = Get32(sid);
  }

  util::Status Dial(const std::string& address) {
    auto hp = util::SplitHostPort(address);
    if (!hp) return util::Fail(hp.error());
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(hp->first, hp->second, ec);
    if (ec) return util::Fail(util::Errorf("dial tcp %s: %s", address, ec.message()));
    // The handler is bound to Timed's locals through done; Timed does not return before it has
    // run, so capturing endpoints by reference is sound.
    auto dialled = Timed(options_.write_timeout, "dial", [&](auto done) {
      asio::async_connect(socket_, endpoints, [done](boost::system::error_code e, const tcp::endpoint&) { done(e); });
    });
    if (!dialled) return dialled;
    // Each packet is written whole and then waited on: Nagle's algorithm
    // would hold a packet sent right after another until the server's
    // delayed acknowledgement.
    socket_.set_option(tcp::no_delay(true), ec);
    if (ec) return util::Fail(util::Errorf("dial tcp %s: setting TCP_NODELAY: %s", address, ec.message()));
    return util::Ok();
  }

  // Sends the next packet of the session (the client's sequence numbers are odd).
  util::Status Send(Bytes body) {
    // Tests before the increment, because the one-byte counter would wrap to 0 after 255 and
    // repeat numbers within the session.
    if (seq_no_ >= 255) return util::Fail(util::Errorf("%w: sequence number exhausted", ErrProtocol));
    ++seq_no_;
    Obfuscate(body, session_id_, secret_, version_, seq_no_);
    Bytes pkt{version_, type_, seq_no_, 0};
    // Session id and then body length, each as four bytes with the highest first: a 16-byte body
    // gives 0, 0, 0, 16. The header itself stays readable, since the receiver needs its fields to
    // build the pad.
    for (int shift = 24; shift >= 0; shift -= 8) pkt.push_back(static_cast<uint8_t>(session_id_ >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) pkt.push_back(static_cast<uint8_t>(body.size() >> shift));
    pkt.insert(pkt.end(), body.begin(), body.end());
    return Timed(options_.write_timeout, "write", [&](auto done) {
      asio::async_write(socket_, asio::buffer(pkt), [done](boost::system::error_code e, size_t) { done(e); });
    });
  }

  // The server's answer to the last packet, de-obfuscated.
  util::Result<Bytes> Receive() {
    std::array<uint8_t, kHeaderLen> h{};
    // The header is read on its own because it tells how long the body is. Header and body each
    // get the full read time-out.
    if (auto st = ReadExactly(h.data(), h.size()); !st) return util::Fail(st.error());
    if ((h[0] & 0xf0) != kMajor) return util::Fail(util::Errorf("%w: version 0x%02x", ErrProtocol, int(h[0])));
    if (h[1] != type_) return util::Fail(util::Errorf("%w: packet type %d", ErrProtocol, int(h[1])));
    // The sum is an int, so after packet 255 the expected number is 256, which no byte can equal,
    // rather than a wrapped 0.
    if (h[2] != seq_no_ + 1)
      return util::Fail(util::Errorf("%w: sequence number %d, expected %d", ErrProtocol, int(h[2]), seq_no_ + 1));
    if (Get32(h.data() + 4) != session_id_) return util::Fail(util::Errorf("%w: session id mismatch", ErrProtocol));
    // A server that answers in the clear does not hold our secret.
    if (h[3] & kFlagUnencrypted) return util::Fail(util::Errorf("%w: unencrypted reply", ErrProtocol));
    uint32_t len = Get32(h.data() + 8);
    if (len > kMaxBody) return util::Fail(util::Errorf("%w: body length %d", ErrProtocol, len));
    Bytes body(len);
    if (auto st = ReadExactly(body.data(), body.size()); !st) return util::Fail(st.error());
    // The server's number becomes the current one, so the next Send goes one above it: 1 out, 2
    // back, 3 out. The pad below needs the same number, and takes the version byte from the
    // reply's own header.
    seq_no_ = h[2];
    Obfuscate(body, session_id_, secret_, h[0], seq_no_);
    return body;
  }

  // One packet out and the server's answer back.
  util::Result<Bytes> RoundTrip(Bytes body) {
    if (auto st = Send(std::move(body)); !st) return util::Fail(st.error());
    return Receive();
  }

  void Shutdown() {
    boost::system::error_code ignored;
    // Errors are dropped because the peer may already have closed the connection, or the dial may
    // never have finished.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  util::Status ReadExactly(uint8_t* data, size_t n) {
    return Timed(options_.read_timeout, "read", [&](auto done) {
      asio::async_read(socket_, asio::buffer(data, n), [done](boost::system::error_code e, size_t) { done(e); });
    });
  }

  // Turns an asynchronous operation into a blocking one: start launches it with a completion
  // handler, and the io_context runs until that handler has fired or the time is up. The handler
  // writes to locals of this frame, so it must have run before any return.
  template <class Start>
  util::Status Timed(std::chrono::milliseconds timeout, std::string_view what, Start start) {
    bool finished = false;
    boost::system::error_code result;
    start([&finished, &result](boost::system::error_code e) {
      finished = true;
      result = e;
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    io_.restart();
    io_.run_for(timeout);
    if (!finished) {
      Shutdown();  // cancels the operation; its handler runs below
      io_.restart();
      // Drains the cancelled operation. Returning earlier would leave a pending handler pointing
      // at finished and result, and at the caller's buffer, after they are gone.
      io_.run();
      return util::Fail(util::Errorf("%s: %w", what, ErrTimeout));
    }
    if (result) return util::Fail(util::Errorf("%s: %s", what, result.message()));
    return util::Ok();
  }

  std::string secret_;
  ClientOptions options_;
  uint8_t type_, version_;
  uint32_t session_id_ = 0;
  // Number of the last packet sent or accepted; starting from 0 gives the first packet number 1.
  uint8_t seq_no_ = 0;
  // Must be declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_{io_};
};

namespace {

// Expects status, flags, two 2-byte lengths and then the two strings. The lengths must account for
// the whole body: a message of 3 and data of 2 need exactly 11 bytes. That keeps the iterators
// below in range, and it also catches many bodies decoded with the wrong secret.
util::Result<AuthenReply> ParseAuthenReply(const Bytes& b) {
  if (b.size() < 6) return util::Fail(util::Errorf("%w: short authentication reply", ErrProtocol));
  size_t msg = Get16(&b[2]), data = Get16(&b[4]);
  if (6 + msg + data != b.size()) return util::Fail(util::Errorf("%w: authentication reply lengths", ErrProtocol));
  AuthenReply r;
  r.status = b[0];
  r.flags = b[1];
  r.server_msg.assign(b.begin() + 6, b.begin() + 6 + msg);
  r.data.assign(b.begin() + 6 + msg, b.end());
  return r;
}

// Decides whether a session stays open. Any other status, RESTART and FOLLOW included, ends it.
bool AsksForMore(uint8_t status) {
  return status == kAuthenGetData || status == kAuthenGetUser || status == kAuthenGetPass;
}

}  // namespace

AuthenSession::AuthenSession(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
// Aborts a session that is still open; after a final reply conn_ is already null and Close does
// nothing.
AuthenSession::~AuthenSession() { Close(); }

util::Result<AuthenReply> AuthenSession::Continue(std::string_view user_msg) {
  if (!conn_) return util::Fail(util::Errorf("%w: the session has ended", ErrProtocol));
  if (auto st = CheckLen("user_msg", user_msg, 0xffff); !st) return util::Fail(st.error());
  // user_msg length, data length 0, flags 0, then the message. Sized at
  // once: GCC 12 misreads the growth of an empty vector as an overflow.
  Bytes body(5 + user_msg.size(), 0);
  body[0] = static_cast<uint8_t>(user_msg.size() >> 8);
  body[1] = static_cast<uint8_t>(user_msg.size());
  if (!user_msg.empty()) std::memcpy(body.data() + 5, user_msg.data(), user_msg.size());
  auto raw = conn_->RoundTrip(std::move(body));
  auto reply = raw ? ParseAuthenReply(*raw) : util::Fail(raw.error());
  // A failed round trip ends the session just as a final status does, since the two sides may no
  // longer agree on the sequence number. Later calls then get ErrProtocol.
  if (!reply || !AsksForMore(reply->status)) {
    conn_->Shutdown();
    conn_.reset();
  }
  return reply;
}

void AuthenSession::Close() {
  if (!conn_) return;
  Bytes body;
  // Two zero lengths and the abort flag make the five-byte CONTINUE body. The result of sending it
  // is ignored, because the connection is dropped either way.
  Put16(body, 0);
  Put16(body, 0);
  body.push_back(kContinueAbort);
  (void)conn_->Send(std::move(body));
  conn_->Shutdown();
  conn_.reset();
}

Client::Client(std::string address, std::string secret, ClientOptions options)
    : address_(std::move(address)), secret_(std::move(secret)), options_(options) {}

util::Result<Client::StartResult> Client::SendAuthenStart(const AuthenStart& s) const {
  // All lengths are checked before dialling, so an overlong field costs no connection.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"user", s.user},
                             {"port", s.port},
                             {"rem_addr", s.rem_addr},
                             {"data", s.data}}) {
    if (auto st = CheckLen(name, value, 255); !st) return util::Fail(st.error());
  }
  // RFC 8907 5.4.1: PAP, CHAP and MS-CHAP go with minor version 1.
  uint8_t minor = s.authen_type == kAuthenTypeASCII ? 0 : 1;
  auto conn = std::make_unique<Connection>(secret_, options_, kTypeAuthen, minor);
  if (auto st = conn->Dial(address_); !st) return util::Fail(st.error());
  // Eight fixed bytes, the last four being lengths, then the strings in that same order. User
  // "alice" and port "web" with nothing else give lengths 5, 3, 0, 0 and a 16-byte body.
  Bytes body{s.action,
             s.priv_lvl,
             s.authen_type,
             s.authen_service,
             static_cast<uint8_t>(s.user.size()),
             static_cast<uint8_t>(s.port.size()),
             static_cast<uint8_t>(s.rem_addr.size()),
             static_cast<uint8_t>(s.data.size())};
  for (const auto* f : {&s.user, &s.port, &s.rem_addr, &s.data}) body.insert(body.end(), f->begin(), f->end());
  auto raw = conn->RoundTrip(std::move(body));
  auto reply = raw ? ParseAuthenReply(*raw) : util::Fail(raw.error());
  if (!reply) return util::Fail(reply.error());
  StartResult out{*reply, nullptr};
  // Ownership of the connection passes to the session here; otherwise it is closed now and the
  // caller gets a null session.
  if (AsksForMore(reply->status))
    out.session.reset(new AuthenSession(std::move(conn)));
  else
    conn->Shutdown();
  return out;
}

util::Result<AuthorResponse> Client::SendAuthorRequest(const AuthorRequest& r) const {
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"user", r.user}, {"port", r.port}, {"rem_addr", r.rem_addr}}) {
    if (auto st = CheckLen(name, value, 255); !st) return util::Fail(st.error());
  }
  // The argument count travels in one byte, like each argument's length.
  if (r.args.size() > 255) return util::Fail(util::Errorf("too many arguments (%d)", r.args.size()));
  for (const auto& a : r.args)
    if (auto st = CheckLen("argument", a, 255); !st) return util::Fail(st.error());
  Connection conn(secret_, options_, kTypeAuthor, 0);
  if (auto st = conn.Dial(address_); !st) return util::Fail(st.error());
  Bytes body{r.authen_method,
             r.priv_lvl,
             r.authen_type,
             r.authen_service,
             static_cast<uint8_t>(r.user.size()),
             static_cast<uint8_t>(r.port.size()),
             static_cast<uint8_t>(r.rem_addr.size()),
             static_cast<uint8_t>(r.args.size())};
  // The argument lengths come before all the strings, and the arguments themselves come last. User
  // "alice" with arguments of 5 and 7 bytes makes 8 + 2 + 5 + 12 = 27 bytes.
  for (const auto& a : r.args) body.push_back(static_cast<uint8_t>(a.size()));
  for (const auto* f : {&r.user, &r.port, &r.rem_addr}) body.insert(body.end(), f->begin(), f->end());
  for (const auto& a : r.args) body.insert(body.end(), a.begin(), a.end());
  auto raw = conn.RoundTrip(std::move(body));
  conn.Shutdown();
  if (!raw) return util::Fail(raw.error());
  return detail::ParseAuthorResponse(*raw);
}

namespace detail {

util::Result<AuthenReply> ParseAuthenReply(const std::vector<uint8_t>& body) {
  // The qualified name reaches the file-local parser; unqualified, this function would call
  // itself.
  return tacacsplus::ParseAuthenReply(body);
}

util::Result<AuthorResponse> ParseAuthorResponse(const std::vector<uint8_t>& b) {
  if (b.size() < 6) return util::Fail(util::Errorf("%w: short authorization response", ErrProtocol));
  size_t count = b[1], msg = Get16(&b[2]), data = Get16(&b[4]);
  // Makes sure the argument length bytes exist before the loop below reads them.
  if (b.size() < 6 + count) return util::Fail(util::Errorf("%w: authorization response lengths", ErrProtocol));
  size_t total = 6 + count + msg + data;
  // The sum must match the body exactly: two arguments of 3 and 4 bytes with a 5-byte message and
  // no data need 6 + 2 + 5 + 0 + 7 = 20. After this check the slices below cannot run past the
  // end.
  for (size_t i = 0; i < count; ++i) total += b[6 + i];
  if (total != b.size()) return util::Fail(util::Errorf("%w: authorization response lengths", ErrProtocol));
  AuthorResponse out;
  out.status = b[0];
  size_t off = 6 + count;
  out.server_msg.assign(b.begin() + off, b.begin() + off + msg);
  off += msg;
  out.data.assign(b.begin() + off, b.begin() + off + data);
  off += data;
  for (size_t i = 0; i < count; ++i) {
    out.args.emplace_back(b.begin() + off, b.begin() + off + b[6 + i]);
    off += b[6 + i];
  }
  return out;
}

}  // namespace detail

}  // namespace tavrin::security::authentication::tacacsplus
