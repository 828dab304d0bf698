/*
 * Formats log lines in memory and hands them to a file descriptor. Printf gathers its arguments
 * for VPrintf, which expands them with StringVPrintf and calls Write; Write builds the complete
 * line with AppendLogLine before a single WriteFull call. Results of WriteFull are discarded, so
 * callers never learn of a failed write. A negative fd_ means closed and makes both write paths
 * return at once.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace ruxo {

std::string StringVPrintf(const char* fmt, va_list ap) {
  va_list copy;
  // Measuring consumes an argument list, so it runs on a copy and leaves ap fresh for the second
  // pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra byte takes the terminating NUL: for "abc" n is 3, the buffer is 4 bytes, and the
  // resize cuts it back to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string StringPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = StringVPrintf(fmt, ap);
  va_end(ap);
  return out;
}

Result<std::unique_ptr<LineLogger>> LineLogger::OpenFile(const std::string& path, mode_t mode,
                                                         bool with_source) {
  auto fd = ruxo::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd.ok()) return fd.err;
  return std::make_unique<LineLogger>(std::move(fd.value), with_source);
}

void AppendLogLine(std::string& out, const char* file, int line, std::string_view message,
                   bool with_source) {
  char stamp[64];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(stamp, n);
  if (with_source && file != nullptr) {
    const char* base = std::strrchr(file, '/');
    out.append(base ? base + 1 : file);
    out.push_back(':');
    out.append(std::to_string(line));
    out.append(": ");
  }
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
}

void LineLogger::Write(const char* file, int line, std::string_view message) {
  if (fd_ < 0) return;
  std::string out;
  AppendLogLine(out, file, line, message, with_source_);
  (void)WriteFull(fd_, out.data(), out.size());
}

void LineLogger::WriteRaw(std::string_view text) {
  if (fd_ < 0 || text.empty()) return;
  (void)WriteFull(fd_, text.data(), text.size());
}

void LineLogger::VPrintf(const char* file, int line, const char* fmt, va_list ap) {
  Write(file, line, StringVPrintf(fmt, ap));
}

void LineLogger::Printf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VPrintf(file, line, fmt, ap);
  va_end(ap);
}

Error LineLogger::Close() {
  Error err = owned_.Close();
  // fd_ is a plain copy of the descriptor number; left in place, it could send later lines to
  // another file that reuses the number.
  fd_ = -1;
  return err;
}

LineLogger& ProcessLog() {
  // Never destroyed: worker threads may still log while the process exits.
  static LineLogger* log = new LineLogger(STDERR_FILENO, false);
  return *log;
}

}  // namespace ruxo
