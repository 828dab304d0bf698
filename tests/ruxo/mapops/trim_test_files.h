// Real files for trim tests: record files written through RecordManager,
// bitmap files, and a run log read back as text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "common/logger.h"
#include "ruxo/blockrecord/record_manager.h"

namespace ruxo::blockmap::testing {

constexpr uint32_t kTrimBs = 4096;
constexpr uint32_t kTrimBlocksInRecord = 4096;
constexpr uint64_t kTrimSlot = 98308;

using BlockLocations = std::map<uint64_t, blockrecord::Location>;

// Writes the locations with the default trim geometry.
inline void WriteRecords(const std::string& path, const BlockLocations& blocks) {
  auto m = blockrecord::RecordManager::Open(path, false, kTrimBs, kTrimBlocksInRecord, 1024, 16);
  ASSERT_TRUE(m.ok()) << m.err.message();
  for (const auto& [b, loc] : blocks) {
    auto rec = m.value->OpenRecordForBlock(b, false);
    ASSERT_TRUE(rec.ok()) << rec.err.message();
    ASSERT_TRUE(rec.value->Put(b, loc).ok());
  }
  ASSERT_TRUE(m.value->Close().ok());
}

// The locations the record file holds for the given blocks.
inline BlockLocations ReadRecords(const std::string& path, const std::vector<uint64_t>& blocks) {
  BlockLocations out;
  auto m = blockrecord::RecordManager::Open(path, true, kTrimBs, kTrimBlocksInRecord, 1024, 16);
  EXPECT_TRUE(m.ok()) << m.err.message();
  if (!m.ok()) return out;
  for (uint64_t b : blocks) {
    auto rec = m.value->OpenRecordForBlock(b, true);
    EXPECT_TRUE(rec.ok()) << rec.err.message();
    if (!rec.ok()) continue;
    auto got = rec.value->Get(b);
    if (got.found) out[b] = got.value;
  }
  EXPECT_TRUE(m.value->Close().ok());
  return out;
}

inline std::vector<uint64_t> Keys(const BlockLocations& blocks) {
  std::vector<uint64_t> out;
  for (const auto& [b, loc] : blocks) out.push_back(b);
  return out;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline off_t FileSize(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_size;
}

// Where the first data at or after `from` begins; -1 when there is none.
inline off_t NextData(const std::string& path, off_t from) {
  auto fd = OpenFile(path, O_RDONLY);
  return ::lseek(fd.value.get(), from, SEEK_DATA);
}

// A bitmap of blocks [start, end] with the given blocks set.
inline std::string Bitmap(uint64_t start, uint64_t end, const std::vector<uint64_t>& set = {}) {
  std::string out((end - start) / 8 + 1, '\0');
  for (uint64_t b : set) out[(b - start) / 8] |= static_cast<char>(1 << ((b - start) % 8));
  return out;
}

// A run log as the program makes it, read back with Text().
class TestLog {
 public:
  explicit TestLog(const std::string& path)
      : path_(path),
        logger_(std::move(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value), true) {}
  LineLogger& logger() { return logger_; }
  std::string Text() const { return ReadText(path_); }

 private:
  std::string path_;
  LineLogger logger_;
};

}  // namespace ruxo::blockmap::testing
