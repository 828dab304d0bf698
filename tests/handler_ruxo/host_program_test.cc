// tcmu_host driven by a command script, with the stand-in loaded by path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/subprocess.h"
#include "support/tempdir.h"

namespace {

// The session comes on standard input, as a driving script would send it.
ruxo::testing::ProcessResult RunHost(const std::string& session) {
  ::setenv("RUXO_STANDIN_DEVICES", "42:1048576,7:65536", 1);
  return ruxo::testing::RunProcess(
      RUXO_TCMU_HOST_PATH, {"--plugin", RUXO_PLUGIN_PATH, "--library", RUXO_STANDIN_PATH}, session);
}

// Runs one session with two commands meant to fail, and checks that the commands after each of
// them still succeed.
TEST(HostProgram, ScriptWritesVerifiesAndReadsBack) {
  ruxo::testing::TempDir dir;
  {
    // The inner scope closes the file, so its bytes are on disk before the host reads it.
    std::ofstream image(dir.File("image"), std::ios::binary);
    // The shift term adds 8 per 4096-byte block, so neighbouring blocks differ. The 300000 bytes
    // are 73 blocks and 992 bytes, which also exercises a partial last block.
    for (int i = 0; i < 300000; ++i) image.put(static_cast<char>(i * 13 + (i >> 9)));
  }
  std::ostringstream script;
  // The second verify starts one block too low, at 9 instead of 10, so the image is compared with
  // data shifted by a block and must differ. Device 999 is not among the ids RunHost registers, so
  // opening d2 must fail.
  script << "# a session\n"
         << "open d1 1048576 4096 ruxo/a@42@b@8\n"
         << "write d1 10 " << dir.File("image") << " 64 4 16\n"
         << "verify d1 10 " << dir.File("image") << " 32 8\n"
         << "read d1 10 300000 " << dir.File("back") << "\n"
         << "verify d1 9 " << dir.File("image") << "\n"
         << "unmap d1 0 4\n"
         << "flush d1\n"
         << "open d2 65536 4096 ruxo/a@999@b@8\n"
         << "close d1\n"
         << "quit\n";
  auto run = RunHost(script.str());
  const std::string& out = run.out;
  EXPECT_NE(out.find("ok loaded handler Ruxolane init=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ok open d1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ok write d1 bytes=300000 "), std::string::npos) << out;
  EXPECT_NE(out.find("ok verify d1 bytes=300000 "), std::string::npos) << out;
  EXPECT_NE(out.find("ok read d1 bytes=300000 "), std::string::npos) << out;
  // The offset is left out of the expected text; only the kind of failure is checked.
  EXPECT_NE(out.find("error verify: device differs from " + dir.File("image") + " at byte "),
            std::string::npos) << out;
  EXPECT_NE(out.find("ok unmap d1\nok flush d1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error open: open of d2 returned -22\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ok close d1\nok quit\n"), std::string::npos) << out;
  EXPECT_EQ(run.status, 1) << run.err;  // two commands failed

  // Compares the files directly, so the result does not rest on the host's own verify. A missing
  // "back" file reads as empty and fails the comparison.
  std::ifstream a(dir.File("image"), std::ios::binary), b(dir.File("back"), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(a)), {});
  std::string back((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(back, image);
}

}  // namespace
