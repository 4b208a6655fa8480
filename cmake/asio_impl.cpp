// Asio's and Beast's non-template code, compiled once for every program of the tree (the build
// defines BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for every unit).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
