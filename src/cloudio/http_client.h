// A small HTTP/1.1 client over libcurl for the object store back-ends. One
// client is shared by many threads; each request borrows an idle transfer
// handle (with its kept-alive connections) from a pool and returns it.
//
// Every request: no signals, no proxy (nothing is read from the environment),
// http and https only, no redirects, certificate and host-name verification
// for https, a connect time-out and a low-speed limit so that a dead peer
// cannot hold a thread forever, and an optional deadline for the whole
// exchange, body included.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ruxo::cloudio {

using Deadline = std::chrono::steady_clock::time_point;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The body of a request: bytes in memory, or `size` bytes of an open file
// from offset 0 (read as they are sent).
struct RequestBody {
  std::span<const uint8_t> bytes;
  int fd = -1;
  int64_t size = 0;

  static RequestBody Bytes(std::span<const uint8_t> b) {
    return RequestBody{b, -1, static_cast<int64_t>(b.size())};
  }
  static RequestBody File(int fd, int64_t size) { return RequestBody{{}, fd, size}; }
};

struct HttpRequest {
  std::string method;  // GET, PUT, HEAD or DELETE
  std::string url;
  HttpHeaders headers;  // sent as given, in this order
  RequestBody body;     // sent with PUT only
  std::optional<Deadline> deadline;
};

struct HttpResponse {
  int status = 0;       // 0 when no answer came
  HttpHeaders headers;  // names in lower case
  std::string error_body;  // the start of the body of a non-2xx answer

  // The first value of the header `lower_name`, or null.
  const std::string* Header(std::string_view lower_name) const;
  bool Success() const { return status >= 200 && status < 300; }
};

// Receives the body of a successful (2xx) answer as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer's status and headers are in; an error refuses the answer.
  virtual Error Begin(const HttpResponse& head) = 0;
  virtual Error Append(std::span<const uint8_t> data) = 0;
};

// What came of a request. `err` is set for a transport failure (then
// response.status is 0) or when the sink refused the body; a non-2xx answer
// is no error here: the caller reads response.status.
struct HttpOutcome {
  HttpResponse response;
  Error err;
};

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer slower than low_speed_limit bytes/s for low_speed_time fails.
  long low_speed_limit = 1;
  std::chrono::seconds low_speed_time{60};
  // Trusted roots for https; empty means the system's.
  std::string ca_file;
};

// The text a client gives when a deadline passes.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. The body of a 2xx answer goes to `sink` (dropped when
  // null); the start of any other answer's body is kept in error_body.
  // Transport errors read `Method "url": reason`, for example
  // `Put "http://host/bucket/key": context deadline exceeded`.
  HttpOutcome Send(const HttpRequest& request, BodySink* sink) const;

 private:
  void* Acquire() const;
  void Release(void* handle) const;

  HttpSettings settings_;
  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;
};

// Go-style operation name of a method: "Put", "Get", "Head", "Delete".
std::string MethodOpName(std::string_view method);

}  // namespace ruxo::cloudio
