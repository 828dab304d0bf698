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

ConnectionStream::ConnectionStream(int sock, const StreamLimits& limits)
    : sock_(sock),
      request_limit_(limits.request_arrival),
      write_limit_(limits.answer_write),
      deadline_(Clock::now() + limits.request_arrival),
      head_(limits.head),
      max_body_wire_bytes_(limits.max_body_wire_bytes) {}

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
  head_.Restart();
  body_wire_bytes_ = 0;
  body_cut_off_ = false;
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
  if (head_refusal().status != 0) return -1;
  const bool head = head_.in_head();
  if (!head) {
    if (body_wire_bytes_ >= max_body_wire_bytes_) {
      body_cut_off_ = true;
      CutOff();
      return -1;
    }
    size = std::min(size, max_body_wire_bytes_ - body_wire_bytes_);
  }
  if (buffered_begin_ == buffered_end_) {
    if (!WaitForInput()) return -1;
    // Large body reads go straight to the caller; the head and small reads
    // fill the buffer.
    const bool direct = !head && size >= kBufferSize;
    char* into = direct ? ptr : buffer_;
    const size_t want = direct ? size : kBufferSize;
    ssize_t n;
    do {
      n = ::recv(sock_, into, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && direct) body_wire_bytes_ += static_cast<size_t>(n);
    if (n <= 0 || direct) return n;
    buffered_begin_ = 0;
    buffered_end_ = static_cast<size_t>(n);
  }
  if (head) return ReadHead(ptr, size);
  const size_t n = std::min(size, buffered_end_ - buffered_begin_);
  std::memcpy(ptr, buffer_ + buffered_begin_, n);
  buffered_begin_ += n;
  body_wire_bytes_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::ReadHead(char* ptr, size_t size) {
  size_t n = 0;
  while (n < size && buffered_begin_ < buffered_end_ && head_.in_head()) {
    const char c = buffer_[buffered_begin_];
    if (!head_.Take(c)) {
      CutOff();
      break;
    }
    ptr[n++] = c;
    ++buffered_begin_;
  }
  return n > 0 ? static_cast<ssize_t>(n) : -1;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (head_refusal().status != 0) return -1;
  return Send(ptr, size);
}

ssize_t ConnectionStream::Send(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ConnectionStream::SendWhole(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = Send(text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
