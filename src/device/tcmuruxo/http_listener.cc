#include "device/tcmuruxo/http_listener.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <optional>
#include <mutex>

#include "common/logger.h"
#include "device/tcmuruxo/connection_stream.h"
#include "device/tcmuruxo/growing_task_queue.h"
#include "device/tcmuruxo/json_body.h"
#include "device/tcmuruxo/request_framing.h"

namespace ruxo::tcmuruxo {

namespace {

constexpr int kListenBacklog = SOMAXCONN;
// Unread bytes of a refused request are read and dropped for at most this
// long before the close, so that the client sees the answer rather than a
// reset.
constexpr auto kLingerOnClose = std::chrono::seconds(1);
constexpr size_t kMaxLingerBytes = size_t{1} << 20;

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

// The answer says so, so that a client does not send its next request on a
// connection about to close.
void CloseAfterAnswer(bool still_sending, httplib::Response& res) {
  if (ConnectionStream* stream = ConnectionStream::Current()) stream->CloseAfterAnswer(still_sending);
  res.set_header("Connection", "close");
}

bool RanOutOfTime() {
  ConnectionStream* stream = ConnectionStream::Current();
  return stream && stream->ran_out_of_time();
}

bool BodyCutOff() {
  ConnectionStream* stream = ConnectionStream::Current();
  return stream && stream->body_cut_off();
}

// The declared length; none without Content-Length (a length that is no
// number was refused before routing).
std::optional<uint64_t> DeclaredLength(const httplib::Request& req) {
  const std::string declared = req.get_header_value("Content-Length");
  if (declared.empty() || declared.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return declared.size() > 19 ? UINT64_MAX : std::stoull(declared);
}

// The body, unless it is larger than `max_bytes` (413), does not arrive in
// time (408) or cannot be read (400); the connection then closes after the
// answer.
std::optional<std::string> ReadBody(const httplib::Request& req, const httplib::ContentReader& read,
                                    size_t max_bytes, httplib::Response& res) {
  std::string body;
  if (!HasBody(req)) return body;
  const std::optional<uint64_t> declared = DeclaredLength(req);
  bool too_large = declared && *declared > max_bytes;
  // Room for the declared body at once: a body is held once, without the
  // copies and spare room of growing, and its room is returned to the system
  // when freed (memory only becomes resident as the body arrives).
  if (declared && !too_large) body.reserve(*declared);
  const bool complete = !too_large && read([&](const char* data, size_t n) {
    if (n > max_bytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (complete) return body;
  too_large = too_large || BodyCutOff();
  CloseAfterAnswer(too_large, res);
  if (too_large) {
    res.status = 413;
    res.set_content(ErrorBody(StringPrintf("request body larger than %zu bytes", max_bytes)),
                    kBodyContentType);
  } else if (RanOutOfTime()) {
    res.status = 408;
    res.set_content(ErrorBody("request body did not arrive in time"), kBodyContentType);
  } else {
    res.status = 400;
    res.set_content(ErrorBody("request body could not be read"), kBodyContentType);
  }
  return std::nullopt;
}

size_t ConnectionBound() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(files.rlim_cur / 4, 8, 4096);
}

// Closes a connection; when the client may still be sending, what it sends
// is dropped for a moment first, so that the answer reaches it.
void CloseConnection(int sock, bool still_sending) {
  if (still_sending) {
    ::shutdown(sock, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + kLingerOnClose;
    char sink[16384];
    size_t dropped = 0;
    while (dropped < kMaxLingerBytes && std::chrono::steady_clock::now() < end) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }
  ::close(sock);
}

// The answer to a head that broke a limit, written by the listener itself:
// the library never finished reading the request.
std::string HeadRefusalAnswer(const HeadRefusal& refusal) {
  const std::string body = ErrorBody(refusal.message);
  const char* reason = refusal.status == 414 ? "URI Too Long" : "Request Header Fields Too Large";
  return StringPrintf("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: %s\r\n"
                      "Content-Length: %zu\r\n\r\n",
                      refusal.status, reason, kBodyContentType, body.size()) +
         body;
}

// The bytes a body may take as sent: a chunked one may spend an eighth of
// the body limit and 64 KiB more in chunk framing.
size_t MaxBodyWireBytes(const HttpLimits& limits) {
  return limits.max_body_bytes + limits.max_body_bytes / 8 + (size_t{64} << 10);
}

// Serving listeners and their threads are never destroyed (they run until
// the process ends), yet stay reachable, as intended, not lost.
template <typename T>
T& KeepForProcessLife(T value) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::deque<T>;  // references stay valid as it grows
  std::lock_guard<std::mutex> lock(*mutex);
  return kept->emplace_back(std::move(value));
}

}  // namespace

HttpLimits DefaultHttpLimits() {
  HttpLimits l;
  l.max_connections = ConnectionBound();
  return l;
}

class HttpListener::Server : public httplib::Server {
 public:
  Server(const Router& router, const HttpLimits& limits) : limits_(limits) {
    new_task_queue = [this] {
      auto* queue = new GrowingTaskQueue(limits_.max_connections, limits_.idle_thread_linger,
                                         [this] { return svr_sock_ == INVALID_SOCKET; });
      queue_.store(queue);
      return queue;
    };
    set_socket_options(ListeningSocketOptions);
    // The library's own per-read time-outs apply to sockets it reads
    // itself; our connections are read through ConnectionStream.
    set_read_timeout(kHttpNoTimeLimitSeconds);
    set_write_timeout(kHttpNoTimeLimitSeconds);
    // Only named in the answers' Keep-Alive header: ConnectionStream keeps
    // idle connections this long.
    set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(limits.idle_keep_alive).count());
    set_keep_alive_max_count(INT_MAX);
    // A body whose length could be read two ways is refused before it is
    // read.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      const std::string ambiguous = AmbiguousBodyLength(req);
      if (ambiguous.empty()) return HandlerResponse::Unhandled;
      CloseAfterAnswer(true, res);
      res.status = 400;
      res.set_content(ErrorBody(ambiguous), kBodyContentType);
      return HandlerResponse::Handled;
    });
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
      // The library reads no body for these methods: what a client sent
      // would be taken for its next request.
      if (HasBody(req)) CloseAfterAnswer(true, res);
      serve(req, req.body, res);
    };
    auto reading = [serve, max = limits_.max_body_bytes](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader& read) {
      std::optional<std::string> body = ReadBody(req, read, max, res);
      if (!body) return;
      serve(req, std::move(*body), res);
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

 private:
  // Each accepted connection: its requests in turn, each within the
  // arrival limit, kept alive between them as long as the idle limit, or
  // until new connections wait for its place at the bound (so idle clients
  // cannot keep others out).
  bool process_and_close_socket(socket_t sock) override {
    const StreamLimits stream_limits{limits_.request_arrival, limits_.answer_write, limits_.head,
                                     MaxBodyWireBytes(limits_)};
    ConnectionStream stream(sock, stream_limits);
    ConnectionStream::Scope current(stream);
    auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    auto crowded = [this] {
      const GrowingTaskQueue* queue = queue_.load();
      return queue != nullptr && queue->crowded();
    };
    bool ok = false;
    while (stream.WaitForRequest(limits_.idle_keep_alive, stopping, crowded)) {
      bool closed = false;
      ok = process_request(stream, false, closed, nullptr);
      if (stream.head_refusal().status != 0) {
        ok = stream.SendWhole(HeadRefusalAnswer(stream.head_refusal()));
        break;
      }
      if (!ok || closed || stream.close_after_answer()) break;
    }
    CloseConnection(sock, stream.drain_before_close());
    return ok;
  }

  HttpLimits limits_;
  // The task queue the library made (and owns) for the serving under way.
  std::atomic<const GrowingTaskQueue*> queue_{nullptr};
};

HttpListener::HttpListener(const Router& router, const HttpLimits& limits)
    : server_(std::make_unique<Server>(router, limits)) {}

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

Error StartBackgroundListener(const Router& router, int64_t port, const char* thread_name) {
  if (port < 0 || port > 65535) return {};  // no such port: nothing to listen on
  WorkerThread thread;
  Error err = thread.Start(thread_name, [&router, port] {
    auto listener = std::make_unique<HttpListener>(router);
    if (!listener->Bind(static_cast<int>(port)).ok()) return;
    (void)KeepForProcessLife(std::move(listener))->Serve();
  });
  if (err) return err;
  KeepForProcessLife(std::move(thread));
  return {};
}

}  // namespace ruxo::tcmuruxo
