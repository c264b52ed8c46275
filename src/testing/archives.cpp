/*
 * Builds and reads archives wholly in memory, with zlib for bare streams, libarchive for tar and
 * libzip for zip. The writers collect their output in a string, which is complete only once the
 * library has closed the stream. The readers walk the members in order and copy names and contents
 * out before the library's object is freed. TarGz and ReadTarGz share one member type, while
 * ReadTar takes a plain tar and also keeps the header fields.
 */
#include "testing/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib write a gzip header and trailer instead
  // of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string InflateRaw(std::string_view in) {
  z_stream z{};
  // Negative window bits mean that no header or checksum is expected.
  inflateInit2(&z, -15);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // There is one call and one buffer of 65536 bytes, so Z_STREAM_END comes back only if the stream
  // ends within both the input and that buffer.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad deflate>";
}

namespace {

// The write callback of libarchive: `user` is the string given to archive_write_open, and
// returning n reports that all bytes were taken.
la_ssize_t AppendTo(struct archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// A gzip-compressed tar of the members, in order.
std::string TarGz(const std::vector<ArchiveMember>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // No time in the gzip header: an archive made again from the same members
  // is the same bytes, also a second later.
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 turns off padding, so the output ends where the gzip stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, AppendTo, nullptr);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header ahead of the data, so it has to be known here.
    archive_entry_set_size(e, m.dir ? 0 : static_cast<la_int64_t>(m.content.size()));
    archive_write_header(a, e);
    if (!m.dir) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer through AppendTo; before this
  // `out` is incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The members of a gzip-compressed tar, in order (regular files only).
std::vector<ArchiveMember> ReadTarGz(const std::string& data) {
  std::vector<ArchiveMember> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e;
  // The loop ends at the end of the archive and at an error alike, so the caller gets the members
  // read up to there.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ArchiveMember m{archive_entry_pathname(e), ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

std::optional<std::vector<TarMember>> ReadTar(const std::string& data) {
  std::vector<TarMember> out;
  struct archive* a = archive_read_new();
  // No filter is enabled, so compressed input is not accepted.
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return std::nullopt;
  }
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    TarMember m;
    m.name = archive_entry_pathname(e);
    m.mode = archive_entry_perm(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    m.mtime = archive_entry_mtime(e);
    // A null pointer means the header has no such name, and the field stays empty.
    if (const char* u = archive_entry_uname(e)) m.uname = u;
    if (const char* g = archive_entry_gname(e)) m.gname = g;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    // A failure within a member's content is carried into rc, so that the check after the loop
    // refuses the whole archive instead of returning a shortened member.
    if (n < 0) rc = ARCHIVE_FATAL;
    if (rc != ARCHIVE_OK) break;
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  if (rc != ARCHIVE_EOF) return std::nullopt;
  return out;
}

// A zip of the members, in order; folders when `dir` is set.
std::string Zip(const std::vector<ArchiveMember>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close gives up the archive's reference to the source. This second one keeps the written
  // bytes readable until zip_source_free below.
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& m : members) {
    if (m.dir) {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The content is not copied (last argument 0), so the members must stay unchanged until
    // zip_close has read them.
    zip_source_t* s = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string out;
  // The finished archive is measured by seeking to its end, then read from the start in one go.
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  out.resize(static_cast<size_t>(size));
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

}  // namespace tavrin::testing
