/*
 * Go counts a task before posting it, and Finish, on whichever thread ran it, gives the slot back,
 * waking both Go and Wait.
 */
#include "lib/vxsync/taskgroup.h"

#include <memory>

namespace tavrin::vxsync {

TaskGroup::TaskGroup(Executor& executor, size_t limit, std::stop_token parent)
    : executor_(executor), limit_(limit == 0 ? 1 : limit) {
  if (parent.stop_possible()) parent_cb_.emplace(parent, std::function<void()>([this] { stop_.request_stop(); }));
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Finish(util::Status st) {
  std::lock_guard lk(mu_);
  if (!st && !first_) {
    first_ = st.error();
    stop_.request_stop();
  }
  --running_;
  // Notified under mu_, so Wait cannot return and let the group be destroyed while cv_ is still in
  // use.
  cv_.notify_all();
}

void TaskGroup::Go(Task task) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < limit_; });
    ++running_;
  }
  // Shared, so that a refused post still has the task to run here.
  auto shared = std::make_shared<Task>(std::move(task));
  auto token = stop_.get_token();
  auto posted = executor_.Post([this, shared, token] { Finish((*shared)(token)); });
  // Runs before Go returns; Finish frees its slot as usual.
  if (!posted) Finish((*shared)(token));
}

util::Status TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
  if (first_) return util::Fail(*first_);
  return util::Ok();
}

}  // namespace tavrin::vxsync
