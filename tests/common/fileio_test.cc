#include "common/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "support/tempdir.h"

namespace ruxo {
namespace {

TEST(FileIoTest, PositionalReadWriteAndEof) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.File("f"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok()) << fd.err.message();
  ASSERT_FALSE(PwriteFull(fd.value.get(), "hello", 5, 10));
  char buf[32] = {};
  auto r = PreadFull(fd.value.get(), buf, sizeof buf, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 7u);  // short at end of file, no error
  EXPECT_EQ(std::string(buf + 2, 5), "hello");
}

TEST(FileIoTest, VectoredWriteOfManyEntries) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.File("v"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok());
  // More entries than IOV_MAX forces the resume path.
  std::vector<std::string> parts;
  std::vector<iovec> iov;
  std::string want;
  for (int i = 0; i < 3000; ++i) parts.push_back(std::to_string(i) + ",");
  for (auto& p : parts) {
    iov.push_back({p.data(), p.size()});
    want += p;
  }
  ASSERT_FALSE(PwritevFull(fd.value.get(), iov.data(), static_cast<int>(iov.size()), 3));
  std::string got(want.size(), '\0');
  auto r = PreadFull(fd.value.get(), got.data(), got.size(), 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, want);
}

TEST(FileIoTest, OpenErrorNamesPath) {
  auto fd = OpenFile("/nonexistent-dir/x", O_RDONLY);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.err.message(), "open /nonexistent-dir/x: No such file or directory");
}

}  // namespace
}  // namespace ruxo
