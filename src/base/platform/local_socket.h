// The local stream socket (AF_UNIX) as Asio reaches it. Asio 1.74 offers local::stream_protocol
// only off Windows; Windows 10 (1803 and later) has AF_UNIX too, reached through the generic
// protocol with the address built here. Header-only: its users bring Boost.
#ifndef OSTREL_BASE_PLATFORM_LOCAL_SOCKET_H_
#define OSTREL_BASE_PLATFORM_LOCAL_SOCKET_H_

#include <cstddef>
#include <cstring>
#include <string>

#ifdef _WIN32
#include "base/platform/net.h"
// afunix.h after the socket headers net.h includes.
#include <afunix.h>

#include <boost/asio/generic/stream_protocol.hpp>
#else
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#endif

namespace ostrel::platform {

// The longest path a local socket address holds (without its terminating zero).
inline constexpr size_t kMaxLocalSocketPath = sizeof(sockaddr_un::sun_path) - 1;

#ifdef _WIN32
using LocalStreamProtocol = boost::asio::generic::stream_protocol;

// REQUIRES: path.size() <= kMaxLocalSocketPath.
inline LocalStreamProtocol::endpoint LocalSocketEndpoint(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return LocalStreamProtocol::endpoint(&addr, sizeof addr);
}
#else
using LocalStreamProtocol = boost::asio::local::stream_protocol;

inline LocalStreamProtocol::endpoint LocalSocketEndpoint(const std::string& path) {
  return LocalStreamProtocol::endpoint(path);
}
#endif

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_LOCAL_SOCKET_H_
