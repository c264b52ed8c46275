/*
 * Keeps a bounded log of write holds that touched only a sensor's own rows, as pairs of the number
 * the hold ends as and the sensor. Note appends during the hold, so the numbers never fall and
 * both queries can search by halves. They vouch for a range only if each hold in it is accounted
 * for; a gap or a forgotten entry gives the cautious answer.
 */
#include "sensordb/ownrowwrites.h"

#include <algorithm>

namespace tavrin::sensordb {

void OwnRowWrites::Note(const StoreLock& lock, int64_t sensor_id) {
  // Under the hold no other hold ends: this one ends as the next number.
  const uint64_t ends_as = lock.WritesEnded() + 1;
  std::lock_guard g(mu_);
  log_.emplace_back(ends_as, sensor_id);
  while (log_.size() > keep_) {
    forgotten_upto_ = std::max(forgotten_upto_, log_.front().first);
    log_.pop_front();
  }
}

std::optional<std::vector<int64_t>> OwnRowWrites::OnlyOwnRowsBetween(uint64_t after, uint64_t upto,
                                                                     uint64_t unnoted_own) const {
  if (upto < after) return std::nullopt;
  std::lock_guard g(mu_);
  if (forgotten_upto_ > after) return std::nullopt;
  std::vector<int64_t> sensors;
  uint64_t holds = 0, last = 0;
  auto it = std::upper_bound(log_.begin(), log_.end(), after,
                             [](uint64_t v, const std::pair<uint64_t, int64_t>& e) { return v < e.first; });
  for (; it != log_.end() && it->first <= upto; ++it) {
    if (it->first != last) ++holds;
    last = it->first;
    sensors.push_back(it->second);
  }
  // With after 4 and upto 7, noted holds 5 and 6 need one unnoted own hold: 2 + 1 = 3. Entries
  // sharing a number count as one hold.
  if (holds + unnoted_own != upto - after) return std::nullopt;
  std::sort(sensors.begin(), sensors.end());
  sensors.erase(std::unique(sensors.begin(), sensors.end()), sensors.end());
  return sensors;
}

bool OwnRowWrites::UnwrittenSince(const StoreLock& lock, uint64_t after, int64_t sensor_id) const {
  // The running hold ends as the next number; those before it have ended.
  const uint64_t running = lock.WritesEnded() + 1;
  if (running <= after) return false;
  std::lock_guard g(mu_);
  if (forgotten_upto_ > after) return false;
  // The asker noted itself last, in the running hold.
  if (log_.empty() || log_.back() != std::pair{running, sensor_id}) return false;
  uint64_t holds = 0, last = 0;
  size_t mine = 0;
  auto it = std::upper_bound(log_.begin(), log_.end(), after,
                             [](uint64_t v, const std::pair<uint64_t, int64_t>& e) { return v < e.first; });
  for (; it != log_.end(); ++it) {
    // The asker's own note is the first match; a second means an earlier write.
    if (it->second == sensor_id && ++mine > 1) return false;
    if (it->first == running) continue;
    if (it->first != last) ++holds;
    last = it->first;
  }
  // With running 8 and after 5, holds 6 and 7 must both be noted: 8 - 1 - 5 = 2.
  return holds == running - 1 - after;
}

}  // namespace tavrin::sensordb
