// GetFactory with real inputs: local files without an endpoint, and an S3
// peer that verifies request signatures, so the secret key read from the
// input must be exactly right.
#include "korbel/get_factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::korbel {
namespace {

using ruxo::testing::TempDir;

// A descriptor reading `text` from a file, standing in for standard input.
class InputFile {
 public:
  InputFile(const TempDir& dir, const std::string& text) : path_(dir.File("input")) {
    std::ofstream(path_) << text;
    fd_ = ::open(path_.c_str(), O_RDONLY);
  }
  ~InputFile() { ::close(fd_); }
  int fd() const { return fd_; }
  off_t position() const { return ::lseek(fd_, 0, SEEK_CUR); }

 private:
  std::string path_;
  int fd_;
};

TEST(GetFactoryTest, NoEndpointOpensLocalFilesAndLeavesInputUnread) {
  TempDir dir;
  InputFile input(dir, "secret\n");
  std::ofstream(dir.File("map")) << "local bytes";
  auto f = GetFactory("", "key", true, "bucket", 30, "azure", input.fd());
  ASSERT_TRUE(f.ok()) << f.err.message();
  EXPECT_EQ(input.position(), 0);
  std::vector<uint8_t> buf(64);
  auto n = f.value->New(dir.File("map"))->Read(buf);
  ASSERT_EQ(n.value, 11);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 11), "local bytes");
}

TEST(GetFactoryTest, SecretKeyIsTheWholeInputTrimmed) {
  TempDir dir;
  auto peer = ruxo::testing::StartSigV4S3rver(dir.File("store"), {"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  const std::string key(ruxo::testing::kS3rverSecretKey);
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {
      {key + "\n", true},
      {" \t" + key + "\r\n\n", true},
      {key.substr(0, 3) + "\n" + key.substr(3), false},  // read to the end, not one line
      {key + "X", false},
  };
  for (const Case& c : cases) {
    InputFile input(dir, c.input);
    auto f = GetFactory(peer.value.HostPort(), std::string(ruxo::testing::kS3rverAccessKey),
                        false, "bkt", 30, "", input.fd());
    ASSERT_TRUE(f.ok()) << f.err.message();
    EXPECT_EQ(input.position(), static_cast<off_t>(c.input.size()));
    const std::vector<uint8_t> data = {1, 2, 3};
    auto put = f.value->New("probe")->Write(data);
    EXPECT_EQ(put.ok(), c.accepted) << c.input << ": " << put.err.message();
  }
}

TEST(GetFactoryTest, UnreadableInputIsReturned) {
  TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // read(2) fails on it
  ASSERT_GE(fd, 0);
  auto f = GetFactory("127.0.0.1:1", "key", false, "bucket", 30, "", fd);
  ::close(fd);
  EXPECT_FALSE(f.ok());
  EXPECT_NE(f.err.message().find("Is a directory"), std::string::npos) << f.err.message();
}

}  // namespace
}  // namespace ruxo::korbel
