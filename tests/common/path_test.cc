#include "common/path.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b", "a/b"},     {"a/./b/", "a/b"},
      {"a/../b", "b"},     {"../a", "../a"},   {"/../a", "/a"},     {"a/b/../..", "."},
      {"a/b/../../..", ".."}, {"//x//y/", "/x/y"}, {"./", "."},     {"a/../../b", "../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathClean(in), want) << in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(PathJoin({"root", "dir", "id"}), "root/dir/id");
  EXPECT_EQ(PathJoin({"", "dir", "id"}), "dir/id");
  EXPECT_EQ(PathJoin({"/tmp/", "/x/", "../y"}), "/tmp/y");
  EXPECT_EQ(PathJoin({"", ""}), "");
}

}  // namespace
}  // namespace ruxo
