/*
 * Creates a uniquely named log file and opens it as a line logger. OpenRunLog first has
 * CreateLogFile claim a name on disk, then opens that path for logging. Which step failed travels
 * back through a Failure record, and OpenRunLog turns it into the matching message on the process
 * log.
 */
#include "korbel/run_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/fileio.h"
#include "common/path.h"

namespace ruxo::korbel {

namespace {

constexpr int kNameAttempts = 10000;

uint32_t RandomNineDigits() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 999999999)(rng);
}

std::string CandidateName(const std::string& dir) {
  char name[32];
  // The zero padding keeps the names equally long: 42 gives korbel_000000042.
  std::snprintf(name, sizeof name, "korbel_%09u", RandomNineDigits());
  return PathJoin({dir, name});
}

enum class Step { kCreate, kRename };

struct Failure {
  Step step;
  Error err;
};

// Creates the temporary name exclusively, closes it and moves it to its
// ".txt" name. A taken name, either one, is retried with new digits, so an
// earlier run's log is never replaced.
Result<std::string> CreateLogFile(const std::string& dir, Failure* failure) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temp = CandidateName(dir);
    // O_EXCL makes the existence check and the creation one step, so two runs that draw the same
    // digits cannot both get the file.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      *failure = {Step::kCreate, Error::FromErrno("open " + temp, errno)};
      return failure->err;
    }
    (void)fd.Close();
    const std::string path = temp + ".txt";
    // RENAME_NOREPLACE reports EEXIST where a plain rename would overwrite an existing .txt file.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return path;
    }
    // Saved first, since unlink may change errno and the retry decision below depends on the
    // rename's value.
    const int rename_errno = errno;
    ::unlink(temp.c_str());
    if (rename_errno == EEXIST) continue;
    *failure = {Step::kRename, Error::FromErrno("rename " + temp + " " + path, rename_errno)};
    return failure->err;
  }
  *failure = {Step::kCreate, Error::New("open " + dir + "/korbel_*: no free file name")};
  return failure->err;
}

}  // namespace

Result<std::unique_ptr<LineLogger>> OpenRunLog(const std::string& dir) {
  Failure failure;
  Result<std::string> path = CreateLogFile(dir, &failure);
  if (!path.ok()) {
    if (failure.step == Step::kCreate) {
      RUXO_PLOG("ERR: TempFile() failed: %s\n", failure.err.c_str());
    } else {
      RUXO_PLOG("ERR: Rename() failed: %s\n", failure.err.c_str());
    }
    return path.err;
  }
  auto log = LineLogger::OpenFile(path.value, 0666, true);
  if (!log.ok()) {
    RUXO_PLOG("ERR: Failed to open log file: %s\n", log.err.c_str());
    return log.err;
  }
  RUXO_PLOG("Logfile: %s\n", path.value.c_str());
  return log;
}

}  // namespace ruxo::korbel
