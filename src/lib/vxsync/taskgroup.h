// A group of tasks run on an executor, at most `limit` at a time: the first
// failure asks the others to stop (through their stop token) and is what
// Wait returns once every task of the group has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/util/error.h"
#include "lib/vxsync/pool.h"

namespace tavrin::vxsync {

class TaskGroup {
 public:
  using Task = std::move_only_function<util::Status(std::stop_token)>;
  // `parent` ending stops the group's tasks too.
  TaskGroup(Executor& executor, size_t limit, std::stop_token parent = {});
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits while `limit` tasks run. A task the executor refuses (stopped)
  // runs in the caller, so every task given runs exactly once.
  void Go(Task task);
  // The first failure, once all tasks have ended.
  util::Status Wait();
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  void Finish(util::Status st);

  Executor& executor_;
  size_t limit_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::optional<util::Error> first_;
};

}  // namespace tavrin::vxsync
