#include "sensorapi/app/kept_replies.h"

#include <algorithm>

#include "ctx/ctx.h"
#include "lib/logctl/logctl.h"
#include "web/middleware.h"
#include "web/server.h"

namespace tavrin::sensorapi::app {

std::shared_ptr<const std::string> KeptReplies::Body::Gzipped(int level) const {
  if (level < -1 || level > 9) return nullptr;
  const size_t i = static_cast<size_t>(level + 1);
  // Under the body's own lock: requests asking for the same level wait for
  // the one compressing it instead of compressing it again.
  std::lock_guard g(mu_);
  if (!tried_[i]) {
    tried_[i] = true;
    if (auto z = web::GzipBytes(*text_, level))
      gzipped_[i] = std::make_shared<const std::string>(std::move(*z));
    else
      logctl::Warnf("kept reply of %d bytes sent uncompressed: %v", text_->size(), z.error());
  }
  return gzipped_[i];
}

std::shared_ptr<const KeptReplies::Body> KeptReplies::Find(const sql::StateStamp& stamp, std::string_view key) const {
  std::lock_guard g(mu_);
  for (const Entry& e : entries_)
    if (e.stamp.connection == stamp.connection) return e.stamp == stamp && e.key == key ? e.body : nullptr;
  return nullptr;
}

std::shared_ptr<const KeptReplies::Body> KeptReplies::Keep(const sql::StateStamp& stamp, std::string key,
                                                           std::string text) {
  std::lock_guard g(mu_);
  std::shared_ptr<const Body> body;
  std::vector<const Body*> compared;  // each distinct body once
  for (const Entry& e : entries_) {
    if (std::find(compared.begin(), compared.end(), e.body.get()) != compared.end()) continue;
    compared.push_back(e.body.get());
    if (*e.body->Text() == text) {
      body = e.body;
      break;
    }
  }
  if (!body) body = std::make_shared<const Body>(std::move(text));
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.stamp.connection == stamp.connection; });
  if (it != entries_.end()) entries_.erase(it);
  if (entries_.size() >= kConnections) entries_.erase(entries_.begin());
  entries_.push_back(Entry{stamp, std::move(key), body, ++keeps_});
  for (;;) {
    // Each distinct body with the last time an entry kept it.
    std::vector<std::pair<const Body*, uint64_t>> last;
    for (const Entry& e : entries_) {
      auto it = std::find_if(last.begin(), last.end(), [&](const auto& l) { return l.first == e.body.get(); });
      if (it == last.end())
        last.emplace_back(e.body.get(), e.kept);
      else
        it->second = std::max(it->second, e.kept);
    }
    if (last.size() <= kBodies) break;
    const Body* oldest =
        std::min_element(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    std::erase_if(entries_, [&](const Entry& e) { return e.body.get() == oldest; });
  }
  return body;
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
