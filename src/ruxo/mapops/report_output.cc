#include "ruxo/mapops/report_output.h"

#include <cstdarg>

#include "common/fileio.h"
#include "common/logger.h"

namespace ruxo::blockmap {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

void ReportOutput::Write(std::string_view text) {
  pending_.append(text);
  if (pending_.size() >= kFlushAt) Flush();
}

void ReportOutput::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = StringVPrintf(fmt, ap);
  va_end(ap);
  Write(line);
}

void ReportOutput::Flush() {
  if (pending_.empty()) return;
  (void)WriteFull(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

}  // namespace ruxo::blockmap
