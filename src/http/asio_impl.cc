// The compiled parts of Boost.Asio and Boost.Beast, built once here. Every unit that links this
// library sees BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so it
// declares these functions instead of compiling its own inline copy of each.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
