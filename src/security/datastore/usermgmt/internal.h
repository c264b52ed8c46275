// What the handler files of the package share.
#pragma once

#include <exception>
#include <type_traits>

#include "lib/util/error.h"
#include "lib/vxsync/pool.h"

namespace tavrin::security::datastore::usermgmt {

// Runs `f` (returning util::Result<T> or util::Status) on the pool and
// waits for its outcome; a pool that refuses the work, or work that
// throws, is a failure.
template <class F>
auto OnPool(vxsync::BlockingPool& pool, F f) -> decltype(f()) {
  try {
    return pool.Submit(std::move(f)).get();
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace tavrin::security::datastore::usermgmt
