#include "lib/archive/libarchive_error.h"

#include <archive.h>

#include <cstring>
#include <string>

namespace tavrin::archive {

util::Error LibarchiveError(struct ::archive* a) {
  if (!a) return util::Error("out of memory");
  if (const char* text = archive_error_string(a); text && *text) return util::Error(std::string(text));
  // libarchive's own kinds (ARCHIVE_ERRNO_MISC) are negative; only a real
  // error number has a system text.
  if (const int kind = archive_errno(a); kind > 0) return util::Error(std::string(std::strerror(kind)));
  return util::Error("unknown libarchive failure");
}

}  // namespace tavrin::archive
