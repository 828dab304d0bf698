// Reading a backstore name from a UIO device's name attribute.
#include "handler_ruxo/backstore_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/tempdir.h"

namespace {

// The name ends at the next slash, a newline or the end of the text, so the fields after it may be
// absent. An empty second or third field is refused.
TEST(BackstoreName, ParsesTheThirdFieldOfTheUioName) {
  struct Case {
    const char* text;
    int ret;
    const char* name;
  } cases[] = {
      {"tcm-user/1/disk-offload/ruxo/x@42@y@8\n", 0, "disk-offload"},
      {"tcm-user/12/d/ruxo/a/b", 0, "d"},
      {"tcm-user/1/only-name", 0, "only-name"},
      {"tcm-user/1/name-newline\n", 0, "name-newline"},
      {"tcm-user/1//ruxo/x", -EINVAL, nullptr},
      {"tcm-user//name/ruxo", -EINVAL, nullptr},
      {"tcm-user/1", -EINVAL, nullptr},
      {"uio-user/1/name/cfg", -EINVAL, nullptr},
      {"", -EINVAL, nullptr},
      {"tcm-user/1/a-name-of-many-letters/cfg", -ENAMETOOLONG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Room for 15 characters and the terminator: "disk-offload" with 12 fits,
    // "a-name-of-many-letters" with 22 must give -ENAMETOOLONG.
    char name[16] = "unchanged";
    EXPECT_EQ(ruxo_parse_backstore_name(c.text, name, sizeof(name)), c.ret);
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(BackstoreName, ReadsTheNameAttributeUnderTheClassFolder) {
  ruxo::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir(dir.File("uio4").c_str(), 0755), 0);
  std::ofstream(dir.File("uio4/name")) << "tcm-user/2/vol-offload/ruxo/x@7@y@4\n";
  char name[256];
  EXPECT_EQ(ruxo_read_backstore_name(dir.path().c_str(), "uio4", name, sizeof(name)), 0);
  EXPECT_STREQ(name, "vol-offload");
  EXPECT_EQ(ruxo_read_backstore_name(dir.path().c_str(), "uio5", name, sizeof(name)), -ENOENT);
  // These are refused by their text, unlike the well-formed "uio5", which is looked up and not
  // found: "uio4/../uio4" leads to an existing folder and still gives -EINVAL. The cast lets the
  // list deduce one element type.
  for (const char* uio : {"", "..", "uio4/../uio4", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(ruxo_read_backstore_name(dir.path().c_str(), uio, name, sizeof(name)), -EINVAL)
        << (uio != nullptr ? uio : "null");
  }
}

}  // namespace
