// Content-addressed saving of the files the server keeps for sensors: each
// distinct content is stored once, directly in the file-content directory,
// under the lower-case hex SHA-256 of its bytes (mode 0600), and never
// rewritten. Contents are hashed while they are read, in one pass: up to
// kInMemoryLimit bytes are held in memory, anything longer streams through
// to disk, so memory stays flat whatever the size. Every blob is written
// under a temporary name ("Create_" and a random part, in the same
// directory) and renamed into place, so a hash name never holds a partial
// content, even after a crash.
//
// SaveAndValidate also checks uploaded content by its file store and file
// name (ValidateFileContents); a refusal carries domain::ErrValidation, and
// a blob that the refused call created is taken back. No state, no locks:
// two calls storing the same new content at once both end with the one
// correct blob.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/files.h"
#include "lib/fileapi/fileapi.h"
#include "lib/fileapi/hash.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"

namespace tavrin::filemgr {

// Contents up to this size are read whole into memory before they are
// written; longer ones are streamed.
inline constexpr size_t kInMemoryLimit = 1 << 20;

// File work of this package goes through this filer (tests inject faults).
extern fileapi::Filer* package_filer;

struct LimitedRead {
  std::string head;   // the bytes read, at most limit + 1
  bool more = false;  // the content is longer than limit
};
// Reads up to limit + 1 bytes, passing each through the hasher; the rest
// stays in the reader.
util::Result<LimitedRead> ReadUntilLimit(fileapi::Reader& r, fileapi::HashWriter& hasher, size_t limit);

struct SaveResult {
  domain::FileMgrContent content;  // size and hash; id and time are the database's
  bool created = false;            // this call wrote the blob
};
// Stores the content unless a blob of its hash exists. Read, write, rename
// and status errors are returned as they are; a status failure other than
// "does not exist" is an error, never taken for a stored blob.
util::Result<SaveResult> SaveFileIfNotExist(const std::string& dir, fileapi::Reader& r);

// SaveFileIfNotExist, then (when `validate`) ValidateFileContents on the
// stored blob; a refused content created by this call is removed again.
util::Result<domain::FileMgrContent> SaveAndValidate(const std::string& dir, fileapi::Reader& r,
                                                     const domain::FileStoreName& store, const std::string& name,
                                                     bool validate);

// The value's compact JSON, stored as by SaveAndValidate.
util::Result<domain::FileMgrContent> SaveJSON(const std::string& dir, std::string json,
                                              const domain::FileStoreName& store, const std::string& name,
                                              bool validate);
template <vxjson::Encodable T>
util::Result<domain::FileMgrContent> JSONAndSave(const std::string& dir, const T& value,
                                                 const domain::FileStoreName& store, const std::string& name,
                                                 bool validate) {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  opts.escape_html = true;
  auto json = vxjson::Encode(value, opts);
  if (!json) return std::unexpected(json.error());
  return SaveJSON(dir, std::move(*json), store, name, validate);
}

// The checks of content for a store and a file name (letter case of the
// name ignored): "ca-bundles" PEM certificates only, at least one;
// "gcs-key" a service-account key; ".json" one well-formed JSON value at
// the start; ".rules" or store "suricata" run through the rule reader
// (never refused); "disable.conf", "enable.conf", "modify.conf" and
// ".modifiers" rule modifiers; anything else accepted. A failure is joined
// with domain::ErrValidation.
util::Status ValidateFileContents(const domain::FileStoreName& store, std::string_view name, fileapi::FsFile& f);

}  // namespace tavrin::filemgr
