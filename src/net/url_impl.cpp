// The one translation unit that compiles Boost.URL, which the module uses
// header-only (BOOST_URL_NO_LIB) instead of linking Boost's library.

#include <boost/url/src.hpp>
