// Asked for more threads than the system gives, the block map pipelines fail
// with an error instead of ending the process, and neither waits for a
// thread that never started. Each case runs in a child whose address space
// is capped, so that thread stacks run out after a few dozen threads.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "objectio/file_io.h"
#include "ruxo/blockmap/index_test_support.h"
#include "ruxo/mapops/block_map_rewrite.h"
#include "ruxo/mapops/generate_test_block_map.h"
#include "ruxo/mapops/index_block_map.h"
#include "ruxo/mapops/map_pipeline_support.h"
#include "support/subprocess.h"

namespace ruxo::blockmap {
namespace {

using testing::IndexFiles;
using testing::RunInChild;
using testing::RunLog;

constexpr uint64_t kThreadsAskedFor = 100000;
// A child that has not ended by then waits for a thread that never started.
constexpr unsigned kChildSeconds = 120;

// Caps the address space at what the process maps now plus 512 MiB.
Error CapAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return Error::New("cannot read /proc/self/statm");
  const uint64_t cap =
      pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t{512} << 20);
  const rlimit limit{cap, cap};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return Error::FromErrno("setrlimit", errno);
  return {};
}

bool RefusedThread(const Error& err) {
  return err && err.message().find("cannot start a thread") != std::string::npos;
}

class PipelineThreadLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ruxo::testing::kSanitizedBuild) {
      GTEST_SKIP() << "sanitizers reserve more address space than the cap leaves";
    }
    for (const char* name : {"older.bin", "newer.bin"}) {
      ASSERT_TRUE(GenerateTestBlockmap(files.dir.File(name), 8, 16, 0, 2, true).ok());
    }
  }

  // Runs `pipeline`, which caps the address space itself, in a child: 0
  // when it failed with the refused thread's error.
  static int InChild(const std::function<Error()>& pipeline) {
    return RunInChild([&] {
      ::alarm(kChildSeconds);
      // An exception must end the child here, not run the suite in it.
      try {
        return RefusedThread(pipeline()) ? 0 : 1;
      } catch (...) {
        return 2;
      }
    });
  }

  IndexFiles files;
  RunLog log{files.dir.File("run.log")};
};

TEST_F(PipelineThreadLimitTest, TheCopyPipelineReportsAThreadItCouldNotStart) {
  EXPECT_EQ(InChild([&] {
              objectio::FileIO older(files.dir.File("older.bin"));
              objectio::FileIO newer(files.dir.File("newer.bin"));
              if (Error err = CapAddressSpace()) return err;
              return CondenseBlockmaps(older, newer, files.dir.File("out.bin"), 0,
                                       kThreadsAskedFor, log.logger())
                  .err;
            }),
            0);
}

TEST_F(PipelineThreadLimitTest, IndexBuildingReportsAThreadItCouldNotStart) {
  EXPECT_EQ(InChild([&] {
              // Opened before the cap: the index store maps a large region.
              auto index = files.Open();
              if (!index.ok()) return index.err;
              objectio::FileIO map(files.dir.File("newer.bin"));
              if (Error err = CapAddressSpace()) return err;
              return IndexBlockMap(*index.value, map, 0, kThreadsAskedFor, log.logger());
            }),
            0);
}

}  // namespace
}  // namespace ruxo::blockmap
