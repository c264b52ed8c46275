/*
 * Stores content in a directory under the hex SHA-256 of its bytes, so equal content is kept once,
 * and checks it according to its store and file name. Content that fits in memory is hashed before
 * anything is written; longer content is hashed while it goes to a temporary file. That file is
 * renamed to its hash only when it is complete. Validation reopens the stored blob by its hash,
 * and a refusal removes the blob if the same save created it.
 */
#include "lib/filemgr/filemgr.h"

#include <openssl/x509.h>

#include <cerrno>
#include <istream>
#include <streambuf>

#include "domain/errors.h"
#include "domain/gcscredentials.h"
#include "lib/util/base64.h"
#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"
#include "updater/suricata/modifier.h"
#include "updater/suricata/parser.h"
#include "updater/suricata/rules.h"

namespace tavrin::filemgr {

// Read again at each use, also by the clean-up of a running save, so a replacement has to outlive
// the saves that started with it.
fileapi::Filer* package_filer = fileapi::Default();

namespace {

// The most that one read asks for while streaming, 1 MiB, which bounds the memory a long upload
// needs.
constexpr size_t kStreamBlock = 1 << 20;

// Only "does not exist" and "not a directory" mean that nothing is at the
// path; any other failure (a permission or I/O fault) is an error, so that
// a content is never reported stored when it was not.
util::Result<bool> BlobExists(const std::string& path) {
  auto st = package_filer->Stat(path);
  if (st) return true;
  const auto* pe = st.error().As<fileapi::PathError>();
  // An error without a PathError payload says nothing about the cause, so it counts as a failure
  // and not as an absent file.
  if (pe && (pe->Errno == ENOENT || pe->Errno == ENOTDIR)) return false;
  return std::unexpected(st.error());
}

util::Status WriteAll(fileapi::File& f, std::string_view data) {
  auto n = f.Write(data);
  if (!n) return std::unexpected(n.error());
  if (*n != data.size()) return util::Fail(util::Sprintf("write %s: short write", f.Name()));
  return util::Ok();
}

// The temporary file of one save: closed and removed on every way out (a
// rename has already moved it, and the removal then finds nothing).
struct TempBlob {
  // Reset once the save has closed the file itself, so that the destructor does not close it a
  // second time.
  std::unique_ptr<fileapi::File> file;
  // Stays empty until a temporary file exists, which makes the destructor skip the removal.
  std::string path;
  ~TempBlob() {
    if (file) (void)file->Close();
    if (!path.empty()) (void)package_filer->Remove(path);
  }
};

}  // namespace

// Asks for one byte more than the limit, because that byte tells content of exactly the limit from
// longer content. With limit 4, "abcd" gives a head of four bytes and more = false; "abcdef" gives
// the head "abcde" and more = true, with "f" still unread in r. The value limit + 1 must not
// overflow.
util::Result<LimitedRead> ReadUntilLimit(fileapi::Reader& r, fileapi::HashWriter& hasher, size_t limit) {
  LimitedRead out;
  out.head.resize(limit + 1);
  size_t have = 0;
  while (have < out.head.size()) {
    auto n = r.Read(std::span<char>(out.head.data() + have, out.head.size() - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  // Cut to what arrived before hashing, or the zero padding would enter the digest. The extra byte
  // is hashed too, so a caller that reads on must feed the hasher only what comes after the head.
  out.head.resize(have);
  (void)hasher.Write(out.head);
  out.more = have > limit;
  return out;
}

util::Result<SaveResult> SaveFileIfNotExist(const std::string& dir, fileapi::Reader& r) {
  fileapi::DiscardWriter discard;
  fileapi::HashWriter hasher(discard);
  auto head = ReadUntilLimit(r, hasher, kInMemoryLimit);
  if (!head) return std::unexpected(head.error());

  SaveResult out;
  // The whole content is in head, so its final name is known already and a duplicate returns
  // without a temporary file being made.
  if (!head->more) {
    out.content.SizeBytes = static_cast<domain::FileMgrSize>(head->head.size());
    out.content.Hash = util::HexEncode(hasher.Sum());
    std::string path = dir + "/" + out.content.Hash;
    auto exists = BlobExists(path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return out;
  }

  TempBlob tmp;
  // Made in dir itself, so that the rename at the end stays within one directory; a rename cannot
  // cross file systems.
  auto file = package_filer->CreateTemp(dir, "Create_");
  if (!file) return std::unexpected(file.error());
  tmp.path = (*file)->Name();
  tmp.file = std::move(*file);
  if (auto st = WriteAll(*tmp.file, head->head); !st) return std::unexpected(st.error());
  int64_t size = static_cast<int64_t>(head->head.size());
  if (head->more) {
    // One pass over the rest: each block is hashed and written in turn.
    head->head.clear();
    // Clearing alone would keep the capacity, so this asks for the head's memory back before the
    // block buffer is allocated. The size was taken above because the head is empty from here on.
    head->head.shrink_to_fit();
    std::string buf(kStreamBlock, '\0');
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      std::string_view block(buf.data(), *n);
      (void)hasher.Write(block);
      if (auto st = WriteAll(*tmp.file, block); !st) return std::unexpected(st.error());
      size += static_cast<int64_t>(*n);
    }
    out.content.SizeBytes = size;
    // The digest covers the head, hashed by ReadUntilLimit, and each block of the loop in the
    // order of the stream.
    out.content.Hash = util::HexEncode(hasher.Sum());
  }
  // The result matters because a delayed write fault may show only on closing, and such a file
  // must not get its final name. The handle is dropped before the check, so on either result the
  // destructor has just the path to remove.
  auto closed = tmp.file->Close();
  tmp.file.reset();
  if (!closed) return std::unexpected(closed.error());

  std::string path = dir + "/" + out.content.Hash;
  // Longer content has its hash only now, so the duplicate check that short content passed above
  // happens here. When the blob exists, the destructor of tmp removes the copy just written.
  if (head->more) {
    auto exists = BlobExists(path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return out;
  }
  // The blob appears under its hash in one step and complete. If another save of the same content
  // got there first, its file is replaced by identical bytes.
  if (auto st = package_filer->Rename(tmp.path, path); !st) return std::unexpected(st.error());
  out.created = true;
  return out;
}

util::Result<domain::FileMgrContent> SaveAndValidate(const std::string& dir, fileapi::Reader& r,
                                                     const domain::FileStoreName& store, const std::string& name,
                                                     bool validate) {
  // The save consumes r, so the check below has to read the content back from the stored blob.
  auto saved = SaveFileIfNotExist(dir, r);
  if (!saved) return std::unexpected(saved.error());
  if (!validate) return saved->content;
  std::string path = dir + "/" + saved->content.Hash;
  auto blob = package_filer->Open(path);
  if (!blob) return std::unexpected(blob.error());
  auto checked = ValidateFileContents(store, name, **blob);
  (void)(*blob)->Close();
  if (!checked) {
    // Only a blob this call created is taken back: an existing one may
    // belong to another file.
    if (saved->created) (void)package_filer->Remove(path);
    // The caller gets the reason for the refusal; a failed removal is not reported.
    return std::unexpected(checked.error());
  }
  return saved->content;
}

util::Result<domain::FileMgrContent> SaveJSON(const std::string& dir, std::string json,
                                              const domain::FileStoreName& store, const std::string& name,
                                              bool validate) {
  fileapi::StringReader r(std::move(json));
  return SaveAndValidate(dir, r, store, name, validate);
}

// ---- content checks ---------------------------------------------------------------

namespace filemgr_detail {

// A std::istream over a reader, for the JSON reader.
class ReaderBuf : public std::streambuf {
 public:
  explicit ReaderBuf(fileapi::Reader& r) : r_(r), buf_(64 << 10, '\0') {}
  // A stream buffer can report only the end of input, so a read fault is kept here. Without it, a
  // failing read would look like JSON that stops too early.
  std::optional<util::Error> failure;

 protected:
  int_type underflow() override {
    // Refills only when the current block is used up; a refill overwrites the bytes in buf_.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = r_.Read(buf_);
    if (!n) {
      failure = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    // The readable window covers just the bytes that this read gave, since the rest of buf_ may
    // hold older data.
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  fileapi::Reader& r_;
  std::string buf_;
};

// Decodes the PEM blocks of a CA bundle one after another, as the usual PEM
// readers do: text outside blocks, and blocks that are not well formed, are
// skipped.
util::Status CheckCABundle(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  int certs = 0;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    // A marker counts only at the very start of the text or of a line; one in the middle of a line
    // is passed over.
    if (pos != 0 && pem[pos - 1] != '\n') {
      pos += kBegin.size();
      continue;
    }
    size_t type_at = pos + kBegin.size();
    size_t type_end = pem.find(kDashes, type_at);
    size_t line_end = pem.find('\n', type_at);
    // The dashes that close the marker must stand on the same line, or the type would run into the
    // body.
    if (type_end == std::string_view::npos || (line_end != std::string_view::npos && type_end > line_end)) {
      pos = type_at;
      continue;
    }
    std::string type(pem.substr(type_at, type_end - type_at));
    // The end marker has to repeat the type, so "BEGIN CERTIFICATE" is closed only by "END
    // CERTIFICATE".
    std::string end_marker = std::string(kEnd) + type + std::string(kDashes);
    size_t body_at = line_end == std::string_view::npos ? pem.size() : line_end + 1;
    size_t end_at = pem.find(end_marker, body_at);
    if (end_at == std::string_view::npos) {
      // The search resumes just behind the opening marker and not behind the block, so a
      // well-formed block that follows an unclosed one is still found.
      pos = type_at;
      continue;
    }
    std::string body;
    for (char c : pem.substr(body_at, end_at - body_at))
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    auto der = util::Base64Decode(body);
    if (!der) {
      pos = type_at;
      continue;
    }
    // Judged only after the body has decoded, so a block of another type is refused when well
    // formed but skipped when its body is broken.
    if (type != "CERTIFICATE") return util::Fail(util::Sprintf("unsupported block type in the CA Bundle: %v", type));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    // d2i_X509 moves p past what it has parsed. Comparing p with the end of the data refuses a
    // certificate with bytes left over behind it.
    bool whole = cert && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
    X509_free(cert);
    if (!whole) return util::Fail("x509: malformed certificate");
    ++certs;
    pos = end_at + end_marker.size();
  }
  // Skipped text and blocks do not count, so an empty bundle or one of plain text is refused here.
  if (certs == 0) return util::Fail("no certificates in the CA Bundle");
  return util::Ok();
}

util::Status CheckContents(const domain::FileStoreName& store, std::string_view name, fileapi::FsFile& f) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The checks look at the last path element in lower case: "conf/Enable.CONF/" loses its trailing
  // slash and becomes "enable.conf" with the extension ".conf". A name without a dot has an empty
  // extension.
  std::string_view base = name.empty() ? "." : name;
  if (base != "/")
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  std::string lower = util::ToLower(base);
  auto dot = lower.rfind('.');
  std::string ext = dot == std::string::npos ? "" : lower.substr(dot);

  // The order of the tests decides. These two stores come before the extension, so "x.json" in
  // "ca-bundles" is checked as a bundle, while a ".json" name in the "suricata" store is checked
  // as JSON and not as rules.
  if (store == "ca-bundles") {
    auto all = fileapi::ReadAll(f);
    if (!all) return std::unexpected(all.error());
    return CheckCABundle(*all);
  }
  if (store == "gcs-key") {
    auto all = fileapi::ReadAll(f);
    if (!all) return std::unexpected(all.error());
    auto key = domain::ValidateGCSCredentials(std::move(*all));
    if (!key) return util::Fail(util::Errorf("invalid GCS credentials: %w", key.error()));
    return util::Ok();
  }
  if (ext == ".json") {
    ReaderBuf buf(f);
    std::istream in(&buf);
    vxjson::JSONValue v;
    auto st = vxjson::DecodeFromStream(in, v);
    // Looked at before the decoder's result, because after a read fault the decoder has seen only
    // an early end and would blame the JSON.
    if (buf.failure) return std::unexpected(*buf.failure);
    return st;
  }
  if (ext == ".rules" || store == "suricata") {
    // Rule files are read through, but their line errors refuse nothing:
    // the rule-set builder and the sensor report bad rules themselves.
    updater::suricata::Rules rules;
    (void)updater::suricata::ParseInput(name, f, rules);
    return util::Ok();
  }
  if (lower == "disable.conf" || lower == "enable.conf" || lower == "modify.conf" || ext == ".modifiers") {
    auto mods = updater::suricata::ParseModifiers(f);
    if (!mods) return std::unexpected(mods.error());
    return util::Ok();
  }
  // Names that match no case are accepted without reading the content.
  return util::Ok();
}

}  // namespace filemgr_detail

util::Status ValidateFileContents(const domain::FileStoreName& store, std::string_view name, fileapi::FsFile& f) {
  auto st = filemgr_detail::CheckContents(store, name, f);
  if (st) return st;
  // The cause first, then "validation error", one per line, both on the
  // chain: callers answer 400 only for refusals.
  return util::Fail(util::Error::WithCauses(st.error().Message() + "\n" + domain::ErrValidation.Message(),
                                            {st.error(), domain::ErrValidation}));
}

}  // namespace tavrin::filemgr
