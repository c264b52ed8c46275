#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace tavrin::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  fs::path root = (base && *base) ? base : "/tmp";
  std::string tmpl = (root / "tavrin-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

namespace {

// A TCP socket bound to `port` on 127.0.0.1 (0: a port of the system's
// choosing, written back), without SO_REUSEADDR, so that no other socket can
// share the port while it is open. -1 when that port is taken.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (port != 0 && (err == EADDRINUSE || err == EACCES)) return -1;
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The lowest port the system hands out as a connection's own (Linux:
// ip_local_port_range), 32768 when it cannot be read.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 1024 ? low : 32768;
}

}  // namespace

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

namespace {

// Ports handed out by FreePort are claimed across every process of the test
// run, not only probed: between the probe's close and the test's server
// binding the port (a child program may take a second to get there), a test
// in another process could draw and bind the same one. A claim is a lock on
// the port's byte of one shared file, held by this process until it exits
// (open-file-description locks: the kernel drops them with the process, so a
// killed test leaves nothing behind).
class PortClaims {
 public:
  // True when this process now holds `port`, which no other process holds
  // and this one never handed out before.
  bool Claim(int port) {
    std::lock_guard lock(mu_);
    if (pid_ != ::getpid()) Reopen();
    if (!handed_.insert(port).second) return false;
    if (fd_ < 0) return true;  // no shared file to claim in: the probe alone decides, as it must
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = port;
    range.l_len = 1;
    // Refused: another process holds it; it stays in handed_, so it is not tried again.
    return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }

 private:
  // A forked child must not share its parent's open description (its locks
  // would be the parent's), so it opens the file anew and starts empty.
  void Reopen() {
    if (fd_ >= 0) ::close(fd_);
    handed_.clear();
    pid_ = ::getpid();
    const char* base = std::getenv("TMPDIR");
    const fs::path path = fs::path((base && *base) ? base : "/tmp") / "tavrin-test-ports";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  int fd_ = -1;
  std::unordered_set<int> handed_;
};

PortClaims& Claims() {
  static PortClaims* claims = new PortClaims;  // never destroyed: claims last until exit
  return *claims;
}

}  // namespace

int FreePort() {
  // A port the system would choose could be given to an outgoing
  // connection's own end before the test's server binds it (the suite makes
  // thousands of connections), so the port is drawn at random from below the
  // range the system hands out, claimed for this process, and probed.
  static const int low = EphemeralLow();
  if (low > 11000) {
    static std::mutex mu;
    static std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      int port;
      {
        std::lock_guard lock(mu);
        port = pick(gen);
      }
      if (!Claims().Claim(port)) continue;
      if (int fd = BindLoopback(port); fd >= 0) {
        ::close(fd);
        return port;
      }
    }
  }
  int port = 0;
  ::close(BindLoopback(port));
  return port;
}

ReservedPort::ReservedPort() { fd_ = BindLoopback(port_); }

ReservedPort::~ReservedPort() { ::close(fd_); }

std::string ReservedPort::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FindProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + std::string(name);
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

bool Eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

bool PeersRequired() {
  const char* v = std::getenv("TAVRIN_REQUIRE_PEERS");
  return v && std::string_view(v) == "1";
}

fs::path SourceDir() {
  const char* v = std::getenv("TAVRIN_SOURCE_DIR");
  return v ? fs::path(v) : fs::current_path();
}

}  // namespace tavrin::testing
