/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads a
 * request, records it, asks the handler for a reply and sends it, looping while the connection
 * lasts. One mutex guards the recorded requests and the connection list, which several threads
 * touch. Teardown shuts sockets down to wake blocked threads, joins them, and closes the
 * descriptors last.
 */
#include "http_capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace ruxo::testing {

namespace {

// send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that has gone into an error return instead of a SIGPIPE, which by default would
// end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpCaptureServer::HttpCaptureServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then tells which one it was.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpCaptureServer::~HttpCaptureServer() {
  // Set before the shutdown, so that an acceptor woken by a failing accept4 sees the flag and
  // returns instead of trying again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no connection or thread can be added, so the steps below reach
  // all of them.
  acceptor_.join();
  {
    // The lock is released before the joins: a serving thread may still need it to record a
    // request, and would otherwise never finish.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Connections are closed only here, so that no number is reused while a
  // serving thread may still name it.
  for (int fd : conns_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<CapturedRequest> HttpCaptureServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpCaptureServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpCaptureServer::Serve(int fd) {
  // Kept across requests: bytes received beyond the current request stay here as the start of the
  // next one.
  std::string in;
  char buf[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    CapturedRequest req;
    std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    // In "GET /bkt/k HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters from index 4.
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        // A header sent twice keeps its last value, and one with nothing after the colon is stored
        // as empty.
        req.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next + 2;
    }
    // A missing header reads as an empty string, which strtoull turns into 0, so a request without
    // a body goes straight on.
    size_t body_len = std::strtoull(req.Header("content-length").c_str(), nullptr, 10);
    while (in.size() < body_len) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    req.body = in.substr(0, body_len);
    in.erase(0, body_len);
    {
      // Recorded before the handler runs, so a request that is then delayed or hung up on still
      // counts.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }

    // Called without the lock and on the connection's own thread, so calls for different
    // connections may overlap; a handler must guard the state it shares.
    ScriptedReply reply = handler_(req);
    if (reply.hang_up) {
      // Shut down, not closed: the number stays ours until the destructor.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply.delay.count() > 0) {
      // Wait, but give up early when the client hangs up or the server ends.
      struct pollfd p = {fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(reply.delay.count()));
      if (stopping_) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // A stalled body of one byte is announced as 1001 bytes, which leaves the client waiting for
    // 1000 that do not come.
    size_t announced = reply.stall_body ? reply.body.size() + 1000 : reply.body.size();
    if (reply.content_length) {
      if (*reply.content_length >= 0) {
        out += "Content-Length: " + std::to_string(*reply.content_length) + "\r\n";
      }
    } else if (req.method != "HEAD" || reply.body.empty()) {
      out += "Content-Length: " + std::to_string(announced) + "\r\n";
    }
    out += "\r\n";
    if (req.method != "HEAD") out += reply.stall_body ? reply.body.substr(0, 1) : reply.body;
    if (!SendAll(fd, out)) return;
    if (reply.content_length) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply.stall_body) {
      // Hold the connection open without sending until the client gives up.
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
  }
}

}  // namespace ruxo::testing
