#pragma once
// For the Windows tests: whether something accepts connections on the server's port,
// 127.0.0.1:5051 (Winsock started by the test).

#include <winsock2.h>

namespace molavestra::test {

inline bool server_port_open() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(5051);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(s);
  return open;
}

}  // namespace molavestra::test
