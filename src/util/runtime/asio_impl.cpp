// The one translation unit that compiles Asio and Asio's SSL layer: every other
// file includes their headers with BOOST_ASIO_SEPARATE_COMPILATION defined.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
