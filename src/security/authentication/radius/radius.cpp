/*
 * Builds an Access-Request, sends it until a reply passes verification or the exchange gives up,
 * and turns that reply into accepted, rejected or a challenge. Client::New fixes host, port,
 * secret and settings; Authenticate writes the packet, signs it last and hands it to an Exchange
 * that lives for that one call. The Exchange filters datagrams through VerifyReply before
 * Authenticate reads the result with ReadReply. A challenge's attributes use the names that
 * Authenticate accepts, so a caller can pass them into the next round. Separately, LoadConfig and
 * ParseConfig turn TOML into a Config, whose Options feed Client::New.
 */
#include "security/authentication/radius/radius.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/logctl/logger.h"
#include "lib/util/duration.h"
#include "lib/util/gofmt.h"
#include "lib/util/hostport.h"
#include "lib/util/random.h"

namespace tavrin::security::authentication::radius {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

namespace {

enum Code : uint8_t { kAccessRequest = 1, kAccessAccept = 2, kAccessReject = 3, kAccessChallenge = 11 };
enum Attr : uint8_t {
  kUserName = 1,
  kUserPassword = 2,
  kServiceType = 6,
  kReplyMessage = 18,
  kState = 24,
  kNASIdentifier = 32,
  kMessageAuthenticator = 80,
};
// Code, identifier, two length octets and the authenticator at offset 4: 1 + 1 + 2 + 16 = 20.
// Attributes start right after it.
constexpr size_t kHeaderLen = 20;
// An attribute's one-octet length also counts its type and length octets, which leaves 255 - 2 =
// 253 for the value.
constexpr size_t kMaxAttrValue = 253;
constexpr size_t kMaxPacket = 4096;

// Read in both directions: Authenticate turns a name into its number and refuses an unlisted name,
// while ReadReply turns a number into its name and leaves out an unlisted number.
constexpr std::array<std::pair<std::string_view, uint32_t>, 4> kServiceTypes{{
    {"Login-User", 1},
    {"Outbound-User", 5},
    {"Administrative-User", 6},
    {"Authenticate-Only", 8},
}};

// Hashes the parts in the order given, as if they were one buffer, so callers need not join them
// first.
std::array<uint8_t, 16> Md5(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::array<uint8_t, 16> HmacMd5(std::string_view key, std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// Leaves pkt untouched on failure. The size check has to come before the cast to one octet: a
// value of 254 would give 256, which wraps to 0.
util::Status AddAttr(Bytes& pkt, uint8_t type, std::span<const uint8_t> value) {
  if (value.size() > kMaxAttrValue) return util::Fail(ErrStringTooLong);
  pkt.push_back(type);
  pkt.push_back(static_cast<uint8_t>(value.size() + 2));
  pkt.insert(pkt.end(), value.begin(), value.end());
  return util::Ok();
}

// RFC 2865 section 5.2: the password padded to a multiple of 16 bytes and
// XORed with a chain of MD5 digests over the secret.
util::Result<Bytes> HidePassword(std::string_view password, std::string_view secret,
                                 std::span<const uint8_t, 16> authenticator) {
  // 128 is itself a multiple of 16, so the padded result never exceeds it and fits one attribute.
  if (password.size() > 128) return util::Fail(ErrStringTooLong);
  // Rounds up to whole blocks: 11 gives 26 / 16 * 16 = 16, 17 gives 32 and 128 stays 128. An empty
  // password still fills one block, of zeros.
  size_t len = password.empty() ? 16 : (password.size() + 15) / 16 * 16;
  Bytes out(len, 0);
  std::memcpy(out.data(), password.data(), password.size());
  std::span<const uint8_t> prev = authenticator;
  for (size_t off = 0; off < len; off += 16) {
    auto b = Md5({AsBytes(secret), prev});
    for (size_t i = 0; i < 16; ++i) out[off + i] ^= b[i];
    // Chains on the hidden block, so this has to follow the XOR. The view stays valid because out
    // is never resized.
    prev = std::span<const uint8_t>(out.data() + off, 16);
  }
  return out;
}

// Writes the total size with the high octet first: 300 octets become 1 and 44. Call it after the
// last attribute is added and before the MAC is computed, which covers these two octets.
void SetLength(Bytes& pkt) {
  pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<uint8_t>(pkt.size());
}

// The value is a view into the parsed packet, so an Attribute must not outlive that buffer.
struct Attribute {
  uint8_t type;
  std::span<const uint8_t> value;
  size_t offset;  // of the value within the packet
};

// The attributes of a reply, or an error for a malformed packet.
util::Result<std::vector<Attribute>> ParseAttributes(std::span<const uint8_t> pkt) {
  std::vector<Attribute> attrs;
  size_t off = kHeaderLen;
  while (off < pkt.size()) {
    if (pkt.size() - off < 2) return util::Fail("truncated attribute header");
    uint8_t len = pkt[off + 1];
    // The length includes its own two header octets, so 2 means an empty value. A length of 0
    // would leave off where it is and the loop would never end.
    if (len < 2 || off + len > pkt.size()) return util::Fail("attribute length out of range");
    attrs.push_back({pkt[off], pkt.subspan(off + 2, len - 2), off + 2});
    off += len;
  }
  return attrs;
}

// Checks one datagram against the request; the reply's packet on success.
util::Result<Bytes> VerifyReply(std::span<const uint8_t> datagram, const Bytes& request, std::string_view secret,
                                bool skip_verify) {
  if (datagram.size() < kHeaderLen) return util::Fail("short packet");
  // The high octet comes first: 0 and 38 give a length of 38, a bare header plus one 18-octet
  // Message-Authenticator.
  size_t len = (size_t(datagram[2]) << 8) | datagram[3];
  if (len < kHeaderLen || len > datagram.size()) return util::Fail("packet length out of range");
  Bytes reply(datagram.begin(), datagram.begin() + len);  // octets past the length are padding (RFC 2865 3)
  if (reply[1] != request[1]) return util::Fail("identifier does not match the request");
  auto attrs = ParseAttributes(reply);
  if (!attrs) return util::Fail(attrs.error());
  std::span<const uint8_t> request_auth(request.data() + 4, 16);
  // Skipping drops this one comparison. The identifier, the packet's structure and a
  // Message-Authenticator that is present are still checked.
  if (!skip_verify) {
    // The digest covers the reply's first four octets, the authenticator from the request, the
    // reply's attributes and the secret, in that order. Using the request's authenticator ties the
    // reply to this very request.
    auto expect =
        Md5({std::span<const uint8_t>(reply.data(), 4), request_auth,
             std::span<const uint8_t>(reply.data() + kHeaderLen, reply.size() - kHeaderLen), AsBytes(secret)});
    if (std::memcmp(expect.data(), reply.data() + 4, 16) != 0) return util::Fail("invalid response authenticator");
  }
  // RFC 3579 3.2: computed over the reply with the request's authenticator
  // in place of its own and the attribute's value zeroed.
  for (const auto& a : *attrs) {
    if (a.type != kMessageAuthenticator) continue;
    // The fixed 16-octet memset and memcmp below rely on this size.
    if (a.value.size() != 16) return util::Fail("invalid Message-Authenticator length");
    // Works on a copy because a.value points into reply: the received MAC must survive for the
    // comparison, and the caller gets the packet as it arrived.
    Bytes copy = reply;
    std::memcpy(copy.data() + 4, request_auth.data(), 16);
    std::memset(copy.data() + a.offset, 0, 16);
    auto expect = HmacMd5(secret, copy);
    if (std::memcmp(expect.data(), a.value.data(), 16) != 0) return util::Fail("invalid Message-Authenticator");
  }
  return reply;
}

// One request and its retries on a private io_context: the caller's thread
// runs it to the end, which the exchange time-out bounds.
class Exchange {
 public:
  // Keeps a reference to settings, which must outlive the Exchange, but owns the request and the
  // secret.
  Exchange(const ClientSettings& settings, Bytes request, std::string secret)
      : settings_(settings), request_(std::move(request)), secret_(std::move(secret)) {}

  // Good for a single call, since it moves the result out at the end. The handlers run inside
  // io_.run() on the calling thread, so the members they share need no lock.
  util::Result<Bytes> Run(const std::string& host, const std::string& port) {
    boost::system::error_code ec;
    udp::resolver resolver(io_);
    // The port must be a number; service names are not looked up.
    auto flags = udp::resolver::numeric_service;
    udp::resolver::results_type results;
    if (settings_.network == "udp4")
      results = resolver.resolve(udp::v4(), host, port, flags, ec);
    else if (settings_.network == "udp6")
      results = resolver.resolve(udp::v6(), host, port, flags, ec);
    else
      results = resolver.resolve(host, port, flags, ec);
    if (ec || results.empty()) return util::Fail(util::Errorf("dial %s %s: %s", settings_.network, host, ec.message()));
    // Only the first resolved address is used; the others are not tried if it stays silent.
    udp::endpoint peer = results.begin()->endpoint();
    socket_.open(peer.protocol(), ec);
    // Connecting a UDP socket sends nothing. It limits what is received to datagrams from this
    // peer and lets the kernel report that the port is unreachable.
    if (!ec) socket_.connect(peer, ec);
    if (ec) return util::Fail(util::Errorf("dial %s %s: %s", settings_.network, host, ec.message()));

    deadline_.expires_after(settings_.timeout);
    deadline_.async_wait([this](boost::system::error_code e) {
      if (!e) Finish(util::Fail(ErrExchangeTimeout));
    });
    Receive();
    Send();
    ArmRetry();
    // Returns once no handler is left to run. The deadline wait stays pending until it fires and
    // calls Finish, or until Finish cancels it, so result_ is always set when it is read below.
    io_.run();
    return std::move(*result_);
  }

 private:
  // The first result wins and later calls do nothing. Closing the socket and cancelling both
  // timers ends the pending operations, which is what lets io_.run() return.
  void Finish(util::Result<Bytes> r) {
    if (result_) return;
    result_ = std::move(r);
    boost::system::error_code ignored;
    socket_.close(ignored);
    retry_.cancel();
    deadline_.cancel();
  }

  void Send() {
    // Each re-send carries the same octets, identifier and authenticator included, so a late reply
    // to an earlier copy still verifies. The buffer is a member because it must stay alive until
    // the send completes.
    socket_.async_send(asio::buffer(request_), [this](boost::system::error_code e, size_t) {
      if (e && e != asio::error::operation_aborted) Finish(util::Fail(util::Errorf("write: %s", e.message())));
    });
  }

  // Re-arms itself after each re-send. An interval of zero or less means the request is sent just
  // once.
  void ArmRetry() {
    if (settings_.retry <= std::chrono::nanoseconds::zero()) return;
    retry_.expires_after(settings_.retry);
    retry_.async_wait([this](boost::system::error_code e) {
      // The error covers a cancelled wait; result_ covers a timer that had already expired when
      // Finish cancelled it, whose handler still runs without an error.
      if (e || result_) return;
      Send();
      ArmRetry();
    });
  }

  void Receive() {
    // The next receive starts only after the current datagram has been checked, so buf_ is not
    // overwritten while VerifyReply reads it.
    socket_.async_receive(asio::buffer(buf_), [this](boost::system::error_code e, size_t n) {
      if (result_) return;
      if (e) {
        // A connected UDP socket reports the peer's ICMP port-unreachable here.
        if (e != asio::error::operation_aborted) Finish(util::Fail(util::Errorf("read: %s", e.message())));
        return;
      }
      auto reply =
          VerifyReply(std::span<const uint8_t>(buf_.data(), n), request_, secret_, settings_.insecure_skip_verify);
      if (reply) return Finish(std::move(reply));
      // A bad datagram is dropped and the wait goes on, so a stray one does not end the exchange.
      // The limit is the number tolerated: with 2 the third bad one ends it, with 0 the first
      // does.
      if (++bad_packets_ > settings_.max_packet_errors) {
        return Finish(util::Fail(util::Errorf("%w (last: %s)", ErrTooManyPacketErrors, reply.error().Message())));
      }
      Receive();
    });
  }

  const ClientSettings& settings_;
  Bytes request_;
  std::string secret_;
  // Declared before the socket and the timers so that it is destroyed after them, as they depend
  // on it.
  asio::io_context io_;
  udp::socket socket_{io_};
  asio::steady_timer retry_{io_}, deadline_{io_};
  std::array<uint8_t, kMaxPacket> buf_{};
  int bad_packets_ = 0;
  std::optional<util::Result<Bytes>> result_;
};

std::optional<std::string> LocalHostName() {
  char buf[1024];
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // A name cut off to fit the buffer may come back without its terminator.
  buf[sizeof buf - 1] = 0;
  return std::string(buf);
}

}  // namespace

Option WithInsecureSkipVerify() {
  return [](ClientSettings& s) { s.insecure_skip_verify = true; };
}
Option WithMaxPacketErrors(int max) {
  return [max](ClientSettings& s) { s.max_packet_errors = max; };
}
// Zero or less turns re-sending off, unlike in Config, where such a value keeps the default.
Option WithRetry(std::chrono::nanoseconds interval) {
  return [interval](ClientSettings& s) { s.retry = interval; };
}
Option WithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ClientSettings& s) { s.timeout = timeout; };
}
Option WithHostName(std::function<std::optional<std::string>()> host_name) {
  return [host_name = std::move(host_name)](ClientSettings& s) { s.host_name = host_name; };
}

util::Result<Client> Client::New(std::string_view network, std::string_view address, std::string_view secret,
                                 const std::vector<Option>& options) {
  if (secret.empty()) return util::Fail(ErrSecretEmpty);
  auto hp = util::SplitHostPort(address);
  if (!hp) return util::Fail(util::Errorf("parsing host: %w", hp.error()));
  Client c;
  c.host_ = hp->first;
  c.port_ = hp->second;
  c.address_ = util::JoinHostPort(c.host_, c.port_);
  c.settings_.network = network.empty() ? "udp" : std::string(network);
  if (c.settings_.network != "udp" && c.settings_.network != "udp4" && c.settings_.network != "udp6")
    return util::Fail(util::Errorf("unsupported network %q", c.settings_.network));
  // Set before the options run, so that WithHostName can replace it.
  c.settings_.host_name = LocalHostName;
  c.secret_ = std::string(secret);
  for (const auto& o : options) o(c.settings_);
  return c;
}

util::Result<bool> Client::Authenticate(std::string_view username, std::string_view password,
                                        const std::map<std::string, std::string>& attributes) const {
  Bytes pkt(kHeaderLen, 0);
  pkt[0] = kAccessRequest;
  // One octet for the identifier and 16 for the authenticator. The request fails if no random
  // octets can be had.
  std::array<uint8_t, 17> random{};
  if (auto st = util::SecureRandomBytes(random); !st) return util::Fail(util::Errorf("request: %w", st.error()));
  pkt[1] = random[0];
  std::array<uint8_t, 16> request_auth;
  std::memcpy(request_auth.data(), random.data() + 1, 16);
  // VerifyReply later reads the authenticator back from these same octets of the request.
  std::memcpy(pkt.data() + 4, request_auth.data(), 16);

  if (auto st = AddAttr(pkt, kUserName, AsBytes(username)); !st)
    return util::Fail(util::Errorf("username: %w", st.error()));
  auto hidden = HidePassword(password, secret_, request_auth);
  if (!hidden) return util::Fail(util::Errorf("password: %w", hidden.error()));
  if (auto st = AddAttr(pkt, kUserPassword, *hidden); !st) return util::Fail(util::Errorf("password: %w", st.error()));
  // The attribute is left out both when the function is empty and when it returns nullopt.
  if (settings_.host_name) {
    if (auto name = settings_.host_name()) {
      if (auto st = AddAttr(pkt, kNASIdentifier, AsBytes(*name)); !st)
        return util::Fail(util::Errorf("NASIdentifier: %w", st.error()));
    }
  }
  // Only "state" and "service-type" are known; another key fails the request before anything is
  // sent.
  for (const auto& [key, value] : attributes) {
    if (key == "state") {
      if (auto st = AddAttr(pkt, kState, AsBytes(value)); !st)
        return util::Fail(util::Errorf("%s: %w", key, st.error()));
    } else if (key == "service-type") {
      auto it = std::find_if(kServiceTypes.begin(), kServiceTypes.end(), [&](auto& e) { return e.first == value; });
      if (it == kServiceTypes.end()) return util::Fail(util::Errorf("unsupported service type %q", value));
      // Four octets, most significant first: "Authenticate-Only" is 8 and becomes 0, 0, 0, 8.
      uint8_t v[4] = {uint8_t(it->second >> 24), uint8_t(it->second >> 16), uint8_t(it->second >> 8),
                      uint8_t(it->second)};
      if (auto st = AddAttr(pkt, kServiceType, v); !st) return util::Fail(util::Errorf("%s: %w", key, st.error()));
    } else {
      return util::Fail(util::Errorf("unsupported attribute %q", key));
    }
  }
  // Message-Authenticator on every request (RFC 3579, and the BlastRADIUS
  // mitigation): computed last, over the packet with its own value zeroed.
  const uint8_t zeros[16] = {};
  // Must stay the last attribute, because the MAC is written over the packet's final 16 octets.
  if (auto st = AddAttr(pkt, kMessageAuthenticator, zeros); !st) return util::Fail(st.error());
  if (pkt.size() > kMaxPacket) return util::Fail("request: packet too large");
  SetLength(pkt);
  auto mac = HmacMd5(secret_, pkt);
  std::memcpy(pkt.data() + pkt.size() - 16, mac.data(), 16);

  Exchange exchange(settings_, pkt, secret_);
  auto reply = exchange.Run(host_, port_);
  if (!reply) return util::Fail(util::Errorf("packet exchange: %w", reply.error()));

  return detail::ReadReply(*reply);
}

namespace detail {

util::Result<Bytes> VerifyReply(std::span<const uint8_t> datagram, const Bytes& request, std::string_view secret,
                                bool skip_verify) {
  // The qualifier matters: a plain VerifyReply here would name this function and recurse.
  return radius::VerifyReply(datagram, request, secret, skip_verify);
}

util::Result<bool> ReadReply(std::span<const uint8_t> reply) {
  if (reply.size() < kHeaderLen) return util::Fail("short packet");
  switch (reply[0]) {
    case kAccessAccept: return true;
    case kAccessChallenge: {
      ChallengeRequired challenge;
      // A flag rather than a test for empty text, so that an empty first Reply-Message is not
      // replaced by a second one.
      bool have_message = false;
      auto attrs = ParseAttributes(reply);
      if (!attrs) return util::Fail(attrs.error());
      for (const auto& a : *attrs) {
        std::string text(a.value.begin(), a.value.end());
        if (a.type == kReplyMessage && !have_message) {
          challenge.description = text;
          have_message = true;
        } else if (a.type == kState && !text.empty()) {
          // When several non-empty State attributes are present, the last one is kept.
          challenge.attributes["state"] = text;
        } else if (a.type == kServiceType && a.value.size() == 4) {
          uint32_t v =
              (uint32_t(a.value[0]) << 24) | (uint32_t(a.value[1]) << 16) | (uint32_t(a.value[2]) << 8) | a.value[3];
          for (const auto& [name, code] : kServiceTypes)
            if (code == v) challenge.attributes["service-type"] = std::string(name);
        }
      }
      // Copied first because challenge is moved in the same call, and the order in which arguments
      // are evaluated is not fixed.
      std::string text = challenge.description;
      return util::Fail(util::Error::WithPayload(std::move(text), std::move(challenge)));
    }
    default: return false;
  }
}

}  // namespace detail

// ---- the TOML file ----

namespace {

// Tries the key as given, then lower case, upper case and first letter lowered, and the first hit
// wins: RetryDuration, retryduration, RETRYDURATION, retryDuration. The key must not be empty,
// since its first character is changed.
const toml::node* FindKey(const toml::table& table, std::string_view key) {
  std::string lower(key), upper(key), first(key);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
  for (const std::string& k : {std::string(key), lower, upper, first})
    if (const toml::node* n = table.get(k)) return n;
  return nullptr;
}

util::Error TypeError(std::string_view key, std::string_view want) {
  return util::Errorf("decoding TOML config: %s: expected %s", key, want);
}

}  // namespace

util::Result<Config> ParseConfig(std::string_view toml_text) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " at line " << e.source().begin.line;
    return util::Fail(util::Errorf("decoding TOML config: %s", msg.str()));
  }
  Config c;
  // Like the two getters below, leaves out untouched when the key is absent, so the defaults of
  // Config stand. A value of the wrong type is an error and is not converted.
  auto get_bool = [&](std::string_view key, bool& out) -> util::Status {
    if (const auto* n = FindKey(table, key)) {
      if (!n->is_boolean()) return util::Fail(TypeError(key, "a bool"));
      out = n->as_boolean()->get();
    }
    return util::Ok();
  };
  auto get_text = [&](std::string_view key, std::string& out) -> util::Status {
    if (const auto* n = FindKey(table, key)) {
      if (!n->is_string()) return util::Fail(TypeError(key, "a string"));
      out = n->as_string()->get();
    }
    return util::Ok();
  };
  auto get_duration = [&](std::string_view key, std::chrono::nanoseconds& out) -> util::Status {
    if (const auto* n = FindKey(table, key)) {
      if (n->is_integer()) {
        // A bare integer counts nanoseconds, so two seconds are written 2000000000.
        out = std::chrono::nanoseconds(n->as_integer()->get());
      } else if (n->is_string()) {
        auto d = util::ParseDurationWithDays(n->as_string()->get());
        if (!d) return util::Fail(util::Errorf("decoding TOML config: %s: %w", key, d.error()));
        out = *d;
      } else {
        return util::Fail(TypeError(key, "a duration"));
      }
    }
    return util::Ok();
  };
  // The braced list runs every getter, left to right, before the loop starts. With several bad
  // keys, the error returned is the first in this order, not in the file's.
  for (auto st : {get_bool("Enable", c.enable), get_text("Network", c.network), get_text("Address", c.address),
                  get_text("SharedSecret", c.shared_secret), get_bool("InsecureSkipVerify", c.insecure_skip_verify),
                  get_duration("RetryDuration", c.retry_duration), get_duration("Timeout", c.timeout)}) {
    if (!st) return util::Fail(st.error());
  }
  if (const auto* n = FindKey(table, "MaxPacketErrors")) {
    if (!n->is_integer()) return util::Fail(TypeError("MaxPacketErrors", "an integer"));
    c.max_packet_errors = n->as_integer()->get();
  }
  return c;
}

util::Result<Config> LoadConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::Errorf("opening %q: %w", path.string(), util::ErrnoError("open")));
  std::stringstream text;
  text << in.rdbuf();
  auto config = ParseConfig(text.str());
  if (!config) return config;
  struct stat st {};
  // Mode 0640 draws the warning and 0600 does not; if stat fails it is left out. The text names
  // the path and not the secret.
  if (!config->shared_secret.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    logctl::Warnf("RADIUS config file %q holds the shared secret and is readable by group or others", path.string());
  if (config->enable && config->insecure_skip_verify)
    logctl::Warnf(
        "RADIUS config file %q sets InsecureSkipVerify: replies are accepted without their Response "
        "Authenticator being checked",
        path.string());
  return config;
}

// Zero stands for a key the file did not set. Passing it on would replace the client's defaults,
// for instance turning re-sending off, so such values yield no option.
std::vector<Option> Config::Options() const {
  std::vector<Option> out;
  if (insecure_skip_verify) out.push_back(WithInsecureSkipVerify());
  if (max_packet_errors > 0) out.push_back(WithMaxPacketErrors(static_cast<int>(max_packet_errors)));
  if (retry_duration > std::chrono::nanoseconds::zero()) out.push_back(WithRetry(retry_duration));
  if (timeout > std::chrono::nanoseconds::zero()) out.push_back(WithTimeout(timeout));
  return out;
}

}  // namespace tavrin::security::authentication::radius
