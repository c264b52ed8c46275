// The Asio-facing side of the executors, for network code only.
#pragma once

#include <boost/asio/io_context.hpp>

#include "lib/vxsync/pool.h"
