#include "common/flags.h"

#include <gtest/gtest.h>

namespace ruxo {
namespace {

struct Parsed {
  bool b = false;
  std::string s;
  uint64_t u = 0;
  int64_t i = 0;
  Error err;
  std::vector<std::string> rest;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("prog");
  fs.BoolVar(&p.b, "b", false, "a switch");
  fs.StringVar(&p.s, "name", "dflt", "a text");
  fs.Uint64Var(&p.u, "count", 7, "a count");
  fs.Int64Var(&p.i, "delta", 0, "a delta");
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

TEST(FlagsTest, ValueForms) {
  Parsed p = ParseArgs({"-b", "--name", "x", "-count=0x10", "--delta=-5", "tail", "-b=false"});
  ASSERT_TRUE(p.err.ok()) << p.err.message();
  EXPECT_TRUE(p.b);
  EXPECT_EQ(p.s, "x");
  EXPECT_EQ(p.u, 16u);
  EXPECT_EQ(p.i, -5);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"tail", "-b=false"}));

  p = ParseArgs({"-name=a=b", "--", "-b"});
  EXPECT_EQ(p.s, "a=b");
  EXPECT_FALSE(p.b);
  EXPECT_EQ(p.rest, std::vector<std::string>{"-b"});

  p = ParseArgs({"-name", "-b", "-", "-b"});  // a text flag takes the next argument as is
  EXPECT_EQ(p.s, "-b");
  EXPECT_FALSE(p.b);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-", "-b"}));
  EXPECT_EQ(ParseArgs({}).u, 7u);
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-count", "-1"}, "invalid value \"-1\" for flag -count: parse error"},
      {{"-count=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -count: value out of range"},
      {{"-delta=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -delta: value out of range"},
      {{"-count=1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseArgs(c.args).err.message(), c.message);
  EXPECT_TRUE(ParseArgs({"-h"}).err.Is(ErrHelp()));
  EXPECT_TRUE(ParseArgs({"--help"}).err.Is(ErrHelp()));
}

TEST(FlagsTest, IntegerLiteralForms) {
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {{"0", 0}, {"017", 15}, {"0o17", 15}, {"0b101", 5}, {"0XfF", 255}, {"1_000", 1000},
               {"18446744073709551615", UINT64_MAX}};
  for (const Case& c : cases) {
    auto r = ParseFlagUint64(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
  for (const char* bad : {"", "+1", "08", "0x", "_1", "1_", "1e3"}) {
    EXPECT_FALSE(ParseFlagUint64(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseFlagInt64("-9223372036854775808").value, INT64_MIN);
}

TEST(FlagsTest, UsageListsFlagsByName) {
  bool b;
  std::string s;
  uint64_t u;
  FlagSet fs("prog");
  fs.StringVar(&s, "name", "dflt", "a text");
  fs.BoolVar(&b, "b", false, "a switch");
  fs.Uint64Var(&u, "count", 7, "a count");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -b\ta switch\n"
            "  -count uint\n    \ta count (default 7)\n"
            "  -name string\n    \ta text (default \"dflt\")\n");
  ASSERT_TRUE(fs.Parse({"-count=1"}).ok());
  EXPECT_TRUE(fs.IsSet("count"));
  EXPECT_FALSE(fs.IsSet("name"));
}

}  // namespace
}  // namespace ruxo
