// Socket details that differ between POSIX and Windows. This header is where the system's
// socket headers are included (the address parsers, inet_pton and inet_ntop, come with them).
#ifndef OSTREL_BASE_PLATFORM_NET_H_
#define OSTREL_BASE_PLATFORM_NET_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "base/platform/windows_util.h"
// The socket headers after windows.h, which (lean) leaves the old winsock.h out.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace ostrel::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET handle on Windows.
#ifdef _WIN32
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// A socket that no child process inherits (SOCK_CLOEXEC / WSA_FLAG_NO_HANDLE_INHERIT).
SocketHandle OpenSocketNoInherit(int family, int type, int protocol);

struct SendPiece {
  const void* data;
  size_t size;
};
// Sends what the socket takes at once, never waiting and never raising SIGPIPE: the bytes
// sent, or -1 with errno (EAGAIN when nothing fits now). On Windows, where the socket belongs to
// the I/O completion port, it sends nothing and says EAGAIN: the caller's asynchronous write
// carries everything.
ssize_t SendNow(SocketHandle s, const SendPiece* pieces, size_t n);

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_NET_H_
