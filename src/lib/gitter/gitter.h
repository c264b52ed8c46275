// Readers of git's on-disk data, enough to resolve references without git:
// packed-refs files, loose objects and annotated tag objects.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "lib/fileapi/io.h"
#include "lib/util/error.h"

namespace tavrin::gitter {

// Reference name (what follows refs/heads/ or refs/tags/) to object name.
using RefMap = std::map<std::string, std::string>;

// Lines of a packed-refs file are at most this long.
inline constexpr size_t kMaxPackedRefsLine = 64 * 1024;
// Content of a loose object read by default at most.
inline constexpr size_t kDefaultMaxObjectSize = 1 << 20;

// Branches and tags of a packed-refs file in one map (a later line wins);
// comments, peeled "^" lines and other kinds of reference are passed over.
util::Result<RefMap> ParsePackedRefs(fileapi::Reader& r);

struct Object {
  std::string Type;     // "commit", "tree", "blob", "tag"
  std::string Content;  // exactly the declared number of bytes
};

// The object type of a failed ReadObject when its header was already read
// (payload of the error, found with As<ObjectType>()).
struct ObjectType {
  std::string Type;
};

// Inflates a loose object ("<type> <size>\0<content>"). The header must lie in
// the first 1024 inflated bytes; a declared size above `max_content` is
// refused before any content is inflated.
util::Result<Object> ReadObject(fileapi::Reader& r, size_t max_content = kDefaultMaxObjectSize);

// The name of the object an annotated tag points at.
util::Result<std::string> ResolveTag(std::string_view content);

}  // namespace tavrin::gitter
