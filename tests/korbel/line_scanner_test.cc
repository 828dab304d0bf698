/*
 * Checks how LineScanner splits a file into lines and where it gives up on one that is too long.
 * Each test writes a dump file into a temporary directory, drains it through ScanAll and compares
 * the lines and the final error.
 */
#include "korbel/line_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korbel/dump_files.h"
#include "support/tempdir.h"

namespace ruxo::korbel {
namespace {

std::vector<std::string> ScanAll(const std::string& path, Error* err) {
  UniqueFd fd = testing::OpenForReading(path);
  LineScanner scanner(fd.get());
  std::vector<std::string> lines;
  while (scanner.Scan()) lines.emplace_back(scanner.Line());
  *err = scanner.err();
  return lines;
}

TEST(LineScannerTest, LineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A carriage return is dropped only at the end of a line or of the file, so "a\rb\r" keeps its
  // inner one. A closing newline adds no empty line.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\r", {"a\rb"}},
  };
  ::ruxo::testing::TempDir dir;
  for (const Case& c : cases) {
    testing::WriteFile(dir.File("dump"), c.text);
    Error err;
    EXPECT_EQ(ScanAll(dir.File("dump"), &err), c.want);
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

// Lines up to the limit, their line end included, pass also where they
// straddle the scanner's read chunks; one byte more stops the scan.
TEST(LineScannerTest, LongLines) {
  ::ruxo::testing::TempDir dir;
  std::string longest(65535, 'x');
  std::string text;
  std::vector<std::string> want;
  // Each line is one byte shorter than the last, so line ends drift across fixed chunk boundaries.
  for (int i = 0; i < 40; ++i) {
    want.push_back(longest.substr(0, 65535 - i));
    text += want.back() + "\n";
  }
  testing::WriteFile(dir.File("dump"), text + longest);
  want.push_back(longest);
  Error err;
  EXPECT_EQ(ScanAll(dir.File("dump"), &err), want);
  EXPECT_TRUE(err.ok()) << err.message();

  // Here 65536 characters plus the newline make 65537 bytes, so "last" is never reached.
  testing::WriteFile(dir.File("dump"), "first\n" + longest + "x\nlast\n");
  auto lines = ScanAll(dir.File("dump"), &err);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_EQ(err.message(), "line too long: more than 65536 bytes");
}

}  // namespace
}  // namespace ruxo::korbel
