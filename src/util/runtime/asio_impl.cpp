// The one translation unit that compiles Asio (its SSL layer is compiled in
// asio_ssl_impl.cpp, so that the two build side by side): every other file
// includes their headers with BOOST_ASIO_SEPARATE_COMPILATION defined.

#include <boost/asio/impl/src.hpp>
