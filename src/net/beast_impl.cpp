// The one translation unit that compiles Beast: every other file includes its
// headers with BOOST_BEAST_SEPARATE_COMPILATION defined.

#include <boost/beast/src.hpp>
