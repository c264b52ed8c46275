/*
 * Implements what a request context does regardless of transport: parsing the query and cookies,
 * limiting the body and committing the reply. Body reads pass through ReadBody to DoReadBody
 * unless a replacement body is set. The reply helpers meet in WriteHeader, which commits once
 * after running the hooks and the reply filter; body bytes then go to DoWrite and count towards
 * the response size only if that succeeds. HTTPError builds its text at construction.
 */
#include "lib/webctx/webctx.h"

#include <algorithm>

#include "lib/util/gofmt.h"

namespace tavrin::webctx {

// ---- HTTPError ----

HTTPError::HTTPError(int code, Message message, std::optional<util::Error> internal)
    : code_(code), message_(std::move(message)), internal_(std::move(internal)) {
  // A code of 404 with the message "gone" gives "code=404, message=gone"; an internal error is
  // appended when there is one.
  text_ = util::Sprintf("code=%d, message=%v", code_, MessageText());
  if (internal_) text_ += util::Sprintf(", internal=%v", *internal_);
}

HTTPError::HTTPError(int code) : HTTPError(code, std::string(util::StatusText(code))) {}

std::string HTTPError::MessageText() const {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const util::Error& e) const { return e.Message(); }
    std::string operator()(const RawJSON& j) const { return j.text; }
  };
  return std::visit(V{}, message_);
}

std::string HTTPError::Error() const { return text_; }

util::Error HTTPError::ToError() const { return util::Error::WithPayload(text_, *this); }

// ---- Context ----

std::string_view Context::Path() const {
  std::string_view uri = RequestURI();
  // Without a '?' find returns npos and the whole target is the path.
  return uri.substr(0, uri.find('?'));
}

std::string Context::RequestHeader(std::string_view name) const {
  auto v = RequestHeaders().Get(name);
  // A missing header and an empty one look the same to the caller.
  return v ? std::string(*v) : std::string();
}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

const util::QueryValues& Context::QueryParams() const {
  // Parsed on first use and kept, so later calls return the same map.
  if (!query_) {
    query_.emplace();
    std::string_view uri = RequestURI();
    size_t q = uri.find('?');
    std::string_view rest = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
    // Pair by pair, so that one malformed escape loses only its own pair.
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      // For "a=1&b=%zz&a=2" the bad "b" is dropped and "a" keeps 1 and 2 in that order.
      if (auto parsed = util::ParseQuery(pair))
        for (auto& [k, vs] : *parsed)
          for (auto& v : vs) (*query_)[k].push_back(std::move(v));
    }
  }
  return *query_;
}

std::string Context::QueryParam(std::string_view name) const {
  const auto& q = QueryParams();
  auto it = q.find(std::string(name));
  // The first of repeated values wins: "a=1&a=2" gives "1".
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Returns the first match across all Cookie lines. An empty cookie such as "a=" gives an empty
// string, an absent one nullopt.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (std::string_view line : RequestHeaders().Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = util::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (util::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = util::TrimSpace(part.substr(eq + 1));
      // The size check keeps a lone quote, which is both first and last character, from being
      // stripped.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

util::Result<size_t> Context::ReadBody(std::span<char> buf) {
  // A replacement body is served in full, without regard to the limit.
  if (replaced_body_) {
    size_t n = std::min(buf.size(), replaced_body_->size() - replaced_pos_);
    std::copy_n(replaced_body_->data() + replaced_pos_, n, buf.data());
    replaced_pos_ += n;
    return n;
  }
  // Once over the limit, reads keep failing until the body is rewound.
  if (body_read_ > body_limit_) return util::Fail(ErrBodyTooLarge);
  // Ask for one byte beyond the limit so that an over-long body is noticed
  // even when it ends exactly there.
  uint64_t room = body_limit_ - body_read_;
  // With a limit of 10 and 8 bytes read, room is 2 and up to 3 bytes are asked for; a third byte
  // brings the count to 11 and fails the read. The UINT64_MAX test keeps room + 1 from wrapping to
  // 0.
  if (room < UINT64_MAX && buf.size() > room + 1) buf = buf.first(static_cast<size_t>(room + 1));
  auto n = DoReadBody(buf);
  if (!n) return n;
  body_read_ += *n;
  if (body_read_ > body_limit_) return util::Fail(ErrBodyTooLarge);
  return n;
}

bool Context::RewindBody() {
  if (replaced_body_) {
    replaced_pos_ = 0;
    return true;
  }
  if (!DoRewindBody()) return false;
  // Reset only after the transport has rewound, or the second reading would be charged on top of
  // the first.
  body_read_ = 0;
  return true;
}

util::Result<std::string> Context::ReadAllBody() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadBody(buf);
    // What was read before the error is discarded.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

util::Status Context::WriteHeader(int status) {
  if (committed_) return util::Fail(ErrCommitted);
  // Taken out first: a hook that writes nothing still runs once only.
  auto hooks = std::move(before_header_);
  before_header_.clear();
  // Runs before the commit, so hooks can still change the response headers.
  for (auto& hook : hooks) hook();
  if (reply_filter_) {
    auto filter = std::move(reply_filter_);
    // A moved-from function has an unspecified state, so it is cleared explicitly; the filter is
    // consulted once only.
    reply_filter_ = nullptr;
    if (auto r = filter(*this, status)) {
      // These headers describe the body being replaced and would be wrong for the new one.
      for (std::string_view h : {"Content-Length", "Content-Encoding", "Content-Range", "Content-Disposition"})
        response_headers_.Del(h);
      response_headers_.Set("Content-Type", r->content_type);
      status_ = r->status;
      // Set before sending, so that even a failed send is not followed by a second header.
      committed_ = true;
      replaced_ = true;
      if (auto st = DoWriteHeader(r->status, response_headers_); !st) return st;
      if (r->body.empty()) return util::Ok();
      auto st = DoWrite(r->body);
      if (st) response_size_ += r->body.size();
      return st;
    }
  }
  status_ = status;
  committed_ = true;
  return DoWriteHeader(status, response_headers_);
}

util::Status Context::Write(std::string_view data) {
  // The first write commits with the current status, even when data is empty.
  if (!committed_)
    if (auto st = WriteHeader(status_); !st) return st;
  // What the handler goes on to write of a reply sent in its place.
  if (replaced_) return util::Ok();
  if (data.empty()) return util::Ok();
  auto st = DoWrite(data);
  if (st) response_size_ += data.size();
  return st;
}

util::Status Context::Blob(int status, std::string_view content_type, std::string_view data) {
  // Checked before Content-Type is set, so a late call leaves the headers of a committed reply
  // unchanged.
  if (committed_) return util::Fail(ErrCommitted);
  response_headers_.Set("Content-Type", content_type);
  if (auto st = WriteHeader(status); !st) return st;
  // If the filter replaced the reply, this drops the data and still reports success.
  return Write(data);
}

util::Status Context::JSON(int status, std::string_view json) { return Blob(status, "application/json", json); }

util::Status Context::String(int status, std::string_view text) {
  return Blob(status, "text/plain; charset=UTF-8", text);
}

util::Status Context::NoContent(int status) { return WriteHeader(status); }

bool DefaultSkipper(Context&) { return false; }

}  // namespace tavrin::webctx
