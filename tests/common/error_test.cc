#include "common/error.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

TEST(ErrorTest, SuccessAndMessages) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");

  Error e = Error::Format("Block %d not in range [%d, %d]", 5, 0, 4);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "Block 5 not in range [0, 4]");
  EXPECT_EQ(e.Wrap("read: ").message(), "read: Block 5 not in range [0, 4]");
  EXPECT_EQ(Error::FromErrno("open x", ENOENT).message(), "open x: No such file or directory");
}

TEST(ErrorTest, IdentityNotText) {
  Error eof_text = Error::New("EOF");
  EXPECT_TRUE(ErrEOF().Is(ErrEOF()));
  Error copy = ErrEOF();
  EXPECT_TRUE(copy.Is(ErrEOF()));
  EXPECT_FALSE(eof_text.Is(ErrEOF()));
}

TEST(ErrorTest, ResultAndLookup) {
  Result<int> r(7);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value, 7);
  Result<int> bad(Error::New("x"));
  EXPECT_FALSE(bad.ok());
  Lookup<int> l;
  EXPECT_FALSE(l.found);
  EXPECT_TRUE(l.err.ok());
}

}  // namespace
}  // namespace ruxo
