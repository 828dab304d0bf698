// A port of 127.0.0.1 that nothing else can take while its socket is held.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/fileio.h"

namespace ruxo::testing {

struct LoopbackPort {
  UniqueFd socket;  // bound, not listening: connections are refused
  int port = 0;     // 0 when no port could be bound
};

inline LoopbackPort BindLoopbackPort() {
  LoopbackPort bound{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bound.socket.valid() &&
      ::bind(bound.socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound.port = ntohs(addr.sin_port);
  }
  return bound;
}

}  // namespace ruxo::testing
