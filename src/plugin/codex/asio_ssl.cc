// The compiled part of Boost.Asio's TLS streams (the Codex app-server may be reached over wss),
// built once here for the units that link this library; see http/asio_impl.cc.
#include <boost/asio/ssl/impl/src.hpp>
