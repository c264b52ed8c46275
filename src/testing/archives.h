// Archives and compressed bodies made at test time: gzip, tar.gz and zip
// images of a list of members.
#pragma once

#include <cstdint>
#include <optional>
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
// One member of a plain tar with its header fields.
struct TarMember {
  std::string name, content;
  uint32_t mode = 0;  // permission bits
  int64_t uid = 0, gid = 0, mtime = 0;
  std::string uname, gname;
};
// The members of an uncompressed tar, in order; none unless the stream
// reads to its end-of-archive blocks.
std::optional<std::vector<TarMember>> ReadTar(const std::string& data);
// A zip of the members, in order; folders when `dir` is set.
std::string Zip(const std::vector<ArchiveMember>& members);

}  // namespace tavrin::testing
