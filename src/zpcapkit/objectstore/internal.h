// What the providers share: the HTTP transport with its guard, requests
// labelled without their query, size-capped XML without DTDs or entities,
// the service errors, ranged reads that check the reply, and the part pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/httpclient/httpclient.h"
#include "lib/vxsync/pool.h"
#include "zpcapkit/objectstore/objectstore.h"

namespace tavrin::zpcapkit::objectstore::detail {

inline constexpr int64_t kMaxDocumentBytes = int64_t{16} << 20;  // listings, tokens, error replies

// The client of one store: the guard on every connection, loopback only
// when the settings allow it.
std::shared_ptr<httpclient::Transport> MakeTransport(const Configuration& c);

// "scheme://host[:port]" and the path of an https (or, for loopback
// peers, http) URL without user information; an error names what is wrong.
struct ParsedEndpoint {
  std::string scheme;
  std::string host;  // with the port when one was given
  std::string path;  // "" or "/..." without the trailing "/"
  std::string Origin() const { return scheme + "://" + host; }
};
util::Result<ParsedEndpoint> ParseEndpoint(std::string_view url);

// A request labelled "<METHOD> <scheme://host/path>" (no query: signatures
// and tokens never reach an error text or a log line).
httpclient::Request MakeRequest(const CallContext& ctx, std::string method, std::string url);
std::string LabelOf(std::string_view method, std::string_view url);

// The leaf elements of an XML document as ("A/B/C", text) in document
// order. No DTD, external entity or network access; a document that
// declares a DTD is refused.
util::Result<std::vector<std::pair<std::string, std::string>>> XmlLeaves(std::string_view body);
std::string XmlEscape(std::string_view text);

// "<status line>" with the service's error code and message when the body
// gives them (XML Code/Message or JSON error.message).
util::Error ServiceError(const httpclient::Reply& reply);

// A ranged GET whose body goes to `sink`: the reply must be 206 with the
// Content-Range asked for ("range not honoured for <name>" otherwise, read
// no further); at most `length` bytes are taken. Returns the bytes given.
util::Result<int64_t> RangedGet(httpclient::Transport& transport, httpclient::Request req, const std::string& name,
                                int64_t offset, int64_t length,
                                const std::function<util::Status(std::string_view)>& sink);

// A GET whose body goes to `sink` when the reply is a success; an error
// reply's body (its first 64 KiB) becomes the service error. Returns the
// bytes given.
util::Result<int64_t> StreamedGet(httpclient::Transport& transport, httpclient::Request req,
                                  const std::function<util::Status(std::string_view)>& sink);

// A stream over bytes already read.
std::unique_ptr<fileapi::ReadCloser> MemoryStream(std::string data);

// The bounded pool that every store's part transfers share (8 threads,
// made at the first use): a store, or a download, gets no threads of its
// own.
vxsync::BlockingPool& PartPool();

// Runs the jobs with at most `in_flight` of them at once on the pool; the
// first error wins and the jobs not yet started are skipped. Jobs must not
// wait for other work of the same pool.
util::Status RunParts(vxsync::BlockingPool& pool, size_t in_flight, std::vector<std::function<util::Status()>> jobs);

// "Failed to open source: %w" (with `prefix`), then the store's reader.
util::Status UploadFileVia(const std::string& path, const std::string& open_prefix,
                           const std::function<util::Status(fileapi::Reader&)>& upload);

// A process environment variable's value, "" when unset.
std::string EnvText(const char* name);

// A small local file whole (credentials, tokens), or "open <path>: cannot
// read the file".
util::Result<std::string> ReadSmallFile(const std::string& path);

// Reads up to `size` bytes (fewer only at the end of the stream).
util::Result<std::string> ReadChunk(fileapi::Reader& r, size_t size);

std::unique_ptr<ObjectStore> MakeLocal(const Configuration& c);

}  // namespace tavrin::zpcapkit::objectstore::detail
