// Keys and certificates made at test time, for TLS servers and clients of
// the tests. Keys are EC P-256 in PEM, written with permission bits 0600.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::testing {

struct CertKey {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A key and a self-signed certificate valid for "localhost", 127.0.0.1 and
// ::1, written to <dir>/<name>.pem and <dir>/<name>.key. Clients trust it by
// taking the certificate itself as their CA file.
CertKey MakeSelfSignedCert(const std::filesystem::path& dir, std::string_view name = "server",
                           std::string_view common_name = "localhost");

// A certificate authority (key and self-signed CA certificate).
CertKey MakeCA(const std::filesystem::path& dir, std::string_view name = "ca",
               std::string_view common_name = "Tavrin Test CA");

enum class CertUse { Server, Client };

// A key and a certificate signed by `ca`, for a server (valid for localhost,
// 127.0.0.1 and ::1) or a client (common name as given).
CertKey MakeSignedCert(const std::filesystem::path& dir, std::string_view name, const CertKey& ca,
                       std::string_view common_name, CertUse use);

}  // namespace tavrin::testing
