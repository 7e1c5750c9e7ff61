// Asio's own compiled code, built once here: the whole build defines
// BOOST_ASIO_SEPARATE_COMPILATION, so no other unit compiles it inline.
#include <boost/asio/impl/src.hpp>
