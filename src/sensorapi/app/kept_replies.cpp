/*
 * Shares encoded replies between requests so that simultaneous misses of one version and key cost
 * a single encoding. Ask sorts a request into one of three roles under the store-wide lock. The
 * maker's claim ends in keep or abandon, which both take its Making off the list and then wake the
 * waiters through it. Each Making and each Body has its own lock, so waiting and compressing do
 * not hold up requests for other keys. A claim that makes a body points back at its KeptReplies,
 * which must outlive it.
 */
#include "sensorapi/app/kept_replies.h"

#include <algorithm>
#include <utility>

#include "ctx/ctx.h"
#include "lib/logctl/logctl.h"
#include "web/middleware.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

std::shared_ptr<const std::string> KeptReplies::Body::Gzipped(int level) const {
  if (level < -1 || level > 9) return nullptr;
  // Levels -1 to 9 take slots 0 to 10, so level 6 is in slot 7.
  const size_t i = static_cast<size_t>(level + 1);
  // Under the body's own lock: requests asking for the same level wait for
  // the one compressing it instead of compressing it again.
  std::lock_guard g(mu_);
  // Marked before compressing, so a failure is logged once per level and not tried again; later
  // callers find the empty slot.
  if (!tried_[i]) {
    tried_[i] = true;
    if (auto z = web::GzipBytes(*text_, level))
      gzipped_[i] = std::make_shared<const std::string>(std::move(*z));
    else
      logctl::Warnf("kept reply of %d bytes sent uncompressed: %v", text_->size(), z.error());
  }
  return gzipped_[i];
}

// A body one request is making, and the requests waiting for it.
struct KeptReplies::Making {
  int64_t version = 0;
  std::string key;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::shared_ptr<const Body> body;  // none when the maker gave up

  void Finish(std::shared_ptr<const Body> b) {
    {
      std::lock_guard g(mu);
      done = true;
      body = std::move(b);
    }
    done_cv.notify_all();
  }
};

// Moving empties the source's `makes_`, so its destructor does not abandon a body that the new
// claim is to make.
KeptReplies::Claim::Claim(Claim&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      kept_(std::move(o.kept_)),
      waits_(std::move(o.waits_)),
      makes_(std::move(o.makes_)) {}

KeptReplies::Claim& KeptReplies::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    // The claim being overwritten may still owe a body; without this its waiters would block
    // forever.
    if (makes_) owner_->abandon(makes_);
    owner_ = std::exchange(o.owner_, nullptr);
    kept_ = std::move(o.kept_);
    waits_ = std::move(o.waits_);
    makes_ = std::move(o.makes_);
  }
  return *this;
}

KeptReplies::Claim::~Claim() {
  if (makes_) owner_->abandon(makes_);
}

std::shared_ptr<const KeptReplies::Body> KeptReplies::Claim::Wait() const {
  if (!waits_) return nullptr;
  std::unique_lock g(waits_->mu);
  // The condition also covers a waiter that arrives after Finish, when no further wake-up comes.
  waits_->done_cv.wait(g, [&] { return waits_->done; });
  return waits_->body;
}

std::shared_ptr<const KeptReplies::Body> KeptReplies::Claim::Keep(std::string text) {
  if (!makes_) return std::make_shared<const Body>(std::move(text));
  // Emptied first, so the destructor will not abandon a body already kept, and a second call takes
  // the branch above and returns an unshared body.
  auto m = std::move(makes_);
  return owner_->keep(m, std::move(text));
}

KeptReplies::Claim KeptReplies::Ask(int64_t version, std::string_view key) {
  Claim c;
  c.owner_ = this;
  // One lock spans both searches and the listing, so two requests missing the same body cannot
  // both become its maker.
  std::lock_guard g(mu_);
  for (Entry& e : entries_)
    if (e.version == version && e.key == key) {
      e.used = ++uses_;
      c.kept_ = e.body;
      return c;
    }
  for (const auto& m : making_)
    if (m->version == version && m->key == key) {
      c.waits_ = m;
      return c;
    }
  auto m = std::make_shared<Making>();
  m->version = version;
  m->key = std::string(key);
  making_.push_back(m);
  c.makes_ = std::move(m);
  return c;
}

std::shared_ptr<const KeptReplies::Body> KeptReplies::keep(const std::shared_ptr<Making>& m, std::string text) {
  std::shared_ptr<const Body> body;
  {
    std::lock_guard g(mu_);
    // Unlisted and entered under the same lock, so no Ask in between finds neither and makes the
    // body again.
    std::erase(making_, m);
    for (const Entry& e : entries_)
      if (*e.body->Text() == text) {
        body = e.body;
        break;
      }
    if (!body) body = std::make_shared<const Body>(std::move(text));
    entries_.push_back(Entry{m->version, m->key, body, ++uses_});
    // The key's older versions beyond the last few, then the entries used
    // longest ago beyond the bound.
    size_t same_key = 0;
    // Goes from the entry kept last to the first: after versions 1, 2 and 3 of a key, 3 and 2 are
    // counted and 1 is erased. Erasing shifts only entries already visited, so the index stays
    // right.
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].key != m->key) continue;
      if (++same_key > kVersionsPerKey) entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
    }
    // The entry just added has the highest `used`, so it is never the one to go.
    while (entries_.size() > kEntries)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  m->Finish(body);
  return body;
}

void KeptReplies::abandon(const std::shared_ptr<Making>& m) {
  {
    std::lock_guard g(mu_);
    // Unlisted before the waiters wake, so whoever asks next becomes the maker instead of joining
    // a finished attempt.
    std::erase(making_, m);
  }
  m->Finish(nullptr);
}

size_t KeptReplies::Bodies() const {
  std::lock_guard g(mu_);
  std::vector<const Body*> seen;
  for (const Entry& e : entries_)
    if (std::find(seen.begin(), seen.end(), e.body.get()) == seen.end()) seen.push_back(e.body.get());
  return seen.size();
}

util::Status replyKept(webctx::Context& c, int status, const KeptReplies::Body& body) {
  const auto* cc = ctx::From(c);
  const std::string type = cc && !cc->ContentType.empty() ? cc->ContentType : ctx::DefaultJSONContentType();
  std::shared_ptr<const std::string> bytes = body.Text();
  // The uncompressed size decides. If there is no policy or no gzip form, the plain bytes go out
  // and Content-Encoding stays unset.
  if (const auto* policy = web::CompressionFor(c, type, bytes->size()))
    if (auto z = body.Gzipped(policy->level)) {
      c.ResponseHeaders().Set("Content-Encoding", "gzip");
      bytes = std::move(z);
    }
  c.ResponseHeaders().Set("Content-Type", type);
  if (auto st = c.WriteHeader(status); !st) return st;
  return web::WriteShared(c, std::move(bytes));
}

}  // namespace tavrin::sensorapi::app
