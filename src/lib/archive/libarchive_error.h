// libarchive's account of its last failure, read safely: the library leaves
// the text unset for some failures (a gzip stream cut inside its header),
// and an unset text must never become an error's message unchecked.
#pragma once

#include "lib/util/error.h"

struct archive;

namespace tavrin::archive {

// The text of the last failure on `a`; without one, the system's text of its
// error number, or "unknown libarchive failure". A null handle reads as
// "out of memory", the one way libarchive fails to make one.
util::Error LibarchiveError(struct ::archive* a);

}  // namespace tavrin::archive
