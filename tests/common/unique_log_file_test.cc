#include "common/unique_log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace ruxo {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string Text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UniqueLogFileTest, MakesAnEmptyPrivateFileOfItsOwnName) {
  testing::TempDir dir;
  LogFileStep failed = LogFileStep::kRename;
  Result<std::string> path = CreateUniqueLogFile(dir.path(), "run_", &failed);
  ASSERT_TRUE(path.ok()) << path.err.message();
  EXPECT_THAT(path.value, ::testing::MatchesRegex(dir.path() + "/run_[0-9]{9}\\.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{fs::path(path.value).filename().string()});
}

TEST(UniqueLogFileTest, TakenNamesAreSkippedAndNothingIsReplaced) {
  // An earlier run's log holds the first number, a run being set up the
  // temporary name of the second.
  testing::TempDir dir;
  std::ofstream(dir.File("run_000000001.txt")) << "earlier";
  std::ofstream(dir.File("run_000000002")) << "starting";
  uint32_t next = 1;
  LogFileStep failed = LogFileStep::kCreate;
  Result<std::string> path =
      CreateUniqueLogFile(dir.path(), "run_", &failed, [&next] { return next++; });
  ASSERT_TRUE(path.ok()) << path.err.message();
  EXPECT_EQ(path.value, dir.File("run_000000003.txt"));
  EXPECT_EQ(Text(dir.File("run_000000001.txt")), "earlier");
  EXPECT_EQ(Text(dir.File("run_000000002")), "starting");
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"run_000000001.txt", "run_000000002", "run_000000003.txt"}));
}

TEST(UniqueLogFileTest, AFolderWhereNoFileCanBeMadeGivesWayToTheNext) {
  testing::TempDir dir;
  const std::string missing = dir.File("missing");
  LogFileStep failed = LogFileStep::kRename;
  Result<std::string> path = CreateUniqueLogFile(missing, "run_", &failed, [] { return 7u; });
  EXPECT_EQ(failed, LogFileStep::kCreate);
  EXPECT_EQ(path.err.message(), "open " + missing + "/run_000000007: No such file or directory");

  fs::create_directory(dir.File("second"));
  Result<std::unique_ptr<LineLogger>> log = OpenUniqueLogFile({missing, dir.File("second")}, "run_");
  ASSERT_TRUE(log.ok()) << log.err.message();
  EXPECT_EQ(Names(dir.File("second")).size(), 1u);
  EXPECT_FALSE(OpenUniqueLogFile({missing}, "run_").ok());
}

}  // namespace
}  // namespace ruxo
