// The record index commands (createsparse, truncate, trim) and the block map
// checks (verifydb, cmpobjectmap) run as the built binary on indexes built
// from gentestdata maps; dedupe against an index shows what it holds.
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
#include "ruxo/blockmap/spacemap_files.h"

namespace ruxo::korbel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::KorbelResult;
using testing::ReadText;

class IndexCommandsTest : public testing::KorbelTest {
 protected:
  std::vector<std::string> IndexFlags() const {
    return {"-dbBlockmap", db_, "-sparseBlockmap", records_};
  }

  // Lines of the expiration list the last dedupe left.
  long Expired() const {
    const std::string text = ReadText(korbel_.File("expired"));
    return std::count(text.begin(), text.end(), '\n');
  }

  KorbelResult Createsparse(const std::vector<std::string>& maps) {
    std::vector<std::string> args{"createsparse"};
    std::vector<std::string> flags = IndexFlags();
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), maps.begin(), maps.end());
    return korbel_.Run(args);
  }

  // Dedupes `map` against the index; returns the run and leaves the
  // expiration list in "expired".
  KorbelResult Dedupe(const std::string& map) {
    std::vector<std::string> args{"dedupe", "-expirationFile", "expired", "-output", "deduped"};
    std::vector<std::string> flags = IndexFlags();
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(map);
    return korbel_.Run(args);
  }

  std::string db_ = korbel_.File("db");
  std::string records_ = korbel_.File("records");
};

// An index file that does not exist used to be made, empty: then every
// owned object of a dedupe or merge expired, and a truncate kept nothing.
// Refused, naming the file, before anything is made.
TEST_F(IndexCommandsTest, CommandsThatReadTheIndexRefuseAMissingFile) {
  const std::string a = Generate("a", 2);
  const std::string b = Generate("b", 2, 8);
  ASSERT_EQ(Createsparse({a, b}).process.status, 0);
  const std::string made = korbel_.File("made");
  blockmap::spacemapfiles::WriteRaw(korbel_.File("spacemap"), {{1, 0, 8 * 4096}});
  const std::string absentDb = korbel_.File("absent.db");
  const std::string absentRecords = korbel_.File("absent.records");
  struct Case {
    std::vector<std::string> command;
    std::string db, records;
    std::string fatal;
  } cases[] = {
      {{"dedupe", a}, absentDb, records_, "Blockmap db " + absentDb},
      {{"dedupe", a}, db_, absentRecords, "Sparse blockmap " + absentRecords},
      {{"mergedata", a, b}, absentDb, records_, "Blockmap db " + absentDb},
      {{"mergedata", a, b}, db_, absentRecords, "Sparse blockmap " + absentRecords},
      {{"mergedata", a, b}, "", records_, "Blockmap db \"\""},
      {{"truncate", "-spacemap", "spacemap"}, absentDb, records_, "Blockmap db " + absentDb},
      {{"truncate", "-spacemap", "spacemap"}, db_, absentRecords,
       "Sparse blockmap " + absentRecords},
      {{"dedupe", a}, db_, korbel_.dir().path(), "Sparse blockmap " + korbel_.dir().path()},
  };
  // Nothing here may grow large, even if the refusal were missing.
  korbel_.SetLimits({0, rlim_t{64} << 20, std::chrono::seconds(120)});
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.command[0], "-dbBlockmap", c.db, "-sparseBlockmap",
                                     c.records, "-output", made};
    if (c.command[0] != "truncate") args.insert(args.end(), {"-expirationFile", "expired"});
    args.insert(args.end(), c.command.begin() + 1, c.command.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    KorbelResult r = korbel_.Run(args);
    EXPECT_FALSE(r.process.timedOut);
    EXPECT_EQ(r.process.status, 1);
    EXPECT_THAT(r.Log(), HasSubstr(": " + c.fatal));
    EXPECT_THAT(r.Log(), Not(HasSubstr("Blockmap: ")));
    for (const std::string& path : {absentDb, absentRecords, made, korbel_.File("expired")}) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  }
}

TEST_F(IndexCommandsTest, CreatesparseIndexesMapsInOrder) {
  const std::string older = Generate("older", 3);     // blocks 1 to 12
  const std::string newer = Generate("newer", 2, 4);  // blocks 5 to 12
  KorbelResult built = Createsparse({older, newer});
  ASSERT_EQ(built.process.status, 0) << built.Log();
  EXPECT_THAT(built.Log(), HasSubstr(": Blockmap: " + older + "\n"));
  EXPECT_THAT(built.Log(), HasSubstr(": Blockmap: " + newer + "\n"));

  // The newer map placed blocks 5 to 12: the older map keeps its first
  // object only, and its other two expire.
  KorbelResult r = Dedupe(older);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 8 duplicate blocks\n"));
  EXPECT_EQ(Expired(), 2);
  r = Dedupe(newer);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 0 duplicate blocks\n"));
  EXPECT_EQ(ReadText(korbel_.File("expired")), "");
  EXPECT_EQ(Objects({korbel_.File("deduped")}), Objects({newer}));
}

// The files beside the index that runs left under temporary names.
size_t PartialFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().filename().string().find(".partial-") != std::string::npos;
  }
  return n;
}

// A run killed while it writes (here at the file size limit) or one that
// fails leaves no index under the names it was given, which a whole run
// would be taken for; a complete run then builds it there.
TEST_F(IndexCommandsTest, CreatesparseGivesANewIndexItsNamesOnlyOnceComplete) {
  const std::string map = Generate("map", 2000);
  korbel_.SetLimits({.fileSizeBytes = rlim_t{64} << 10, .timeout = std::chrono::seconds(120)});
  KorbelResult killed = Createsparse({map});
  EXPECT_EQ(killed.process.status, 128 + SIGXFSZ) << killed.Log();
  korbel_.SetLimits({});
  KorbelResult failed = Createsparse({map, korbel_.File("missing")});
  EXPECT_EQ(failed.process.status, 1) << failed.Log();
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_FALSE(std::filesystem::exists(records_));
  // The killed run's two files stay under their temporary names; the
  // failed run removed its own.
  EXPECT_EQ(PartialFiles(korbel_.dir().path()), 2u);

  KorbelResult built = Createsparse({map});
  ASSERT_EQ(built.process.status, 0) << built.Log();
  KorbelResult checked = korbel_.Run({"verifydb", "-dbBlockmap", db_, "-sparseBlockmap", records_,
                                      "-binBlockmap", map});
  EXPECT_EQ(checked.process.status, 0) << checked.Log();
}

TEST_F(IndexCommandsTest, MergedataKeepsWhatTheIndexStillPlaces) {
  const std::string older = Generate("older", 3);     // blocks 1 to 12
  const std::string newer = Generate("newer", 2, 4);  // blocks 5 to 12
  ASSERT_EQ(Createsparse({older, newer}).process.status, 0);
  std::vector<std::string> args{"mergedata", "-expirationFile", "expired", "-output", "merged",
                                "-numThreads", "3"};
  std::vector<std::string> flags = IndexFlags();
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {older, newer});
  KorbelResult r = korbel_.Run(args);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Blockmaps: " + older + " and " + newer + "\n"));
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 0 duplicate blocks\n"));
  EXPECT_EQ(Expired(), 0);

  // The older map's first object and the newer map's two, and the index
  // agrees with them block for block.
  const std::string merged = Objects({korbel_.File("merged")});
  EXPECT_EQ(std::count(merged.begin(), merged.end(), '\n'), 3) << merged;
  std::vector<std::string> verify{"verifydb", "-binBlockmap", korbel_.File("merged")};
  verify.insert(verify.end(), flags.begin(), flags.end());
  KorbelResult v = korbel_.Run(verify);
  EXPECT_EQ(v.process.status, 0) << v.Log();
}

TEST_F(IndexCommandsTest, CreatesparseGoesOnAfterAMapCutInsideARecord) {
  const std::string cut = Generate("cut", 3);
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(std::filesystem::file_size(cut) - 3)), 0);
  const std::string next = Generate("next", 1, 100);
  KorbelResult built = Createsparse({cut, next});
  ASSERT_EQ(built.process.status, 0) << built.Log();
  EXPECT_THAT(built.Log(), HasSubstr(": Warning: Invalid partial object at end of file\n"));
  EXPECT_THAT(built.Log(), HasSubstr(": Blockmap: " + next + "\n"));
  KorbelResult r = Dedupe(next);
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 0 duplicate blocks\n"));

  // No map at all: the index is made and closed.
  std::filesystem::remove(db_);
  std::filesystem::remove(records_);
  KorbelResult empty = Createsparse({});
  ASSERT_EQ(empty.process.status, 0) << empty.Log();
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_TRUE(std::filesystem::exists(records_));

  // A map that is not there fails the run.
  KorbelResult missing = Createsparse({korbel_.File("absent")});
  EXPECT_EQ(missing.process.status, 1);
  EXPECT_THAT(missing.Log(), HasSubstr("absent"));
}

TEST_F(IndexCommandsTest, TrimRemovesBlocksTheDumpLeavesFree) {
  // Metaslab 0 starts at block 3073 (offset 0 is 12 MiB into the device);
  // the map holds blocks 3073 to 3084, the dump keeps 3073 to 3080.
  const std::string map = Generate("map", 3, 3072);
  ASSERT_EQ(Createsparse({map}).process.status, 0);
  std::ofstream(korbel_.File("dump")) << "metaslabs 1\n"
                                      << "metaslab 0 offset 0 spacemap 5\n"
                                      << "  A range: 0-8000 size: 8000\n";
  KorbelResult trim = korbel_.Run({"trim", "-txtFormat", "-spacemapFile", "dump",
                                   "-sparseBlockmap", records_, "-blockSize", "512"});
  ASSERT_EQ(trim.process.status, 0) << trim.Log();
  KorbelResult r = Dedupe(map);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 4 duplicate blocks\n"));
  EXPECT_EQ(Expired(), 1);

  KorbelResult missing = korbel_.Run({"trim", "-spacemapFile", "absent", "-sparseBlockmap",
                                      records_});
  EXPECT_EQ(missing.process.status, 1);
  EXPECT_THAT(missing.Log(), HasSubstr(": TrimBlockmap error: ERR: TrimBlockmap: "));
  EXPECT_THAT(missing.Log(), EndsWith("\n"));
  EXPECT_THAT(missing.Log(), Not(HasSubstr("\n\n")));
}

// A dump may list a metaslab below one listed before it, also when it comes
// on standard input: metaslab 0 at block 3077 keeps 3077 to 3080, metaslab 1
// at block 3073 keeps 3073 and 3074 and trims only up to 3076. A metaslab
// offset near 2^64, whose blocks would wrap to the device's start, is refused
// before anything is trimmed.
TEST_F(IndexCommandsTest, TrimTakesMetaslabsInDumpOrder) {
  const std::string map = Generate("map", 2, 3072);  // blocks 3073 to 3080
  ASSERT_EQ(Createsparse({map}).process.status, 0);
  const std::string records = ReadText(records_);
  // The bitmap of a metaslab is a sparse file of 1 GiB, mapped whole.
  korbel_.SetLimits({rlim_t{4} << 30, rlim_t{2} << 30, std::chrono::seconds(120)});

  KorbelResult wrapped = korbel_.Run(
      {"trim", "-txtFormat", "-spacemapFile", "/dev/stdin", "-sparseBlockmap", records_},
      "metaslabs 2\nmetaslab 0 offset 0 spacemap 5\n"
      "metaslab 1 offset fffffffffffff000 spacemap 6\n");
  EXPECT_FALSE(wrapped.process.timedOut);
  EXPECT_EQ(wrapped.process.status, 1);
  EXPECT_THAT(wrapped.Log(), HasSubstr("ERR: Metaslab 1 Offset (18446744073709547520) lies "
                                       "beyond any device"));
  EXPECT_EQ(ReadText(records_), records);

  KorbelResult trim = korbel_.Run(
      {"trim", "-txtFormat", "-spacemapFile", "/dev/stdin", "-sparseBlockmap", records_},
      "metaslabs 2\nmetaslab 0 offset 4000 spacemap 5\n  A range: 4000-8000 size: 4000\n"
      "metaslab 1 offset 0 spacemap 6\n  A range: 0-2000 size: 2000\n");
  EXPECT_FALSE(trim.process.timedOut);
  ASSERT_EQ(trim.process.status, 0) << trim.Log();
  EXPECT_THAT(trim.Log(), HasSubstr("deleted: 0, start-end: 3077 - "));
  EXPECT_THAT(trim.Log(), HasSubstr("deleted: 2, start-end: 3073 - 3076\n"));
  korbel_.SetLimits({});
  KorbelResult r = Dedupe(map);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Removed 2 duplicate blocks\n"));
  EXPECT_EQ(Expired(), 0);
}

TEST_F(IndexCommandsTest, TruncateKeepsTheBlocksTheSpacemapMarksInUse) {
  const std::string map = Generate("map", 3, 3072);  // blocks 3073 to 3084
  ASSERT_EQ(Createsparse({map}).process.status, 0);
  blockmap::spacemapfiles::WriteRaw(korbel_.File("spacemap"), {{1, 0, 8 * 4096}});
  blockmap::spacemapfiles::WriteRaw(korbel_.File("empty"), {});
  const std::string truncated = korbel_.File("truncated");
  const auto truncate = [&](const std::string& spacemap) {
    return korbel_.Run({"truncate", "-dbBlockmap", db_, "-sparseBlockmap", records_, "-spacemap",
                        spacemap, "-output", truncated, "ignored"});
  };

  KorbelResult r = truncate("spacemap");
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), EndsWith(": Truncated the blockmap down to 8 blocks\n"));
  records_ = truncated;
  KorbelResult d = Dedupe(map);
  EXPECT_THAT(d.Log(), HasSubstr(": Removed 4 duplicate blocks\n"));
  EXPECT_EQ(Expired(), 1);

  std::filesystem::remove(truncated);
  records_ = korbel_.File("records");
  r = truncate("empty");
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(),
              EndsWith(": Warning: Spacemap is empty. Resulting blockmap is also empty.\n"));

  // dbBlockmap has no default: without it there is no index to open.
  KorbelResult noDb = korbel_.Run({"truncate", "-sparseBlockmap", records_, "-spacemap",
                                   "spacemap", "-output", truncated});
  EXPECT_EQ(noDb.process.status, 1) << noDb.Log();
  EXPECT_EQ(truncate("absent").process.status, 1);
}

// An output over one of the record index's files, by its name or another,
// would empty or overwrite what the run reads (truncate writing into its
// own record file would also keep every block while it reports a
// truncation): refused, and both files stay as they were.
TEST_F(IndexCommandsTest, OutputOverTheRecordIndexIsRefused) {
  const std::string map = Generate("map", 3, 3072);  // blocks 3073 to 3084
  const std::string other = Generate("other", 1, 100);
  ASSERT_EQ(Createsparse({map}).process.status, 0);
  blockmap::spacemapfiles::WriteRaw(korbel_.File("spacemap"), {{1, 0, 8 * 4096}});
  ASSERT_EQ(::symlink(records_.c_str(), korbel_.File("alias").c_str()), 0);
  const std::string records = ReadText(records_), db = ReadText(db_);
  ASSERT_NE(records, "");
  ASSERT_NE(db, "");
  const std::string sparseKind = " is the same file as sparse blockmap " + records_;
  const std::string dbKind = " is the same file as blockmap db " + db_;
  struct Case {
    std::vector<std::string> args;  // the index flags and output go after the command word
    std::string output;
    std::string says;
  } cases[] = {
      {{"truncate", "-spacemap", "spacemap"}, records_, sparseKind},
      {{"truncate", "-spacemap", "spacemap"}, "alias", sparseKind},
      {{"truncate", "-spacemap", "spacemap"}, db_, dbKind},
      {{"dedupe", "-expirationFile", "expired", map}, "alias", sparseKind},
      {{"dedupe", "-expirationFile", "expired", map}, db_, dbKind},
      {{"mergedata", "-expirationFile", "expired", other, map}, records_, sparseKind},
      {{"mergedata", "-expirationFile", "expired", other, map}, db_, dbKind},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::vector<std::string> flags = IndexFlags();
    flags.insert(flags.end(), {"-output", c.output});
    args.insert(args.begin() + 1, flags.begin(), flags.end());
    SCOPED_TRACE(args[0] + " -output " + c.output);
    KorbelResult r = korbel_.Run(args);
    EXPECT_EQ(r.process.status, 1);
    EXPECT_THAT(r.Log(), EndsWith(": Output file " + c.output + c.says + "\n"));
    EXPECT_TRUE(ReadText(records_) == records) << "the record file changed";
    EXPECT_TRUE(ReadText(db_) == db) << "the index store changed";
    EXPECT_FALSE(std::filesystem::exists(korbel_.File("expired")));
  }
}

TEST_F(IndexCommandsTest, VerifydbChecksBinBlockmapAgainstTheIndex) {
  const std::string older = Generate("older", 3);
  const std::string newer = Generate("newer", 2, 4);
  ASSERT_EQ(Createsparse({older}).process.status, 0);
  const auto verify = [&](const std::string& map) {
    std::vector<std::string> args{"verifydb", "-binBlockmap", map};
    std::vector<std::string> flags = IndexFlags();
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(newer);  // positional arguments are ignored
    return korbel_.Run(args);
  };
  KorbelResult r = verify(older);
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_THAT(r.Log(), HasSubstr(": Blockmap: " + older + ", db: " + db_ + "\n"));

  ASSERT_EQ(Createsparse({newer}).process.status, 0);
  r = verify(older);
  EXPECT_EQ(r.process.status, 1);
  EXPECT_THAT(r.Log(), HasSubstr(": Blockmap validation failed: "));

  // The index is opened writable: missing files are made, empty.
  db_ = korbel_.File("db2");
  records_ = korbel_.File("records2");
  r = verify(newer);
  EXPECT_EQ(r.process.status, 1);
  EXPECT_THAT(r.Log(), HasSubstr(": Blockmap validation failed: "));
  EXPECT_TRUE(std::filesystem::exists(db_));
  EXPECT_TRUE(std::filesystem::exists(records_));

  // sparseBlockmap has no default.
  KorbelResult noRecords =
      korbel_.Run({"verifydb", "-dbBlockmap", korbel_.File("db3"), "-binBlockmap", newer});
  EXPECT_EQ(noRecords.process.status, 1);
  EXPECT_THAT(noRecords.Log(), Not(HasSubstr("Blockmap: ")));
}

TEST_F(IndexCommandsTest, CmpobjectmapComparesALocalMapWithASpacemap) {
  const std::string map = Generate("map", 3, 3072);
  blockmap::spacemapfiles::WriteRaw(korbel_.File("spacemap"), {{1, 0, 8 * 4096}});
  KorbelResult r = korbel_.Run({"cmpobjectmap", "-spacemap", "spacemap", map, "ignored"});
  ASSERT_EQ(r.process.status, 0) << r.Log();
  EXPECT_EQ(r.process.out, "Processed block range 3073 8\n");
  EXPECT_THAT(r.Log(), HasSubstr(": Objectmap: " + map + ", spacemap: spacemap\n"));
  EXPECT_THAT(r.Log(), HasSubstr("4 missing blocks"));

  KorbelResult none = korbel_.Run({"cmpobjectmap", "-spacemap", "spacemap"});
  EXPECT_EQ(none.process.status, 1);
  EXPECT_THAT(none.Log(), MatchesRegex("[^\n]*: Must specify a blockmap file\n"));

  KorbelResult absent = korbel_.Run({"cmpobjectmap", "-spacemap", "absent", map});
  EXPECT_EQ(absent.process.status, 1);
  EXPECT_THAT(absent.Log(), HasSubstr(": Compare objectmap error: "));
}

}  // namespace
}  // namespace ruxo::korbel
