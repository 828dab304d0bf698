// dedupe, mergedata and condense run as the built binary: their argument
// checks, the expiration list and the partial-object rule.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korbel/korbel_program.h"

namespace ruxo::korbel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::KorbelResult;
using testing::ReadText;

class RewriteCommandsTest : public testing::KorbelTest {
 protected:
  // createsparse without maps: the record index "db" and "records", empty.
  int MakeEmptyIndex() {
    KorbelResult r =
        korbel_.Run({"createsparse", "-dbBlockmap", "db", "-sparseBlockmap", "records"});
    EXPECT_EQ(r.process.status, 0) << r.Log();
    return r.process.status;
  }

  // The expiration list, sorted as printobj sorts.
  std::string SortedList(const std::string& name) {
    std::string text = ReadText(korbel_.File(name));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at + 1));
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& l : lines) sorted += l;
    return sorted;
  }
};

TEST_F(RewriteCommandsTest, ArgumentErrorsComeBeforeAnyWork) {
  const std::string a = Generate("a", 1);
  const std::string b = Generate("b", 1, 10);
  const std::vector<std::string> index = {"-dbBlockmap", "db", "-sparseBlockmap", "records"};
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  } cases[] = {
      // dedupe checks the index path first, mergedata not at all.
      {{"dedupe", a, b}, "Must specify dbBlockmap"},
      {{"dedupe", "-dbBlockmap", "db", a, b}, "Must specify one blockmap file, got: [" + a +
                                                  " " + b + "]"},
      {{"dedupe", "-dbBlockmap", "db"}, "Must specify one blockmap file, got: []"},
      {{"mergedata", index[0], index[1], index[2], index[3], a},
       "Must specify two blockmap files, got: [" + a + "]"},
      {{"condense"}, "Must specify either one or two blockmap files"},
      {{"condense", a, b, a}, "Must specify either one or two blockmap files"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-expirationFile", "expired", "-output", "new.bin"});
    KorbelResult r = korbel_.Run(args);
    EXPECT_EQ(r.process.status, 1) << c.fatal;
    EXPECT_THAT(r.Log(), EndsWith(": " + c.fatal + "\n"));
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("expired"))) << c.fatal;
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("new.bin"))) << c.fatal;
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("db"))) << c.fatal;
  }

  // Without dbBlockmap a merge goes on to open the index, which fails.
  KorbelResult merge = korbel_.Run({"mergedata", "-sparseBlockmap", "records", a, b});
  EXPECT_EQ(merge.process.status, 1);
  EXPECT_THAT(merge.Log(), HasSubstr(": Merging data with sparse blockmap db\n"));
  EXPECT_THAT(merge.Log(), Not(HasSubstr("Must specify")));
}

// An output that is one of the input maps, by its own name or another,
// would be emptied before it is read: refused, and the map stays whole.
TEST_F(RewriteCommandsTest, OutputOverAnInputMapIsRefused) {
  const std::string a = Generate("a", 2);
  const std::string b = Generate("b", 2, 10);
  ASSERT_EQ(::link(b.c_str(), korbel_.File("b-link").c_str()), 0);
  const std::string aBytes = ReadText(a), bBytes = ReadText(b);
  const std::vector<std::string> index = {"-dbBlockmap", "db", "-sparseBlockmap", "records"};
  struct Case {
    std::vector<std::string> args;  // the output flag goes after the command word
    std::string output;
    std::string map;  // the map the output is
  } cases[] = {
      {{"dedupe", index[0], index[1], index[2], index[3], a}, a, a},
      {{"dedupe", index[0], index[1], index[2], index[3], b}, "b-link", b},
      {{"mergedata", index[0], index[1], index[2], index[3], a, b}, a, a},
      {{"mergedata", index[0], index[1], index[2], index[3], a, b}, "b-link", b},
      {{"condense", a, b}, "a", a},
      {{"condense", a, b}, b, b},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-expirationFile", "expired", "-output", c.output});
    SCOPED_TRACE(args[0] + " -output " + c.output);
    KorbelResult r = korbel_.Run(args);
    EXPECT_EQ(r.process.status, 1);
    EXPECT_THAT(r.Log(), EndsWith(": Output file " + c.output + " is the same file as blockmap " +
                                  c.map + "\n"));
    EXPECT_TRUE(ReadText(a) == aBytes) << a << " changed";
    EXPECT_TRUE(ReadText(b) == bBytes) << b << " changed";
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("expired")));
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("db")));
  }
}

// The expiration list is written last: over the new map, an input map or a
// file of the record index it would replace that file. Refused before
// anything is written, also for names not made yet.
TEST_F(RewriteCommandsTest, ExpirationFileOverAnotherFileIsRefused) {
  const std::string a = Generate("a", 2);
  const std::string b = Generate("b", 2, 10);
  const std::string aBytes = ReadText(a), bBytes = ReadText(b);
  const std::vector<std::string> index = {"-dbBlockmap", "db", "-sparseBlockmap", "records"};
  struct Case {
    std::vector<std::string> args;  // the list flag goes after the command word
    std::string list;
    std::string message;  // what follows "Expiration file <list> is the same file as "
  } cases[] = {
      {{"dedupe", "-output", "new", index[0], index[1], index[2], index[3], a}, "new",
       "output file new"},
      {{"dedupe", "-output", "new", index[0], index[1], index[2], index[3], a}, "./records",
       "sparse blockmap records"},
      {{"mergedata", "-output", "new", index[0], index[1], index[2], index[3], a, b}, "db",
       "blockmap db db"},
      {{"mergedata", "-output", "new", index[0], index[1], index[2], index[3], a, b}, "b",
       "blockmap " + b},
      {{"condense", a}, "a", "blockmap " + a},
      {{"condense", "-output", "new", a, b}, "new", "output file new"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-expirationFile", c.list});
    SCOPED_TRACE(args[0] + " -expirationFile " + c.list);
    KorbelResult r = korbel_.Run(args);
    EXPECT_EQ(r.process.status, 1);
    EXPECT_THAT(r.Log(), EndsWith(": Expiration file " + c.list + " is the same file as " +
                                  c.message + "\n"));
    EXPECT_TRUE(ReadText(a) == aBytes) << a << " changed";
    EXPECT_TRUE(ReadText(b) == bBytes) << b << " changed";
    for (const char* made : {"new", "db", "records"}) {
      EXPECT_FALSE(std::filesystem::exists(korbel_.File(made))) << made;
    }
  }
}

TEST_F(RewriteCommandsTest, CondenseListsTheObjectsThatExpire) {
  const std::string older = Generate("older", 3);
  const std::string newer = Generate("newer", 2, 4);

  KorbelResult one = korbel_.Run({"condense", "-expirationFile", "all", older});
  ASSERT_EQ(one.process.status, 0) << one.Log();
  EXPECT_EQ(SortedList("all"), Objects({older}));

  // The newer map is written anew; every object of the older one, in
  // another directory, expires.
  KorbelResult two = korbel_.Run(
      {"condense", "-expirationFile", "expired", "-output", "condensed", older, newer});
  ASSERT_EQ(two.process.status, 0) << two.Log();
  EXPECT_EQ(SortedList("expired"), Objects({older}));
  EXPECT_EQ(Objects({korbel_.File("condensed")}), Objects({newer}));

  // No expiration file: the list is dropped.
  KorbelResult none = korbel_.Run({"condense", older});
  EXPECT_EQ(none.process.status, 0) << none.Log();
}

TEST_F(RewriteCommandsTest, DedupeAgainstAnEmptyIndexExpiresEveryObject) {
  const std::string map = Generate("map", 3);
  ASSERT_EQ(MakeEmptyIndex(), 0);
  KorbelResult r = korbel_.Run({"dedupe", "-dbBlockmap", "db", "-sparseBlockmap", "records",
                                "-expirationFile", "expired", "-output", "deduped", map});
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 12 duplicate blocks\n"));
  EXPECT_EQ(SortedList("expired"), Objects({map}));
  EXPECT_EQ(Objects({korbel_.File("deduped")}), "");
}

TEST_F(RewriteCommandsTest, MapEndingInsideARecordIsAWarning) {
  const std::string map = Generate("map", 3);
  const std::string other = Generate("other", 1, 100);
  const std::string whole = Objects({map});
  ASSERT_EQ(::truncate(map.c_str(), static_cast<off_t>(std::filesystem::file_size(map) - 3)), 0);
  const std::vector<std::string> index = {"-dbBlockmap", "db", "-sparseBlockmap", "records"};
  ASSERT_EQ(MakeEmptyIndex(), 0);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"condense", map}},
      {{"condense", other, map}},
      {{"dedupe", index[0], index[1], index[2], index[3], map}},
      {{"mergedata", index[0], index[1], index[2], index[3], map, other}},
      {{"mergedata", index[0], index[1], index[2], index[3], other, map}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-expirationFile", "expired"});
    KorbelResult r = korbel_.Run(args);
    EXPECT_EQ(r.process.status, 0) << args[0] << " " << r.Log();
    EXPECT_THAT(r.Log(), HasSubstr(": Warning: Invalid partial object at end of file\n"));
    EXPECT_THAT(r.Log(), Not(HasSubstr("Removed")));
    // Every message went to the run log.
    EXPECT_EQ(r.process.out, "");
    EXPECT_THAT(r.process.err, MatchesRegex("[0-9/]{10} [0-9:]{8} Logfile: [^\n]*\n"));
    // The list is still written, for the records before the cut.
    EXPECT_TRUE(std::filesystem::exists(korbel_.File("expired"))) << args[0];
    std::filesystem::remove(korbel_.File("expired"));
  }
  // condense of the cut map alone lists its first two objects.
  KorbelResult r = korbel_.Run({"condense", "-expirationFile", "expired", map});
  const std::string listed = SortedList("expired");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2);
  for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_THAT(whole, HasSubstr(listed.substr(at, end - at + 1)));
  }
}

// A dedupe killed while it writes its new map (here at the file size
// limit) leaves the earlier output as it was; a whole run replaces it.
TEST_F(RewriteCommandsTest, DedupeReplacesItsOutputOnlyOnceComplete) {
  const std::string map = Generate("map", 2000);
  KorbelResult indexed = korbel_.Run(
      {"createsparse", "-dbBlockmap", "db", "-sparseBlockmap", "records", map});
  ASSERT_EQ(indexed.process.status, 0) << indexed.Log();
  const std::string output = korbel_.File("deduped");
  std::ofstream(output) << "earlier output";
  const std::vector<std::string> dedupe = {"dedupe", "-dbBlockmap", "db", "-sparseBlockmap",
                                           "records", "-output", output, map};
  korbel_.SetLimits({.fileSizeBytes = rlim_t{64} << 10, .timeout = std::chrono::seconds(120)});
  KorbelResult killed = korbel_.Run(dedupe);
  EXPECT_EQ(killed.process.status, 128 + SIGXFSZ) << killed.Log();
  EXPECT_TRUE(ReadText(output) == "earlier output");  // no dump of a binary map

  korbel_.SetLimits({});
  KorbelResult whole = korbel_.Run(dedupe);
  ASSERT_EQ(whole.process.status, 0) << whole.Log();
  EXPECT_EQ(Objects({output}), Objects({map}));
}

TEST_F(RewriteCommandsTest, UnwritableExpirationListFailsOnStandardError) {
  const std::string map = Generate("map", 1);
  KorbelResult r = korbel_.Run({"condense", "-expirationFile", "no/such/dir/expired", map});
  EXPECT_EQ(r.process.status, 1);
  EXPECT_THAT(r.process.err, MatchesRegex("[^\n]* Logfile: [^\n]*\n[0-9/]{10} [0-9:]{8} "
                                          "open no/such/dir/expired: No such file or directory\n"));
  EXPECT_THAT(r.Log(), Not(HasSubstr("no/such/dir")));
}

}  // namespace
}  // namespace ruxo::korbel
