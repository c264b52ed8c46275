// The Asio-facing side of the executors, for network code only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/vxsync/pool.h"

namespace tavrin::vxsync {

// Whether the calling thread runs inside the executor: a strand of an
// io_context, or the executor of a context that one thread runs (its own
// strand, as the web servers' per-thread contexts are). Any other
// executor: false.
bool RunsInside(const boost::asio::any_io_executor& ex);

}  // namespace tavrin::vxsync
