#include "korbel/line_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ruxo::korbel {

namespace {
// Reads in large chunks so a dump costs few system calls.
constexpr size_t kReadChunk = 1 << 20;
}  // namespace

LineScanner::LineScanner(int fd, size_t maxLine)
    : fd_(fd), max_line_(maxLine), buf_(std::max(kReadChunk, maxLine)) {}

bool LineScanner::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (true) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = Error::FromErrno("read", errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineScanner::Scan() {
  if (err_) return false;
  size_t searched = begin_;
  while (true) {
    const auto* nl =
        static_cast<const char*>(std::memchr(buf_.data() + searched, '\n', end_ - searched));
    size_t lineEnd = nl != nullptr ? static_cast<size_t>(nl - buf_.data()) : end_;
    size_t length = lineEnd - begin_;
    // The line and its line end must fit in max_line_ bytes.
    if (length >= max_line_) {
      err_ = Error::Format("line too long: more than %zu bytes", max_line_);
      return false;
    }
    if (nl == nullptr && eof_ && length == 0) return false;
    if (nl != nullptr || eof_) {
      const char* start = buf_.data() + begin_;
      if (length > 0 && start[length - 1] == '\r') --length;
      line_ = std::string_view(start, length);
      begin_ = nl != nullptr ? lineEnd + 1 : lineEnd;
      return true;
    }
    // Fill moves the unconsumed bytes to the front of the buffer.
    searched = end_ - begin_;
    if (!Fill() && err_) return false;
  }
}

}  // namespace ruxo::korbel
