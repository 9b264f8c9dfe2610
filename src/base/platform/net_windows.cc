/*
 * Opens overlapped sockets that children do not inherit, and declines immediate sends.
 */
#include <cerrno>

#include "base/platform/net.h"

namespace ostrel::platform {

SocketHandle OpenSocketNoInherit(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // INVALID_SOCKET becomes kNoSocket, so callers test one value on both systems.
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

ssize_t SendNow(SocketHandle, const SendPiece*, size_t) {
  errno = EAGAIN;
  return -1;
}

}  // namespace ostrel::platform
