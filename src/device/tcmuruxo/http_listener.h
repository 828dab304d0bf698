// Serves a Router over plain HTTP on all interfaces (IPv6 and IPv4). No
// time limit applies to requests; each connection gets a thread of its own.
// The listening socket is made without SO_REUSEPORT, so a second listener
// on a port already served fails to bind.
#pragma once

#include <climits>
#include <ctime>
#include <memory>

#include "common/error.h"
#include "device/tcmuruxo/router.h"

namespace ruxo::tcmuruxo {

// The longest wait the HTTP library's poll-based timeouts can express (in
// milliseconds as an int), about 24 days: in effect, no limit.
inline constexpr time_t kHttpNoTimeLimitSeconds = INT_MAX / 1000 - 1;

class HttpListener {
 public:
  explicit HttpListener(const Router& router);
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
// ends the thread silently.
void StartBackgroundListener(const Router& router, int64_t port, const char* thread_name);

}  // namespace ruxo::tcmuruxo
