// Runs the built korbel as a child process. The program logs to the fixed
// "/opt/pellux/log", which other tests on the machine must not see appear
// (the device driver falls back to its temporary directory without it), so
// each run gets a private mount namespace in which /opt is a folder of the
// test's own: the run logs land there and are collected after the run.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ruxo::korbel::testing {

struct RunLog {
  std::string name;  // file name in the log directory
  std::string text;
  unsigned mode = 0;  // permission bits
};

struct KorbelResult {
  ruxo::testing::ProcessResult process;
  std::vector<RunLog> logs;  // the run logs the run left

  // The one run log's text, or "" (and a test failure) when there is not
  // exactly one.
  std::string Log() const;
};

class KorbelProgram {
 public:
  // Empty when runs can be isolated, else why not (the caller skips).
  static std::string Unavailable();

  // Runs korbel with `args` in `workDir` (the test's directory when empty),
  // standard input `input`. Without `withLogDir` the log directory is
  // missing in the run's view.
  KorbelResult Run(const std::vector<std::string>& args, const std::string& input = "",
                   bool withLogDir = true, const std::string& workDir = "");

  // Limits for the runs from here on (none at first). The record index
  // reserves 16 GiB of address space: runs that open one need no cap on it.
  void SetLimits(const ruxo::testing::ProcessLimits& limits) { limits_ = limits; }

  const ruxo::testing::TempDir& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  ruxo::testing::TempDir dir_;
  int runs_ = 0;
  ruxo::testing::ProcessLimits limits_;
};

// Tests of the program: skipped where runs cannot be isolated.
class KorbelTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Writes with gentestdata a map of `objects` owned records of four blocks
  // each, from block offset + 1; returns its path.
  std::string Generate(const std::string& name, int objects, int offset = 0,
                       const std::string& version = "2");
  // The printobj listing of `maps`: their object paths, sorted, one a line.
  std::string Objects(const std::vector<std::string>& maps);

  KorbelProgram korbel_;
};

// The program's path in the build tree.
const char* KorbelBinary();

// The whole content of a file; "" when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace ruxo::korbel::testing
