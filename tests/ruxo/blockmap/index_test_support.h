// Helpers for the record index tests: a fresh index in a temporary
// directory, and running a check in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "ruxo/blockmap/record_index.h"
#include "support/tempdir.h"

namespace ruxo::blockmap::testing {

inline constexpr uint32_t kBlockSize = 4096;

struct IndexFiles {
  ruxo::testing::TempDir dir;
  std::string db = dir.File("index.db");
  std::string records = dir.File("records");

  Result<std::unique_ptr<RecordIndex>> Open(bool readOnly = false, uint32_t blocksInRecord = 64) {
    return OpenRecordIndex(db, records, readOnly, kBlockSize, blocksInRecord, 16, 4);
  }
  std::unique_ptr<RecordIndex> MustOpen(bool readOnly = false, uint32_t blocksInRecord = 64) {
    auto index = Open(readOnly, blocksInRecord);
    EXPECT_TRUE(index.ok()) << index.err.message();
    return std::move(index.value);
  }
};

// Runs fn in a forked child and returns its exit status; fn's return value
// is the status (0 for success).
inline int RunInChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace ruxo::blockmap::testing
