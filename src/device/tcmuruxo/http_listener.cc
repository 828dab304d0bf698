#include "device/tcmuruxo/http_listener.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "device/tcmuruxo/growing_task_queue.h"
#include "device/tcmuruxo/json_body.h"

namespace ruxo::tcmuruxo {

namespace {

// Idle kept-alive connections are closed after this; clients reconnect.
constexpr time_t kIdleConnectionSeconds = 300;
constexpr int kListenBacklog = SOMAXCONN;

void ListeningSocketOptions(socket_t sock) {
  int yes = 1;
  int no = 0;
  // Address reuse lets a restarted process bind while old connections
  // linger; it does not let two listeners share a port (SO_REUSEPORT would).
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Dual stack: IPv4 clients reach the IPv6 socket too (fails harmlessly on
  // an IPv4 socket).
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

HttpRequest ToRouterRequest(const httplib::Request& req, std::string body) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  out.query = req.params;
  out.body = std::move(body);
  return out;
}

// A request without Content-Length or Transfer-Encoding has no body. The
// server would read one until the client closes, and a client waiting for
// the answer (curl -X POST without data) never does.
bool HasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// Serving listeners are never destroyed (their threads run until the
// process ends), yet stay reachable, as intended, not lost.
HttpListener& KeepForProcessLife(std::unique_ptr<HttpListener> listener) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<HttpListener>>;
  std::lock_guard<std::mutex> lock(*mutex);
  kept->push_back(std::move(listener));
  return *kept->back();
}

}  // namespace

class HttpListener::Server : public httplib::Server {
 public:
  explicit Server(const Router& router) {
    new_task_queue = [] { return new GrowingTaskQueue; };
    set_socket_options(ListeningSocketOptions);
    set_read_timeout(kHttpNoTimeLimitSeconds);
    set_write_timeout(kHttpNoTimeLimitSeconds);
    set_keep_alive_timeout(kIdleConnectionSeconds);
    set_keep_alive_max_count(INT_MAX);
    auto serve = [&router](const httplib::Request& req, std::string body, httplib::Response& res) {
      HttpRequest request = ToRouterRequest(req, std::move(body));
      HttpResponse response;
      try {
        router.Serve(request, response);
      } catch (...) {
        response.status = 500;
        response.body = "500 internal server error\n";
      }
      res.status = response.status;
      if (!response.body.empty()) res.set_content(std::move(response.body), kBodyContentType);
    };
    auto handler = [serve](const httplib::Request& req, httplib::Response& res) {
      serve(req, req.body, res);
    };
    auto reading = [serve](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& read) {
      std::string body;
      if (HasBody(req)) {
        read([&body](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
      }
      serve(req, std::move(body), res);
    };
    // Every method reaches our router, which does the matching.
    Get(".*", handler);
    Post(".*", reading);
    Put(".*", reading);
    Patch(".*", reading);
    Delete(".*", reading);
    Options(".*", handler);
  }

  // The server accepts with a small fixed backlog; a burst of connections
  // must not wait for SYN retransmissions.
  void WidenBacklog() { ::listen(svr_sock_, kListenBacklog); }

  // A bound socket that never served is the listener's to close.
  void CloseUnserved() {
    if (is_running()) return;
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

HttpListener::HttpListener(const Router& router) : server_(std::make_unique<Server>(router)) {}

HttpListener::~HttpListener() {
  Stop();
  server_->CloseUnserved();
}

Result<int> HttpListener::Bind(int port) {
  // "::" covers IPv6 and IPv4; without IPv6 support fall back to IPv4 alone.
  for (const char* host : {"::", "0.0.0.0"}) {
    if (port == 0) {
      int bound = server_->bind_to_any_port(host);
      if (bound > 0) {
        server_->WidenBacklog();
        return bound;
      }
    } else if (server_->bind_to_port(host, port)) {
      server_->WidenBacklog();
      return port;
    }
  }
  return Error::Format("cannot listen on port %d", port);
}

bool HttpListener::IsServing() const { return server_->is_running(); }

bool HttpListener::Serve() { return server_->listen_after_bind(); }

void HttpListener::Stop() {
  if (server_) server_->stop();
}

void StartBackgroundListener(const Router& router, int64_t port, const char* thread_name) {
  if (port < 0 || port > 65535) return;  // no such port: nothing to listen on
  std::thread([&router, port, thread_name] {
    pthread_setname_np(pthread_self(), thread_name);
    auto listener = std::make_unique<HttpListener>(router);
    if (!listener->Bind(static_cast<int>(port)).ok()) return;
    (void)KeepForProcessLife(std::move(listener)).Serve();
  }).detach();
}

}  // namespace ruxo::tcmuruxo
