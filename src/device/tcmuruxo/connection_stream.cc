#include "device/tcmuruxo/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ruxo::tcmuruxo {

namespace {

thread_local ConnectionStream* current_stream = nullptr;

// Idle waits look at the stop request this often.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

void IpAndPort(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  } else if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  }
  ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int sock, Clock::duration request_limit,
                                   Clock::duration write_limit)
    : sock_(sock),
      request_limit_(request_limit),
      write_limit_(write_limit),
      deadline_(Clock::now() + request_limit) {}

ConnectionStream* ConnectionStream::Current() { return current_stream; }

ConnectionStream::Scope::Scope(ConnectionStream& stream) { current_stream = &stream; }
ConnectionStream::Scope::~Scope() { current_stream = nullptr; }

bool ConnectionStream::WaitFor(short events, Clock::time_point deadline) const {
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{sock_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool ConnectionStream::WaitForRequest(Clock::duration idle_limit,
                                      const std::function<bool()>& stopping,
                                      const std::function<bool()>& crowded) {
  const bool first = std::exchange(first_request_, false);
  if (buffered_begin_ < buffered_end_) {
    // Pipelined: the next request is here already.
    deadline_ = Clock::now() + request_limit_;
    return !stopping();
  }
  const auto idle_end = first ? deadline_ : Clock::now() + idle_limit;
  while (!stopping() && (first || !crowded())) {
    const auto step = std::min(idle_end, Clock::now() + kStopCheckInterval);
    if (WaitFor(POLLIN, step)) {
      if (!first) deadline_ = Clock::now() + request_limit_;
      return true;
    }
    if (Clock::now() >= idle_end) return false;
  }
  return false;
}

bool ConnectionStream::WaitForInput() {
  if (WaitFor(POLLIN, deadline_)) return true;
  close_after_answer_ = true;
  ran_out_of_time_ = true;
  return false;
}

bool ConnectionStream::is_readable() const {
  return buffered_begin_ < buffered_end_ || WaitFor(POLLIN, deadline_);
}

bool ConnectionStream::is_writable() const {
  return WaitFor(POLLOUT, Clock::now() + write_limit_);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (buffered_begin_ == buffered_end_) {
    if (!WaitForInput()) return -1;
    // Large reads go straight to the caller; small ones fill the buffer.
    char* into = size >= kBufferSize ? ptr : buffer_;
    const size_t want = size >= kBufferSize ? size : kBufferSize;
    ssize_t n;
    do {
      n = ::recv(sock_, into, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || into == ptr) return n;
    buffered_begin_ = 0;
    buffered_end_ = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, buffered_end_ - buffered_begin_);
  std::memcpy(ptr, buffer_ + buffered_begin_, n);
  buffered_begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) IpAndPort(addr, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) IpAndPort(addr, ip, port);
}

}  // namespace ruxo::tcmuruxo
