// The one compiled copy of Boost.Asio and its TLS layer: with
// BOOST_ASIO_SEPARATE_COMPILATION (a global define) Asio's headers only
// declare what these include files define.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
