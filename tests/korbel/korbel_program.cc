/*
 * Every korbel run passes through KorbelProgram::Run, which makes a new folder to stand as /opt,
 * starts the child through RunIsolated, reads the logs back and only then deletes the folder.
 * KorbelTest::SetUp first asks Unavailable, so a machine that cannot give a private view is found
 * before a test body starts. Generate and Objects build on Run and check the exit status without
 * stopping the test, so their callers get a value back even after a failure.
 */
#include "korbel/korbel_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/launcher.h"

namespace ruxo::korbel::testing {

namespace {

namespace fs = std::filesystem;

// The run's temporary files (the trim's bitmaps) go to `tmpDir`.
ruxo::testing::ProcessResult RunIsolated(const std::string& optDir, const std::string& workDir,
                                         const std::vector<std::string>& command,
                                         const std::string& input,
                                         const std::string& tmpDir = "/tmp",
                                         const ruxo::testing::ProcessLimits& limits = {}) {
  // Starting the command through env sets TMPDIR for the child alone; the test process keeps its
  // own environment.
  std::vector<std::string> withTmp{"/usr/bin/env", "TMPDIR=" + tmpDir};
  withTmp.insert(withTmp.end(), command.begin(), command.end());
  return ruxo::testing::RunInPrivateView({{optDir, "/opt"}}, workDir, withTmp, input, limits);
}

std::vector<RunLog> CollectLogs(const fs::path& logDir) {
  std::vector<RunLog> logs;
  std::error_code ec;
  // With an error code passed, a missing log directory gives an empty range instead of an
  // exception, so a run without withLogDir ends up with no logs.
  for (const auto& e : fs::directory_iterator(logDir, ec)) {
    RunLog log;
    log.name = e.path().filename().string();
    log.text = ReadText(e.path());
    struct stat st {};
    // The mask drops the file type: 0100644 becomes 0644. The mode stays 0 if stat fails.
    if (::stat(e.path().c_str(), &st) == 0) log.mode = st.st_mode & 07777;
    logs.push_back(std::move(log));
  }
  return logs;
}

}  // namespace

const char* KorbelBinary() { return KORBEL_BINARY; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string KorbelResult::Log() const {
  EXPECT_EQ(logs.size(), 1u) << "run logs left by the run";
  return logs.size() == 1 ? logs[0].text : "";
}

std::string KorbelProgram::Unavailable() {
  // The probe runs once per process, on the first call, and later calls reuse its answer.
  static const std::string why = [] {
    ruxo::testing::TempDir probe;
    auto r = RunIsolated(probe.path(), probe.path(), {"/bin/true"}, "");
    if (r.status == 0) return std::string();
    return "no private mount namespace for korbel runs (status " + std::to_string(r.status) +
           "): " + r.err;
  }();
  return why;
}

KorbelResult KorbelProgram::Run(const std::vector<std::string>& args, const std::string& input,
                                bool withLogDir, const std::string& workDir) {
  // Each run gets a fresh /opt, so the logs found are this run's.
  const fs::path opt = fs::path(dir_.path()) / (".opt" + std::to_string(runs_++));
  const fs::path logDir = opt / "pellux" / "log";
  fs::create_directories(withLogDir ? logDir : opt);
  // Inside the run's /opt folder, which goes after the run with what a
  // killed run left there.
  const fs::path tmpDir = opt / "tmp";
  fs::create_directories(tmpDir);
  std::vector<std::string> command{KorbelBinary()};
  command.insert(command.end(), args.begin(), args.end());
  KorbelResult result;
  result.process =
      RunIsolated(opt, workDir.empty() ? dir_.path() : workDir, command, input, tmpDir, limits_);
  // The logs must be read before the folder is removed; their text is held in the result from here
  // on.
  result.logs = CollectLogs(logDir);
  std::error_code ec;
  fs::remove_all(opt, ec);
  return result;
}

void KorbelTest::SetUp() {
  std::string why = KorbelProgram::Unavailable();
  if (why.empty()) return;
  // Root can always make a mount namespace: a failure there is a broken
  // set-up, and skipping would hide every program test without a trace.
  if (::geteuid() == 0) GTEST_FAIL() << why;
  // Both macros return from this function only, so a derived SetUp has to check IsSkipped itself.
  GTEST_SKIP() << why;
}

std::string KorbelTest::Generate(const std::string& name, int objects, int offset,
                                 const std::string& version) {
  // The relative name works because Run defaults to the directory that File resolves against. With
  // 3 objects and offset 0, the last record holds blocks 9 to 12.
  KorbelResult r = korbel_.Run({"gentestdata", "-output", name, "-numObjects",
                                std::to_string(objects), "-numBlocksPerObject", "4",
                                "-blockOffset", std::to_string(offset), "-version", version});
  EXPECT_EQ(r.process.status, 0) << r.Log();
  EXPECT_EQ(r.process.out, "");
  return korbel_.File(name);
}

std::string KorbelTest::Objects(const std::vector<std::string>& maps) {
  std::vector<std::string> args{"printobj"};
  args.insert(args.end(), maps.begin(), maps.end());
  KorbelResult r = korbel_.Run(args);
  EXPECT_EQ(r.process.status, 0) << r.Log();
  return r.process.out;
}

}  // namespace ruxo::korbel::testing
