// Raw HTTP over a loopback socket, for requests no HTTP client would send:
// half-sent, oversized or ambiguous ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ruxo::tcmuruxo::testing {

inline int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes, `limit` passes or `enough` says
// what arrived is enough.
inline std::string Receive(int fd, std::chrono::steady_clock::duration limit,
                           const std::function<bool(const std::string&)>& enough) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end && !enough(got)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline std::string ReadUntilClosed(int fd, std::chrono::steady_clock::duration limit) {
  return Receive(fd, limit, [](const std::string&) { return false; });
}

// One whole answer of a kept-alive connection (its body has a length).
inline std::string ReadAnswer(int fd, std::chrono::steady_clock::duration limit) {
  return Receive(fd, limit, [](const std::string& got) {
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const size_t at = got.find("Content-Length: ");
    const size_t len = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    return got.size() >= head + 4 + len;
  });
}

}  // namespace ruxo::tcmuruxo::testing
