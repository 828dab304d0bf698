// The expiration list file as later tools read it: one path per line.
#include "korbel/expiration_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korbel/korbel_program.h"
#include "support/tempdir.h"

namespace ruxo::korbel {
namespace {

using ruxo::testing::TempDir;
using testing::ReadText;

TEST(ExpirationListTest, ReplacesTheFileWithOneLinePerObject) {
  TempDir dir;
  const std::string path = dir.File("expired");
  std::ofstream(path) << std::string(100000, 'o');  // a longer earlier list
  std::vector<std::string> objects;
  std::string want;
  for (int i = 0; i < 5000; ++i) {  // more than one write's worth
    // The suffix runs from 10 to 99 and then repeats, so the list holds duplicates, which must all
    // be written in order. 5000 lines of 41 bytes make 205000 bytes.
    objects.push_back("dev/0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i % 90));
    want += objects.back() + "\n";
  }
  ASSERT_TRUE(writeExpirationObjects(path, objects).ok());
  EXPECT_EQ(ReadText(path), want);

  // An empty list still empties the file, so no earlier paths remain.
  ASSERT_TRUE(writeExpirationObjects(path, {}).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ReadText(path), "");
}

TEST(ExpirationListTest, NewFileModeFollowsTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  const mode_t old = ::umask(027);
  Error err = writeExpirationObjects(dir.File("expired"), {"a/b"});
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("expired").c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ExpirationListTest, EmptyPathWritesNothingAndBadPathFails) {
  TempDir dir;
  // An empty path counts as success.
  EXPECT_TRUE(writeExpirationObjects("", {"a/b"}).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The parent directory does not exist and is not created, and the error names the path.
  Error err = writeExpirationObjects(dir.File("missing/expired"), {"a/b"});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find(dir.File("missing/expired")), std::string::npos);
}

}  // namespace
}  // namespace ruxo::korbel
