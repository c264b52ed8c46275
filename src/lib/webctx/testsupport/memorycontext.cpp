/*
 * Serves the request body from a string and keeps the reply's headers and body, or fails both
 * kinds of write once an error is set.
 */
#include "lib/webctx/testsupport/memorycontext.h"

#include <algorithm>

namespace tavrin::webctx::testsupport {

util::Result<size_t> MemoryContext::DoReadBody(std::span<char> buf) {
  // Zero when the body is used up, which ReadAllBody takes as the end.
  size_t n = std::min(buf.size(), req_.body.size() - body_pos_);
  std::copy_n(req_.body.data() + body_pos_, n, buf.data());
  body_pos_ += n;
  return n;
}

util::Status MemoryContext::DoWriteHeader(int, const webctx::Headers& headers) {
  if (write_error_) return util::Fail(*write_error_);
  sent_headers_ = headers;
  return util::Ok();
}

util::Status MemoryContext::DoWrite(std::string_view data) {
  if (write_error_) return util::Fail(*write_error_);
  body_.append(data);
  return util::Ok();
}

}  // namespace tavrin::webctx::testsupport
