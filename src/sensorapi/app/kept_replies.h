// Reply bodies made from one read of the store, kept between requests for
// as long as the store is in the state they were read from.
//
// A body is kept under the sql::StateStamp of the read transaction it was
// read in and a key naming everything else it depends on (the caller's
// tenant scope, the encoding's options). A stamp moves with every commit of
// any connection, this process's or another's, so a body is only handed to
// a read that sees exactly the rows it was made from. A stamp is comparable
// only on the connection that took it: each connection of the store keeps at
// most one entry, and entries whose bodies are equal share one buffer, so
// the memory held is about one body per distinct content, not one per
// connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sql/sql.h"
#include "lib/util/error.h"
#include "lib/webctx/webctx.h"

namespace tavrin::sensorapi::app {

class KeptReplies {
 public:
  // One body, never changed once made, with its gzip forms (a read-only
  // resource's reply is one too, kept for the process's life).
  class Body {
   public:
    explicit Body(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    const std::shared_ptr<const std::string>& Text() const { return text_; }
    // The gzip form at the zlib level (-1 … 9), made by the first request
    // asking for that level; none when the level is out of range or the
    // compression failed (the body then goes uncompressed).
    std::shared_ptr<const std::string> Gzipped(int level) const;

   private:
    std::shared_ptr<const std::string> text_;
    mutable std::mutex mu_;
    mutable std::array<bool, 11> tried_{};
    mutable std::array<std::shared_ptr<const std::string>, 11> gzipped_;
  };

  // The body kept for the stamp's connection when it was kept under this
  // very stamp and key, else none.
  std::shared_ptr<const Body> Find(const sql::StateStamp& stamp, std::string_view key) const;
  // Keeps `text` as the body of (stamp, key), in place of what the stamp's
  // connection kept before; a body of the same bytes kept for another
  // connection is shared instead of a second copy. Answers the kept body.
  // At most kBodies distinct bodies stay kept.
  std::shared_ptr<const Body> Keep(const sql::StateStamp& stamp, std::string key, std::string text);
  // How many distinct bodies the entries hold.
  size_t Bodies() const;

 private:
  // The store's read connections with room to spare; beyond them the
  // oldest entry goes (a connection of a closed store, most likely).
  static constexpr size_t kConnections = 96;
  // Distinct bodies held at most (tenants, or states of the store that
  // connections last read in): beyond them the entries of the body kept
  // longest ago go, so that connections that are seldom used do not each
  // hold a list of their own from long ago.
  static constexpr size_t kBodies = 8;
  struct Entry {
    sql::StateStamp stamp;
    std::string key;
    std::shared_ptr<const Body> body;
    uint64_t kept = 0;  // when, in Keep calls
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // one per connection, oldest first
  uint64_t keeps_ = 0;
};

// Answers `body` as a JSON reply (the request's content type) through
// web::WriteShared, so that its bytes are not copied per request; in gzip
// where the server would compress a reply of its size for this request.
util::Status replyKept(webctx::Context& c, int status, const KeptReplies::Body& body);

}  // namespace tavrin::sensorapi::app
