/*
 * Tags storage-full errors with a shared sentinel and counts them in one process-wide counter.
 */
#include "lib/util/nospace.h"

#include <atomic>
#include <cerrno>

namespace tavrin::util {

namespace {
std::atomic<uint64_t> no_space_count{0};
}  // namespace

Error MarkNoSpace(Error e) {
  if (e.Is(ErrNoSpace)) return e;  // counted when it was marked
  // Relaxed order is enough, as the counter guards no other data.
  no_space_count.fetch_add(1, std::memory_order_relaxed);
  std::string text = e.Message();
  // The original error stays among the causes, so its payload can still be found.
  return Error::WithCauses(std::move(text), {std::move(e), ErrNoSpace});
}

bool IsNoSpaceErrno(int err) { return err == ENOSPC || err == EDQUOT; }

Error MarkIfNoSpace(Error e, int err) { return IsNoSpaceErrno(err) ? MarkNoSpace(std::move(e)) : e; }

uint64_t NoSpaceCount() { return no_space_count.load(std::memory_order_relaxed); }

}  // namespace tavrin::util
