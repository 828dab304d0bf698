// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: it records each
// request as it arrived and answers what the test scripts, including answers
// no real store gives (delays, stalls, a whole object for a ranged get).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ruxo::testing {

struct CapturedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer
  bool stall_body = false;             // send headers and a first byte, then nothing
  // Take the request, then end the connection without answering (a store
  // that closed a kept-alive connection just as the client reused it).
  bool hang_up = false;
  // Announce this Content-Length instead of the body's own (-1: none, the
  // body ending with the connection), then end the connection after the
  // body: an answer cut short on its way.
  std::optional<int64_t> content_length;
};

class HttpCaptureServer {
 public:
  using Handler = std::function<ScriptedReply(const CapturedRequest&)>;

  explicit HttpCaptureServer(Handler handler);
  ~HttpCaptureServer();

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<CapturedRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<CapturedRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ruxo::testing
