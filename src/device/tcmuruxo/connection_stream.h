// One accepted connection of the REST listener as the HTTP library's
// stream, with the listener's time limits: a request must have arrived
// whole within a time limit from its first byte (from the accept, for a
// connection's first request), while an idle kept-alive connection waits
// as long as the keep-alive time allows. Reads are buffered, since the
// library reads request lines byte by byte. A request's head is read within
// HeadLimits and its body, as sent, within a bound; so the library never
// holds more of one request than those bounds allow.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "device/tcmuruxo/request_head_guard.h"

namespace ruxo::tcmuruxo {

struct StreamLimits {
  std::chrono::steady_clock::duration request_arrival;  // each request's arrival
  std::chrono::steady_clock::duration answer_write;     // each write's wait for room
  HeadLimits head;
  // Bytes read after a request's head (its body with any chunk framing).
  size_t max_body_wire_bytes;
};

class ConnectionStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionStream(int sock, const StreamLimits& limits);
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  // Waits until the next request starts arriving. The first request's time
  // starts at the accept (a connection that sends nothing is a request that
  // never arrives); a later one waits up to `idle_limit`, or until
  // `crowded` (other connections wait for a place). False when the
  // connection closed, the wait ran out, `stopping` became true or an idle
  // connection gave way.
  bool WaitForRequest(Clock::duration idle_limit, const std::function<bool()>& stopping,
                      const std::function<bool()>& crowded);
  // The request was not read to its end (refused or cut off): the
  // connection closes after the answer. `still_sending`: the client may be
  // sending the rest, which is read and dropped a moment before the close
  // so that the client sees the answer rather than a reset.
  void CloseAfterAnswer(bool still_sending) {
    close_after_answer_ = true;
    drain_before_close_ = still_sending;
  }
  // Also true once a read ran out of the arrival time.
  bool close_after_answer() const { return close_after_answer_; }
  bool ran_out_of_time() const { return ran_out_of_time_; }
  bool drain_before_close() const { return drain_before_close_; }
  // Set when the request's head broke a limit. Reading then fails, the
  // library's own answer to the head it could not read is not sent, and the
  // listener answers with SendWhole.
  const HeadRefusal& head_refusal() const { return head_.refusal(); }
  // True when the request's body, as sent, ran past its bound.
  bool body_cut_off() const { return body_cut_off_; }
  // Writes all of `text` within the write limit; false when it could not.
  bool SendWhole(std::string_view text);

  // The stream of the connection the calling thread serves, or null.
  static ConnectionStream* Current();

  // httplib::Stream
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return sock_; }

  // Makes this the calling thread's current stream while in scope.
  class Scope {
   public:
    explicit Scope(ConnectionStream& stream);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  // Waits for `events` until the deadline; true when ready.
  bool WaitFor(short events, Clock::time_point deadline) const;
  // Waits for input within the arrival time; a request that runs out of it
  // ends the connection (whatever the library answers).
  bool WaitForInput();
  // Hands out buffered head bytes while the guard takes them.
  ssize_t ReadHead(char* ptr, size_t size);
  ssize_t Send(const char* ptr, size_t size);
  // The request was cut off mid-way while the client may still send.
  void CutOff() { CloseAfterAnswer(true); }

  int sock_;
  Clock::duration request_limit_;
  Clock::duration write_limit_;
  Clock::time_point deadline_;  // of the request arriving now
  bool first_request_ = true;
  bool close_after_answer_ = false;
  bool drain_before_close_ = false;
  bool ran_out_of_time_ = false;
  RequestHeadGuard head_;
  size_t max_body_wire_bytes_;
  size_t body_wire_bytes_ = 0;  // read after the head of the request under way
  bool body_cut_off_ = false;
  static constexpr size_t kBufferSize = 4096;
  char buffer_[kBufferSize];
  size_t buffered_begin_ = 0;
  size_t buffered_end_ = 0;
};

}  // namespace ruxo::tcmuruxo
