/*
 * Turns a messaging block into a usable one: Validate writes defaults over unset values, then
 * checks limits and files, and stops at the first failure with the defaults written so far left in
 * place. Timing and sizes come first, then the HTTP options, then the CA files, which WalkPEMFiles
 * gathers when the CA path is a directory, and last the certificate and key.
 */
#include "lib/messaging/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/config/config.h"
#include "lib/messaging/message.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::messaging {

VXJSON_DEFINE_OUT_OF_LINE_CODEC(Config)

namespace {

namespace fs = std::filesystem;

// Files below the directory in lexical order, directories entered where
// they sort; those whose extension is ".pem" in any letter case are kept.
util::Status WalkPEMFiles(const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return util::Fail(util::Sprintf("failed to parse %v: %v", dir.string(), ec.message()));
  // Directory iteration has no defined order, so sorting keeps the CA list the same from run to
  // run: a/inner.pem comes before b.PEM.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec)) {
      if (auto st = WalkPEMFiles(e.path(), out); !st) return st;
      continue;
    }
    // Only the part from the last dot counts: b.PEM is kept, a.pem.bak is not.
    if (util::EqualFold(e.path().extension().string(), ".pem")) out.push_back(e.path().string());
  }
  return util::Ok();
}

}  // namespace

util::Status Config::Validate(bool skip_key_mode_check) {
  // Zero means unset and must be handled before the minimum, which would turn it into 1000; a
  // value of 500 is raised to 1000.
  if (ReplyTimeout == 0) ReplyTimeout = 600000;
  if (ReplyTimeout < 1000) ReplyTimeout = 1000;
  // Unlike the reply timeout, a short interval takes the default: 999 becomes 15000, not 1000.
  if (ReconnectInterval < 1000) ReconnectInterval = 15000;
  if (MaxMessageSize == 0) MaxMessageSize = kDefaultMaxMessageSize;
  // Set ahead of the checks below, so the limit stays changed even when they refuse the block.
  SetMaxHTTPBodySize(MaxMessageSize);
  if (CommunityString.empty())
    return util::Fail("messaging configuration is missing the required parameter: community-string");

  auto& h = HTTPOptions;
  h.Init();
  // The certificate and key defaults further down test this copy, so it has to be made before
  // them.
  h.ClientUID = UID;
  if (h.URLPath.empty()) h.URLPath = wshttp::kDefaultURLPath;
  if (h.SoftSensorURLPath.empty()) h.SoftSensorURLPath = wshttp::kDefaultSoftSensorURLPath;
  if (h.Timeout == 0) h.Timeout = 239000;
  // Zero is already 239000 here; 999 and other short values become 20000.
  if (h.Timeout < 1000) h.Timeout = 20000;
  if (h.SSLHostName.empty()) h.SSLHostName = wshttp::kDefaultSSLHostName;
  if (h.BindAddress.empty())
    return util::Fail("messaging http options is missing the required parameter: bind-address");
  if (Threads == 0) Threads = 20;
  if (ConcurrentConnRequests == 0) ConcurrentConnRequests = 25;
  if (ConcurrentConnRequests > 200)
    return util::Fail(util::Sprintf("messaging concurrent-conn-requests cannot exceed %v (current value: %v)", 200,
                                    ConcurrentConnRequests));

  // Without this a second call would append the same paths again.
  h.CaCertificatePaths.clear();
  // Only a unix socket of single-sensor mode goes without TLS: on a TCP
  // address the one local sensor is known by its certificate, so the three
  // files are required and none of them is defaulted.
  const bool plain = h.SingleSensorMode() && h.IsUnixSocketBindAddress();
  // Has to run before the defaults below, which would fill the empty paths and hide that they were
  // not given.
  if (h.SingleSensorMode() && !plain && (h.CertificatePath.empty() || h.KeyPath.empty() || h.CaCertificatePath.empty()))
    return util::Fail(wshttp::ErrLinkNeedsClientCertificates);
  if (!plain) {
    // With a UID set the key path may stay empty, and its checks are then skipped.
    if (h.KeyPath.empty() && h.ClientUID.empty()) h.KeyPath = kDefaultCertificatePath;
    if (h.CaCertificatePath.empty()) h.CaCertificatePath = kDefaultCADirectory;
    struct stat st {};
    if (::stat(h.CaCertificatePath.c_str(), &st) != 0)
      return util::Fail(util::Sprintf("failed to stat() %v: %v", h.CaCertificatePath, util::ErrnoError("stat")));
    if (S_ISDIR(st.st_mode)) {
      if (auto w = WalkPEMFiles(h.CaCertificatePath, h.CaCertificatePaths); !w) return w;
    } else {
      h.CaCertificatePaths.push_back(h.CaCertificatePath);
    }
    if (h.CaCertificatePaths.empty())
      return util::Fail(util::Sprintf("did not find any ca pem files in: %v", h.CaCertificatePath));
    for (size_t i = 0; i < h.CaCertificatePaths.size(); ++i) {
      if (auto r = config::CanReadFile(h.CaCertificatePaths[i]); !r)
        return util::Fail(util::Errorf("messaging http options ca-certificate-paths[%v] is not readable: %v: %w", i,
                                       h.CaCertificatePaths[i], r.error()));
    }
  }
  // Filled in even without TLS, though the file is then not checked.
  if (h.CertificatePath.empty() && h.ClientUID.empty()) h.CertificatePath = kDefaultCertificatePath;
  if (plain) return util::Ok();

  if (!h.CertificatePath.empty())
    if (auto r = config::CanReadFile(h.CertificatePath); !r)
      return util::Fail(util::Errorf("messaging http options certificate-path is not readable: %v: %w",
                                     h.CertificatePath, r.error()));
  if (!h.KeyPath.empty()) {
    if (auto r = config::CanReadFile(h.KeyPath); !r)
      return util::Fail(util::Errorf("messaging http options key-path is not readable: %v: %w", h.KeyPath, r.error()));
    struct stat st {};
    // Any permission for others counts, not just reading: 0640 passes, 0604 and 0601 fail.
    if (!skip_key_mode_check && ::stat(h.KeyPath.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0)
      return util::Fail(util::Sprintf("SSL key is world readable: %v", h.KeyPath));
  }
  return util::Ok();
}

}  // namespace tavrin::messaging
