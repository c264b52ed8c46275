/*
 * Finds a configuration file along an ordered list of places, reads it whole and hands its text to
 * a decoder; also sets the log level by name and tests or creates single files through direct
 * system calls. Reading runs from ConfigurationCandidates through findConfigurationFile, which
 * probes with CanReadFile, to ReadJSONConfiguration. Nothing is cached, so a later call looks at
 * the environment and the file system afresh.
 */
#include "lib/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/logctl/logger.h"
#include "lib/util/file.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"

namespace tavrin::config {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
  // string; callers thus treat unset and empty alike.
  return v ? std::string(v) : std::string();
}

// "op path: reason", the form in which file-system failures are reported.
util::Error PathError(std::string_view op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::vector<std::string> ConfigurationCandidates(std::string_view name) {
  const std::string n(name);
  if (!n.empty() && n.front() == '/') return {n};
  std::vector<std::string> out{n};
  if (std::string root = Env("VANTREL_CONFIG_ROOT"); !root.empty()) out.push_back(util::CleanPath(root + "/" + n));
  if (std::string home = Env("HOME"); !home.empty()) out.push_back(util::CleanPath(home + "/." + n));
  for (const auto& dir : defaultConfigSearchPath) out.push_back(util::CleanPath(dir + "/" + n));
  return out;
}

util::Result<std::string> findConfigurationFile(std::string_view name) {
  const auto candidates = ConfigurationCandidates(name);
  for (const auto& c : candidates) {
    auto readable = CanReadFile(c);
    if (readable) return c;
    // A file that is there but cannot be read is not "not found": the
    // operator has a permission or a type to fix, not a path.
    struct stat st {};
    // stat follows links, so a dangling link counts as missing and the search goes on, while an
    // unreadable file ends it even if a later candidate could be read.
    if (::stat(c.c_str(), &st) == 0)
      return util::Fail(util::Errorf("cannot read configuration file %s: %v", c, readable.error()));
  }
  std::string joined;
  for (const auto& c : candidates) {
    if (!joined.empty()) joined += ' ';
    joined += c;
  }
  return util::Fail(util::Errorf("Failed to find configuration file in paths %v", joined));
}

util::Status ReadJSONConfiguration(std::string_view name,
                                   const std::function<util::Status(std::string_view text)>& decode) {
  auto path = findConfigurationFile(name);
  if (!path) return util::Fail(path.error());
  auto text = util::ReadWholeFile(*path);
  if (!text) return util::Fail(util::Errorf("cannot read configuration file %s: %v", *path, text.error()));
  return decode(*text);
}

util::Status ReadJSONConfiguration(std::string_view name, vxjson::JSONObject& target) {
  return ReadJSONConfiguration(name, [&](std::string_view text) { return vxjson::Decode(text, target); });
}

void SetLogLevel(std::string_view name) {
  const std::string n = util::ToUpper(name);
  if (n == "DEBUG")
    logctl::SetLevel(logctl::Level::DEBUG);
  else if (n == "INFO")
    logctl::SetLevel(logctl::Level::INFO);
  else if (n == "WARN")
    logctl::SetLevel(logctl::Level::WARN);
  else if (n == "ERROR")
    logctl::SetLevel(logctl::Level::ERROR);
  else if (n == "OFF")
    logctl::SetLevel(logctl::Level::OFF);
}

bool IsWorldReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask covers read, write and execute for group and others: 0640 leaves 0040 and gives true,
  // 0700 leaves 0 and gives false.
  return (st.st_mode & 0077) != 0;
}

util::Status CanReadFile(const std::string& path) {
  // Opening a directory read-only succeeds too, so a directory passes here and fails later, when
  // it is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(PathError("open", path, errno));
  if (::close(fd) != 0) logctl::Errorf("CanReadFile failed to close: %v", PathError("close", path, errno));
  return util::Ok();
}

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

util::Status WriteNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The error is built before logging, which may change errno.
    util::Error err = PathError("open", path, errno);
    logctl::Warnf("Failed to open write only file: %v", err);
    return util::Fail(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the write's reason is saved first.
      int err = errno;
      ::close(fd);
      return util::Fail(PathError("write", path, err));
    }
    // write may take fewer bytes than asked; the loop goes on from the first unwritten one.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write at close, so its result counts as well.
  if (::close(fd) != 0) return util::Fail(PathError("close", path, errno));
  return util::Ok();
}

}  // namespace tavrin::config
