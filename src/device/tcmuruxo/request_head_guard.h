// Bounds a request's head (its request line and header lines) byte by byte
// as it arrives. The HTTP library reads a whole line before it looks at its
// length and keeps any number of header lines, so without these bounds one
// client could make the host hold gigabytes of head.
#pragma once

#include <cstddef>
#include <string>

namespace ruxo::tcmuruxo {

struct HeadLimits {
  // One line, the request line included, without its CRLF; with it, the
  // HTTP library's own longest line.
  size_t max_line_bytes = 8190;
  // Header lines after the request line.
  size_t max_header_lines = 100;
  // The request line and the header lines with their line ends.
  size_t max_bytes = size_t{64} << 10;
};

// A head that broke a limit: the answer's status and text.
struct HeadRefusal {
  int status = 0;  // 0: none
  std::string message;
};

class RequestHeadGuard {
 public:
  explicit RequestHeadGuard(const HeadLimits& limits) : limits_(limits) {}

  // A new request starts with the next byte.
  void Restart();
  // True until the blank line that ends the head has been taken.
  bool in_head() const { return in_head_; }
  // Takes the next byte of the head; false when it breaks a limit, which
  // refusal() then names (and every later byte breaks too).
  bool Take(char c);
  const HeadRefusal& refusal() const { return refusal_; }

 private:
  bool Refuse(int status, std::string message);

  HeadLimits limits_;
  bool in_head_ = true;
  size_t lines_ = 0;       // lines ended; the first is the request line
  size_t line_bytes_ = 0;  // of the line under way, before its LF
  bool line_ends_cr_ = false;
  size_t bytes_ = 0;
  HeadRefusal refusal_;
};

}  // namespace ruxo::tcmuruxo
