/*
 * Checks how tarnwell turns its KEY=VALUE arguments into numbers and settings. The number cases
 * call parse_integer directly; the others go through Scan, which builds an argv and hands it to
 * scanargs, and then read either the filled Settings or the text of the returned Error. A fresh
 * Settings is used for each command line, so no value carries over from one scan to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwell/args.h"
#include "tarnwell/number.h"

namespace ruxo::tarnwell {
namespace {

// Suffixes multiply and x forms a product: 3b is 3 * 512 = 1536 and 2kx3 is 2048 * 3 = 6144.
// Digits beyond 64 bits give UINT64_MAX and still count as valid, whereas a product that overflows
// is invalid: 17179869184g is 2^34 * 2^30 = 2^64.
TEST(NumberTest, Syntax) {
  struct Case {
    const char* text;
    uint64_t value;
    bool invalid;
  } cases[] = {
      {"0", 0, false},
      {"", 0, false},
      {"  42", 42, false},
      {"42 junk", 42, false},
      {"8k", 8192, false},
      {"8K", 8192, false},
      {"3b", 1536, false},
      {"1m", 1048576, false},
      {"2g", 2147483648ULL, false},
      {"2x512", 1024, false},
      {"2kx3", 6144, false},
      {"2x3x4", 24, false},
      {"4x", 0, false},
      {"-1", UINT64_MAX, false},
      {"99999999999999999999999", UINT64_MAX, false},
      {"12q", 0, true},
      {"abc", 0, true},
      {"2kk", 0, true},
      {"2x3q", 0, true},
      // Shifts and products beyond 64 bits are refused, not wrapped.
      {"17179869184g", 0, true},
      {"18014398509481984k", 0, true},
      {"4294967296x4294967296", 0, true},
      {"8gx8gx8g", 0, true},
  };
  for (const Case& c : cases) {
    bool invalid = false;
    EXPECT_EQ(parse_integer(c.text, &invalid), c.value) << c.text;
    EXPECT_EQ(invalid, c.invalid) << c.text;
  }
}

// args is taken by value so that the pointers in argv stay good until scanargs returns. "tw" fills
// the program name's place.
Error Scan(std::vector<std::string> args, Settings* s) {
  std::vector<const char*> argv{"tw"};
  for (auto& a : args) argv.push_back(a.c_str());
  return scanargs(static_cast<int>(argv.size()), argv.data(), s);
}

// bs=4k gives both block sizes and obs=1k overrides the output one; of two counts the later, 7,
// wins. Iterations and verbose keep the low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and
// 4294967296 becomes 0.
TEST(ScanArgsTest, SetsWhatTheKeysName) {
  Settings s;
  ASSERT_FALSE(Scan({"if=\\dev\\randmed", "of=/dev/null", "bs=4k", "obs=1k", "skip=0", "seek=2",
                     "count=5", "count=7", "iterations=4294967297", "verbose=-1", "dio=2",
                     "conv=notrunc"},
                    &s));
  EXPECT_EQ(s.input_kind(), InputKind::kRandMed);
  EXPECT_TRUE(s.output_is_null());
  EXPECT_EQ(s.input_blocksize, 4096u);
  EXPECT_EQ(s.output_blocksize, 1024u);
  EXPECT_EQ(s.seek_records, 2u);
  EXPECT_EQ(s.max_records, 7u);
  EXPECT_TRUE(s.count_given);
  EXPECT_EQ(s.num_iterations, 1u);
  EXPECT_TRUE(s.iterations_given);
  EXPECT_NE(s.verboseflag, 0);
  EXPECT_FALSE(s.r_dio);
  EXPECT_TRUE(s.w_dio);
  EXPECT_TRUE(s.notrunc);

  Settings d;
  ASSERT_FALSE(Scan({"if=/dev/zero", "of=out"}, &d));
  EXPECT_EQ(d.input_kind(), InputKind::kZero);
  EXPECT_EQ(d.input_blocksize, 512u);
  EXPECT_EQ(d.output_blocksize, 512u);
  EXPECT_FALSE(d.count_given);
  EXPECT_EQ(d.verboseflag, 0);
  Settings z;
  ASSERT_FALSE(Scan({"if=zero", "dio=3", "verbose=4294967296"}, &z));
  EXPECT_EQ(z.input_kind(), InputKind::kZero);
  EXPECT_TRUE(z.r_dio && z.w_dio);
  EXPECT_EQ(z.verboseflag, 0);
}

// Number errors quote the argument's text, but dio quotes the parsed value, so abc is shown as 0.
// NumberTest accepts 4x as 0, and as a block size it is refused just as 0 is.
TEST(ScanArgsTest, ErrorMessages) {
  const std::string dio_lines =
      "Valid value for dio is 1, 2 or 3.\n"
      "   1: direct read  + buffered write.\n"
      "   2: direct write + buffered read.\n"
      "   3: direct read  + direct write.\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"if=a", "--help"}, "unrecognized option --help\n"},
      {{"foo=12q"}, "unrecognized option foo=12q\n"},
      {{"conv=sync"}, "unrecognized option value conv=sync\n"},
      {{"dio=4"}, "Invalid value 4 for dio.\n" + dio_lines},
      {{"dio=abc"}, "Invalid value 0 for dio.\n" + dio_lines},
      {{"bs=0"}, "invalid number 0\n"},
      {{"ibs=0"}, "invalid number 0\n"},
      {{"obs=4x"}, "invalid number 4x\n"},
      {{"count=12q"}, "invalid number 12q\n"},
      {{"skip=1gx1gx1g"}, "invalid number 1gx1gx1g\n"},
  };
  for (const Case& c : cases) {
    Settings s;
    EXPECT_EQ(Scan(c.args, &s).message(), c.message) << c.args[0];
  }
  // Zero is refused for block sizes but is a valid skip.
  Settings s;
  EXPECT_FALSE(Scan({"skip=0"}, &s));
}

}  // namespace
}  // namespace ruxo::tarnwell
