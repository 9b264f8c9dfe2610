/*
 * Opens close-on-exec sockets and makes one non-blocking gathered send from a list of pieces.
 */
#include <sys/uio.h>

#include <cerrno>

#include "base/platform/net.h"

namespace ostrel::platform {

SocketHandle OpenSocketNoInherit(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

ssize_t SendNow(SocketHandle s, const SendPiece* pieces, size_t n) {
  iovec iov[8];
  // Pieces past the eighth are left out, so the count returned can fall short even when the socket
  // had room.
  if (n > sizeof iov / sizeof iov[0]) {
    n = sizeof iov / sizeof iov[0];
  }
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  return ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace ostrel::platform
