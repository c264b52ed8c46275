#include "zpcapkit/file/file.h"

#include <re2/re2.h>

namespace tavrin::zpcapkit::file {

bool IsIndexDir(std::string_view path) {
  // Built once; unanchored at the start on purpose, so a prefix before the
  // date does not stop a directory from counting.
  static const re2::RE2 kIndexDir("[0-9]{4}-[0-9]{2}-[0-9]{2}$");
  return re2::RE2::PartialMatch(path, kIndexDir);
}

}  // namespace tavrin::zpcapkit::file
