// The one compiled copy of Boost.Beast's non-template code (HTTP field
// tables, websocket framing helpers, its zlib): BOOST_BEAST_SEPARATE_COMPILATION
// is a global define. Apart from Asio's copy so that programs that only run
// executors do not link it.
#include <boost/beast/src.hpp>
