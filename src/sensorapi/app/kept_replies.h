// Reply bodies made from one read of the store, kept between requests for
// as long as the store holds the content they were read from.
//
// A body is kept under the version of its inputs that the read found (a
// value the store renews with every change of what the list reads,
// whichever connection or process commits it, and comparable across
// connections) and a key naming everything else it depends on (the
// caller's tenant scope, the encoding's options). So every request that
// reads the same version is answered the same bytes, and only the first of
// them reads and encodes: the others asking for the same version and key
// meanwhile wait for its body instead of each making their own. Entries
// whose bodies are equal share one buffer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

 private:
  struct Making;

 public:
  // One request's answer from Ask. Move-only; a claim to make the body
  // that ends without Keep (the read failed) wakes the waiters with none,
  // and they read for themselves.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept;
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // The kept body, when there was one.
    const std::shared_ptr<const Body>& Kept() const { return kept_; }
    // Another request is making the body.
    bool Waits() const { return waits_ != nullptr; }
    // This request is to make the body.
    bool Makes() const { return makes_ != nullptr; }
    // Blocks until the request making the body kept it; none when it gave
    // up. Only when Waits().
    std::shared_ptr<const Body> Wait() const;
    // Keeps `text` as the body (a kept body of the same bytes is shared
    // instead of a second copy) and hands it to the waiters. Only when
    // Makes(), once.
    std::shared_ptr<const Body> Keep(std::string text);

   private:
    friend class KeptReplies;
    KeptReplies* owner_ = nullptr;
    std::shared_ptr<const Body> kept_;
    std::shared_ptr<Making> waits_;
    std::shared_ptr<Making> makes_;
  };

  // The body of (version, key): kept already, being made by another
  // request (Claim::Wait), or for this request to make (Claim::Keep).
  Claim Ask(int64_t version, std::string_view key);
  // How many distinct bodies the entries hold.
  size_t Bodies() const;

 private:
  // Kept entries at most (tenants and pretty-printing, each at its last
  // versions): beyond them the one used longest ago goes.
  static constexpr size_t kEntries = 8;
  // Versions kept per key: the newest, and the one before for the reads
  // that began before its commit and end after it.
  static constexpr size_t kVersionsPerKey = 2;
  struct Entry {
    int64_t version = 0;
    std::string key;
    std::shared_ptr<const Body> body;
    uint64_t used = 0;  // when, in Ask and Keep calls
  };
  std::shared_ptr<const Body> keep(const std::shared_ptr<Making>& m, std::string text);
  void abandon(const std::shared_ptr<Making>& m);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<Making>> making_;  // bodies a request is making
  uint64_t uses_ = 0;
};

// Answers `body` as a JSON reply (the request's content type) through
// web::WriteShared, so that its bytes are not copied per request; in gzip
// where the server would compress a reply of its size for this request.
util::Status replyKept(webctx::Context& c, int status, const KeptReplies::Body& body);

}  // namespace tavrin::sensorapi::app
