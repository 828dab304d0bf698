#include "common/unique_log_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/fileio.h"
#include "common/path.h"

namespace ruxo {

namespace {
constexpr int kNameAttempts = 10000;
}  // namespace

Result<std::string> CreateUniqueLogFile(const std::string& dir, const std::string& prefix,
                                        LogFileStep* failed,
                                        const std::function<uint32_t()>& digits) {
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> random_digits(0, 999999999);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char number[16];
    std::snprintf(number, sizeof number, "%09u", digits ? digits() : random_digits(rng));
    const std::string temp = PathJoin({dir, prefix + number});
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      *failed = LogFileStep::kCreate;
      return Error::FromErrno("open " + temp, errno);
    }
    (void)fd.Close();
    const std::string path = temp + ".txt";
    const int rename_errno = MoveWithoutReplacing(temp, path);
    if (rename_errno == 0) return path;
    ::unlink(temp.c_str());
    if (rename_errno == EEXIST) continue;
    *failed = LogFileStep::kRename;
    return Error::FromErrno("rename " + temp + " " + path, rename_errno);
  }
  *failed = LogFileStep::kCreate;
  return Error::New("open " + PathJoin({dir, prefix + "*"}) + ": no free file name");
}

Result<std::unique_ptr<LineLogger>> OpenUniqueLogFile(const std::vector<std::string>& dirs,
                                                      const std::string& prefix) {
  LogFileStep failed = LogFileStep::kCreate;
  Result<std::string> path = Error::New("no folder for the log file");
  for (const std::string& dir : dirs) {
    path = CreateUniqueLogFile(dir, prefix, &failed);
    if (path.ok() || failed != LogFileStep::kCreate) break;
  }
  if (!path.ok()) {
    if (failed == LogFileStep::kCreate) {
      RUXO_PLOG("ERR: TempFile() failed: %s\n", path.err.c_str());
    } else {
      RUXO_PLOG("ERR: Rename() failed: %s\n", path.err.c_str());
    }
    return path.err;
  }
  Result<std::unique_ptr<LineLogger>> log = LineLogger::OpenFile(path.value, 0666, true);
  if (!log.ok()) {
    RUXO_PLOG("ERR: Failed to open log file: %s\n", log.err.c_str());
    return log.err;
  }
  RUXO_PLOG("Logfile: %s\n", path.value.c_str());
  return log;
}

}  // namespace ruxo
