/*
 * Finds, reads and decodes configuration files, with small helpers for paths, file checks and the
 * log level. A name becomes an ordered list of candidate paths, the first one that opens is read
 * whole, and its text goes to the caller's decoder or to the JSON object decoder. Reported system
 * call failures carry the operation, the path and the reason, so errno has to be taken before
 * another call can change it.
 */
#include "lib/util/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/logctl/logctl.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::util {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "op path: reason", the form in which file-system failures are reported.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Works on the text alone and does not ask the file system, so symbolic links are not resolved.
// "/a/./b//../c" gives "/a/c", and an empty path gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." with nothing left to cancel is kept in a relative path ("a/../.." gives "..") and
      // dropped at the root ("/.." gives "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// An absolute name is the sole candidate. Otherwise the order is the name as given,
// VANTREL_CONFIG_ROOT, a dot entry under HOME, then the default directories, and the order decides
// which file wins. With HOME=/home/u the name "x/y.json" yields "/home/u/.x/y.json".
std::vector<std::string> ConfigurationCandidates(std::string_view name) {
  const std::string n(name);
  if (!n.empty() && n.front() == '/') return {n};
  std::vector<std::string> out{n};
  if (std::string root = Env("VANTREL_CONFIG_ROOT"); !root.empty()) out.push_back(CleanPath(root + "/" + n));
  if (std::string home = Env("HOME"); !home.empty()) out.push_back(CleanPath(home + "/." + n));
  for (const auto& dir : defaultConfigSearchPath) out.push_back(CleanPath(dir + "/" + n));
  return out;
}

// A candidate that exists but cannot be opened is passed over for a later one. The error lists all
// the paths tried.
Result<std::string> findConfigurationFile(std::string_view name) {
  const auto candidates = ConfigurationCandidates(name);
  for (const auto& c : candidates)
    if (CanReadFile(c)) return c;
  std::string joined;
  for (const auto& c : candidates) {
    if (!joined.empty()) joined += ' ';
    joined += c;
  }
  return Fail(Errorf("Failed to find configuration file in paths %v", joined));
}

Status ReadJSONConfiguration(std::string_view name, const std::function<Status(std::string_view text)>& decode) {
  auto path = findConfigurationFile(name);
  if (!path) return Fail(path.error());
  // The lookup has closed its own descriptor, so this second open can still fail and needs its own
  // check.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", *path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may set errno itself, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", *path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return decode(text);
}

Status ReadJSONConfiguration(std::string_view name, vxjson::JSONObject& target) {
  return ReadJSONConfiguration(name, [&](std::string_view text) { return vxjson::Decode(text, target); });
}

// Evaluated at the first call and kept for the life of the process; later changes to the setting
// have no effect here.
bool debugLocks() {
  static const bool on = logctl::Locks.DevOn();
  return on;
}

// Case does not matter, and an unknown name leaves the current level as it is.
void SetLogLevel(std::string_view name) {
  const std::string n = ToUpper(name);
  if (n == "DEBUG")
    log::SetLevel(log::Level::DEBUG);
  else if (n == "INFO")
    log::SetLevel(log::Level::INFO);
  else if (n == "WARN")
    log::SetLevel(log::Level::WARN);
  else if (n == "ERROR")
    log::SetLevel(log::Level::ERROR);
  else if (n == "OFF")
    log::SetLevel(log::Level::OFF);
}

// Any group or other permission bit counts, so mode 0640 gives true (0640 & 0077 is 0040). A
// failed stat gives false.
bool IsWorldReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0077) != 0;
}

Status CanReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::close(fd) != 0) log::Errorf("CanReadFile failed to close: %v", PathError("close", path, errno));
  return Ok();
}

// lstat looks at the link itself, so a dangling symbolic link exists. Errors that do not prove
// absence, such as a denied search permission, count as existing too.
bool FileExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

// O_EXCL makes the open fail when the path already exists, so nothing is overwritten; mode 0600
// grants access to the owner only.
Status WriteNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    log::Warnf("Failed to open write only file: %v", err);
    return Fail(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so each round continues at done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts.
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

}  // namespace tavrin::util
