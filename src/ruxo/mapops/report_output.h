// The text output of a report: lines gathered in memory and written to a
// file descriptor in large pieces. A report's output is advisory, so failed
// writes are dropped: they neither stop the report nor change its result.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::blockmap {

class ReportOutput {
 public:
  // Writes to `fd`, which it does not own.
  explicit ReportOutput(int fd) : fd_(fd) {}
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;
  ~ReportOutput() { Flush(); }

  void Write(std::string_view text);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes what is gathered.
  void Flush();

 private:
  int fd_;
  std::string pending_;
};

}  // namespace ruxo::blockmap
