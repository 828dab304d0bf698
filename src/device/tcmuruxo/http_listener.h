// Serves a Router over plain HTTP on all interfaces (IPv6 and IPv4), each
// connection on a thread of its own, within limits that keep a flood of
// clients from taking the host's descriptors, threads or memory (see
// HttpLimits), and that refuse a request whose length could be read two
// ways (by this server and by a proxy in front of it). The listening socket is made without SO_REUSEPORT, so a
// second listener on a port already served fails to bind.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <ctime>
#include <memory>

#include "common/error.h"
#include "device/tcmuruxo/request_head_guard.h"
#include "device/tcmuruxo/router.h"

namespace ruxo::tcmuruxo {

// The longest wait the HTTP library's poll-based timeouts can express (in
// milliseconds as an int), about 24 days: in effect, no limit.
inline constexpr time_t kHttpNoTimeLimitSeconds = INT_MAX / 1000 - 1;

// The limits of a host's listener. The defaults are the host's; the
// connection bound depends on the process, so DefaultHttpLimits sets it.
struct HttpLimits {
  // Connections served or waiting for a thread at once; the listener stops
  // accepting while at the bound.
  size_t max_connections = 0;
  // From a request's first byte (a connection's accept for its first
  // request) until it has arrived whole; a request cut off gets no answer.
  std::chrono::milliseconds request_arrival = std::chrono::seconds(20);
  // A kept-alive connection waits this long for its next request (less
  // while new connections wait at max_connections: it then gives way).
  std::chrono::milliseconds idle_keep_alive = std::chrono::seconds(300);
  // How long writing an answer may wait for the client to make room.
  std::chrono::milliseconds answer_write = std::chrono::seconds(60);
  // An idle HTTP thread ends after this.
  std::chrono::milliseconds idle_thread_linger = std::chrono::seconds(10);
  // A larger request body is refused with 413; so is a chunked one whose
  // framing takes more than an eighth of this and 64 KiB on top.
  size_t max_body_bytes = size_t{8} << 20;
  // A head beyond these is refused with 431 (414 for the request line).
  HeadLimits head;
};

// The default limits, with a quarter of the process's descriptor limit for
// connections (between 8 and 4096).
HttpLimits DefaultHttpLimits();

class HttpListener {
 public:
  explicit HttpListener(const Router& router, const HttpLimits& limits = DefaultHttpLimits());
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds `port` (0: one the system picks) and returns the bound port.
  Result<int> Bind(int port);
  // Accepts and serves until Stop(); false when serving ended with an error.
  bool Serve();
  // True once Serve() accepts connections.
  bool IsServing() const;
  // Ends Serve() and waits for the requests being served.
  void Stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

// Starts a thread that binds `port` and serves `router` for the rest of the
// process. A port that cannot be bound, or serving that ends with an error,
// ends the thread silently; a thread the system refuses is the error.
Error StartBackgroundListener(const Router& router, int64_t port, const char* thread_name);

}  // namespace ruxo::tcmuruxo
