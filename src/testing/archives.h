// Archives and compressed bodies made at test time: gzip, tar.gz and zip
// images of a list of members.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

struct ArchiveMember {
  std::string name;
  std::string content;
  bool dir = false;
};

// The gzip stream of the bytes.
std::string Gzip(const std::string& in);
// The bytes of a raw deflate stream (no zlib or gzip header), as the SAML
// Redirect binding sends them; "<bad deflate>" when the stream is not whole
// or its output passes 64 KiB.
std::string InflateRaw(std::string_view in);
// A gzip-compressed tar of the members, in order.
std::string TarGz(const std::vector<ArchiveMember>& members);
// The members of a gzip-compressed tar, in order (regular files only).
std::vector<ArchiveMember> ReadTarGz(const std::string& data);
// A zip of the members, in order; folders when `dir` is set.
std::string Zip(const std::vector<ArchiveMember>& members);

}  // namespace tavrin::testing
