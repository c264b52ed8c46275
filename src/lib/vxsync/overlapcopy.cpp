#include "lib/vxsync/overlapcopy.h"

#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/gofmt.h"
#include "lib/vxsync/taskgroup.h"

namespace tavrin::vxsync {

util::Result<int64_t> CopyOverlapped(fileapi::Writer& dst, fileapi::Reader& src, Executor& writes,
                                     size_t buf_size) {
  if (buf_size == 0) buf_size = 256 << 10;
  std::vector<char> bufs[2] = {std::vector<char>(buf_size), std::vector<char>(buf_size)};
  std::atomic<int64_t> written{0};
  // At most one write runs: the next is handed over once the previous one
  // has ended, so the buffer it wrote can be read into again.
  TaskGroup group(writes, 1);
  for (int cur = 0;; cur ^= 1) {
    auto n = src.Read(bufs[cur]);
    if (!n) {
      (void)group.Wait();
      return util::Fail(n.error());
    }
    if (*n == 0) break;
    const std::string_view data(bufs[cur].data(), *n);
    group.Go([&dst, &written, data](std::stop_token failed) -> util::Status {
      // After a failed write nothing more lands in dst: it would follow a gap.
      if (failed.stop_requested()) return util::Ok();
      auto w = dst.Write(data);
      if (!w) return util::Fail(w.error());
      if (*w != data.size()) return util::Fail(util::Sprintf("short write: %d of %d bytes", *w, data.size()));
      written += static_cast<int64_t>(*w);
      return util::Ok();
    });
    // A failed write is noticed before the next read.
    if (group.StopToken().stop_requested()) break;
  }
  if (auto st = group.Wait(); !st) return util::Fail(st.error());
  return written.load();
}

}  // namespace tavrin::vxsync
