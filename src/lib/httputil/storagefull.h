// The storage-full replies: a request that failed because the storage ran
// full is answered 507 {"message": "insufficient storage"} instead of the
// generic failure its handler (or the framework) made of it, so that an
// operator sees what to do. The handler's reply is replaced as it is about
// to be written (webctx::Context::FilterReply), whatever layer made it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/webctx/webctx.h"

namespace tavrin::httputil {

struct StorageCheck {
  // The directories the server writes to (data, databases, audit, request
  // bodies, temporary files).
  std::vector<std::string> dirs;
  // Less room than this on one of their file systems (for this process: the
  // root's reserve counts when it runs as root; no free inode is no room)
  // is a full storage.
  uint64_t min_free = 1 << 20;
};

// Whether one of the check's directories is short of room.
bool StorageLow(const StorageCheck& check);

// A request's failure reply becomes 507 when the storage ran full while it
// was served:
//  - the error its chain returned carries util::ErrNoSpace (any reply status
//    of 400 or more: the handler's own failure was a write refused for want
//    of space);
//  - or, for a 500 or 503, a write anywhere in the process was refused for
//    want of space while the request was served (util::NoSpaceCount), or one
//    of the check's directories is short of room as the reply is written;
//  - or, for a 400 (what handlers answer an upload they could not read),
//    both: a write was refused meanwhile and the storage is short of room.
// Other replies pass as they are.
webctx::Middleware StorageFullReplies(StorageCheck check);

// The body of the replacement reply.
std::string StorageFullBody();

}  // namespace tavrin::httputil
