/*
 * Speaks the server side of TACACS+ over a loopback socket, one connection at a time on a
 * background thread. Serve accepts a connection and Handle reads its first packet, branches on the
 * mode and then on the packet type, and writes the reply; only the ASCII login needs further
 * packets. ReadPacket and WritePacket hide the framing and the body's pad, so Handle sees plain
 * bodies. The test's thread and the server thread share the user, rule and record containers under
 * mu_, while mode and stop flag are atomics.
 */
#include "testing/tacacsserver.h"

#include "testing/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tavrin::testing {

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t version, type, seq_no, flags;
  uint32_t session_id;
  Bytes body;
};

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The pseudo-pad of RFC 8907 4.5, XORed over the body in place.
void Crypt(Bytes& body, uint32_t session_id, const std::string& key, uint8_t version, uint8_t seq_no) {
  // The session id enters the hash in the same big-endian order as on the wire. The first digest
  // covers the seed alone, each later one the seed plus the digest before it: a 20-byte body takes
  // two digests and uses only 4 bytes of the second. XOR undoes itself, so the same call hides and
  // reveals a body.
  Bytes seed = {uint8_t(session_id >> 24), uint8_t(session_id >> 16), uint8_t(session_id >> 8), uint8_t(session_id)};
  seed.insert(seed.end(), key.begin(), key.end());
  seed.push_back(version);
  seed.push_back(seq_no);
  std::array<uint8_t, 16> md{};
  for (size_t off = 0; off < body.size(); off += 16) {
    Bytes in = seed;
    if (off > 0) in.insert(in.end(), md.begin(), md.end());
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md.data(), &n, EVP_md5(), nullptr);
    for (size_t i = 0; i < 16 && off + i < body.size(); ++i) body[off + i] ^= md[i];
  }
}

std::optional<Packet> ReadPacket(int fd, const std::string& key) {
  uint8_t h[12];
  if (!RecvExact(fd, h, 12)) return std::nullopt;
  Packet p{h[0], h[1], h[2], h[3], Get32(h + 4), Bytes(Get32(h + 8))};
  if (p.body.size() > (1u << 20) || !RecvExact(fd, p.body.data(), p.body.size())) return std::nullopt;
  // Flag bit 0x01 marks a body sent in the clear; running the pad over it would garble it.
  if (!(p.flags & 0x01)) Crypt(p.body, p.session_id, key, p.version, p.seq_no);
  return p;
}

// The body is taken by value because Crypt changes it in place. Version, type and session id are
// echoed from the request; the client needs the same version, session id and sequence number to
// rebuild the pad.
void WritePacket(int fd, const Packet& req, uint8_t seq_no, Bytes body, const std::string& key) {
  Crypt(body, req.session_id, key, req.version, seq_no);
  Bytes out = {req.version, req.type, seq_no, 0};
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(req.session_id >> s));
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(body.size() >> s));
  out.insert(out.end(), body.begin(), body.end());
  SendAll(fd, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// Six fixed bytes, then the message. "Username: " has 10 characters, so b[3] is 10 and the body is
// 16 bytes long; bytes 4 and 5, the length of the data field, stay zero.
Bytes AuthenReply(uint8_t status, std::string_view msg, uint8_t flags = 0) {
  // Sized at once: GCC 12 misreads the growth of the vector as an overflow.
  Bytes b(6 + msg.size(), 0);
  b[0] = status;
  b[1] = flags;
  b[2] = uint8_t(msg.size() >> 8);
  b[3] = uint8_t(msg.size());
  if (!msg.empty()) std::memcpy(b.data() + 6, msg.data(), msg.size());
  return b;
}

Bytes AuthorReply(uint8_t status) { return {status, 0, 0, 0, 0, 0}; }

// Cuts the fields of a body whose layout is a run of one-byte lengths then
// the values; nullopt when the lengths do not add up (a wrong key reads so).
std::optional<std::vector<std::string>> Fields(const Bytes& b, size_t lens_at, size_t count, size_t values_at) {
  if (b.size() < values_at) return std::nullopt;
  std::vector<std::string> out;
  size_t off = values_at;
  for (size_t i = 0; i < count; ++i) {
    size_t len = b[lens_at + i];
    // Checked before the copy, so a length that runs past the body never forms an iterator beyond
    // its end.
    if (off + len > b.size()) return std::nullopt;
    out.emplace_back(b.begin() + off, b.begin() + off + len);
    off += len;
  }
  if (off != b.size()) return std::nullopt;
  return out;
}

}  // namespace

// Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back. The
// thread starts last, since Serve needs the listening socket; clients may connect as soon as the
// constructor returns.
TacacsServer::TacacsServer(std::string secret) : secret_(std::move(secret)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("TACACS+ test server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The join comes before the close because Serve still polls the descriptor. An idle server notices
// stop_ within about 50 ms; a connection in progress is finished first.
TacacsServer::~TacacsServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void TacacsServer::AddUser(const std::string& name, const std::string& password) {
  std::lock_guard g(mu_);
  users_[name] = password;
}

void TacacsServer::Authorize(const std::string& user, const std::string& arg, uint8_t status) {
  std::lock_guard g(mu_);
  rules_[{user, arg}] = status;
}

// Returns a copy made under the lock, so a test can inspect it while the server thread goes on
// appending.
std::vector<TacacsServer::Start> TacacsServer::starts() {
  std::lock_guard g(mu_);
  return starts_;
}

std::vector<TacacsServer::Request> TacacsServer::requests() {
  std::lock_guard g(mu_);
  return requests_;
}

void TacacsServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop look at stop_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{5, 0};  // a client that stalls does not hold the server for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Handle(fd);
    ::close(fd);
  }
}

void TacacsServer::Handle(int fd) {
  auto first = ReadPacket(fd, secret_);
  // The header is never padded, so these checks hold even when the keys differ; a wrong key only
  // shows later, in the body's lengths. The connection is closed without a reply.
  if (!first || (first->version & 0xf0) != 0xc0 || first->seq_no != 1) return;
  // Read once, so a SetMode during a connection takes effect from the next one.
  Mode mode = mode_;
  if (mode == Mode::kSilent) {
    uint8_t b;
    // Ends when the client closes, when 5 s pass without a byte, or when stop_ is seen after a
    // byte.
    while (!stop_ && ::recv(fd, &b, 1, 0) > 0) {
    }
    return;
  }
  if (mode == Mode::kGarbage) {
    Packet odd = *first;
    odd.version = 0x20;
    WritePacket(fd, odd, 2, AuthenReply(1, ""), secret_);
    return;
  }
  const Bytes& b = first->body;
  if (first->type == 2) {  // authorization REQUEST
    if (b.size() < 8) return WritePacket(fd, *first, 2, AuthorReply(0x11), secret_);
    // user, port and rem_addr lengths at 4..6, the argument count at 7, the
    // argument lengths next, then the values in that order.
    size_t argc = b[7], off = 8 + argc;
    std::vector<std::string> values;
    bool ok = b.size() >= off;
    for (size_t i = 0; ok && i < 3 + argc; ++i) {
      // With two arguments i runs from 0 to 4: 0 to 2 read b[4] to b[6], then 3 and 4 read b[8]
      // and b[9], and the values start at offset 10.
      size_t len = i < 3 ? b[4 + i] : b[8 + i - 3];
      ok = off + len <= b.size();
      if (ok) values.emplace_back(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
      off += len;
    }
    // Once past this check, values holds at least three entries, which the begin() + 3 below
    // relies on.
    if (!ok || off != b.size()) return WritePacket(fd, *first, 2, AuthorReply(0x11), secret_);
    std::vector<std::string> args(values.begin() + 3, values.end());
    Request r{b[0], b[1], b[2], b[3], values[0], values[1], values[2], args};
    uint8_t status = 0x10;
    {
      std::lock_guard g(mu_);
      requests_.push_back(r);
      // When several arguments match a rule, the last one in the request's order decides.
      for (const auto& a : r.args)
        if (auto it = rules_.find({r.user, a}); it != rules_.end()) status = it->second;
    }
    return WritePacket(fd, *first, 2, AuthorReply(status), secret_);
  }
  if (first->type != 1 || b.size() < 8) return;
  auto f = Fields(b, 4, 4, 8);
  if (!f) return WritePacket(fd, *first, 2, AuthenReply(7, "malformed START"), secret_);
  Start s{uint8_t(first->version & 0x0f), b[0], b[1], b[2], b[3], (*f)[0], (*f)[1], (*f)[2]};
  {
    // Recorded before the reply is written, so a client that has its answer can count on starts()
    // holding the entry. A malformed START is answered above and not recorded.
    std::lock_guard g(mu_);
    starts_.push_back(s);
  }
  // An unknown user and a wrong password both give 2. The lambda takes mu_ itself, so it must not
  // be called with the lock held.
  auto check = [&](const std::string& user, const std::string& password) {
    std::lock_guard g(mu_);
    auto it = users_.find(user);
    return it != users_.end() && it->second == password ? uint8_t{1} : uint8_t{2};
  };
  if (s.authen_type == 2) {  // PAP: the password in the START, minor version 1
    if (s.minor_version != 1) return WritePacket(fd, *first, 2, AuthenReply(7, "PAP needs minor version 1"), secret_);
    return WritePacket(fd, *first, 2, AuthenReply(check(s.user, (*f)[3]), ""), secret_);
  }
  if (s.authen_type != 1) return WritePacket(fd, *first, 2, AuthenReply(7, "unsupported authen_type"), secret_);
  // ASCII login: ask for what the START did not carry.
  std::string user = s.user;
  // The server sends even numbers and the client odd ones. With no user in the START the exchange
  // is 2 (user prompt), 3, 4 (password prompt), 5, 6 (result); with one, the result is 4.
  uint8_t seq = 2;
  auto ask = [&](uint8_t status, std::string_view prompt, uint8_t flags) -> std::optional<std::string> {
    WritePacket(fd, *first, seq, AuthenReply(status, prompt, flags), secret_);
    auto cont = ReadPacket(fd, secret_);
    if (!cont || cont->seq_no != seq + 1 || cont->session_id != first->session_id) return std::nullopt;
    seq = static_cast<uint8_t>(cont->seq_no + 1);
    const Bytes& c = cont->body;
    if (c.size() < 5) return std::nullopt;
    // Two big-endian lengths and a flags byte make the 5-byte head. The data field counts towards
    // the size check but its content is ignored.
    size_t msg = (size_t(c[0]) << 8) | c[1], data = (size_t(c[2]) << 8) | c[3];
    if (5 + msg + data != c.size() || (c[4] & 0x01)) return std::nullopt;  // malformed, or the client aborted
    return std::string(c.begin() + 5, c.begin() + 5 + static_cast<long>(msg));
  };
  if (user.empty()) {
    auto u = ask(4, "Username: ", 0);
    if (!u) return;
    user = *u;
  }
  // Flag 0x01 asks the client not to echo what is typed.
  auto password = ask(5, "Password: ", 0x01);
  if (!password) return;
  WritePacket(fd, *first, seq, AuthenReply(check(user, *password), ""), secret_);
}

}  // namespace tavrin::testing
