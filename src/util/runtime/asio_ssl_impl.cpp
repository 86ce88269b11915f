// The one translation unit that compiles Asio's SSL layer; Asio itself is
// compiled in asio_impl.cpp.

#include <boost/asio/ssl/impl/src.hpp>
