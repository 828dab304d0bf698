// Line loggers. Each line starts with the local date and time
// ("2006/01/02 15:04:05 "); loggers made with source positions add
// "file.cc:123: ". A newline is added when the message lacks one. Each line
// goes out in one write, so lines of concurrent writers never interleave.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fileio.h"

namespace ruxo {

class LineLogger {
 public:
  // Writes to `fd`, which the logger does not own.
  LineLogger(int fd, bool with_source) : fd_(fd), with_source_(with_source) {}
  // Writes to a file it owns.
  LineLogger(UniqueFd file, bool with_source)
      : owned_(std::move(file)), fd_(owned_.get()), with_source_(with_source) {}

  // Creates (or appends to) a log file with the given mode.
  static Result<std::unique_ptr<LineLogger>> OpenFile(const std::string& path, mode_t mode,
                                                      bool with_source);

  void Write(const char* file, int line, std::string_view message);
  void Printf(const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void VPrintf(const char* file, int line, const char* fmt, va_list ap);
  // Writes `text` as it stands: no date, source or newline added.
  void WriteRaw(std::string_view text);

  int fd() const { return fd_; }
  // Closes an owned file; later lines are dropped.
  Error Close();

 private:
  UniqueFd owned_;
  int fd_;
  bool with_source_;
};

// Appends one line as a logger made with `with_source` writes it: local date
// and time, optional "file.cc:123: ", the message, a newline unless it ends
// with one.
void AppendLogLine(std::string& out, const char* file, int line, std::string_view message,
                   bool with_source);

// The process log: the host process's standard error, date and time only.
LineLogger& ProcessLog();

// printf-style formatting into a std::string.
std::string StringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* fmt, va_list ap);

}  // namespace ruxo

// Logs with the caller's source position (shown by loggers made with it).
#define RUXO_LOGF(logger, ...) (logger).Printf(__FILE__, __LINE__, __VA_ARGS__)
// Logs to the process log.
#define RUXO_PLOG(...) ::ruxo::ProcessLog().Printf(__FILE__, __LINE__, __VA_ARGS__)
