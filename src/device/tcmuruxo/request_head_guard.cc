#include "device/tcmuruxo/request_head_guard.h"

#include <utility>

#include "common/logger.h"

namespace ruxo::tcmuruxo {

void RequestHeadGuard::Restart() {
  in_head_ = true;
  lines_ = 0;
  line_bytes_ = 0;
  line_ends_cr_ = false;
  bytes_ = 0;
  refusal_ = {};
}

bool RequestHeadGuard::Refuse(int status, std::string message) {
  refusal_ = {status, std::move(message)};
  return false;
}

bool RequestHeadGuard::Take(char c) {
  if (refusal_.status != 0) return false;
  ++bytes_;
  if (c != '\n') {
    ++line_bytes_;
    line_ends_cr_ = c == '\r';
    // The line's own bytes, and room for the CR of its CRLF.
    if (line_bytes_ > limits_.max_line_bytes + (line_ends_cr_ ? 1 : 0)) {
      if (lines_ == 0) {
        return Refuse(414, StringPrintf("request line longer than %zu bytes", limits_.max_line_bytes));
      }
      return Refuse(431,
                    StringPrintf("request header line longer than %zu bytes", limits_.max_line_bytes));
    }
  } else {
    // As the HTTP library reads it, only a CRLF after the request line ends
    // the head; a bare LF line is skipped.
    const bool blank = line_bytes_ == 1 && line_ends_cr_;
    if (blank && lines_ > 0) {
      in_head_ = false;
      return true;
    }
    ++lines_;
    line_bytes_ = 0;
    line_ends_cr_ = false;
    if (lines_ > limits_.max_header_lines + 1) {
      return Refuse(431, StringPrintf("more than %zu request header lines", limits_.max_header_lines));
    }
  }
  if (bytes_ > limits_.max_bytes) {
    return Refuse(431, StringPrintf("request headers larger than %zu bytes", limits_.max_bytes));
  }
  return true;
}

}  // namespace ruxo::tcmuruxo
