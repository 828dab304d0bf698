// Helpers for the tests of the block map pipelines: a run log in a file, a
// map read back whole, and a map indexed record by record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/logger.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/block_map_files.h"
#include "ruxo/blockmap/index.h"
#include "ruxo/mapops/block_map_reader.h"

namespace ruxo::blockmap::testing {

// A run log written to a file, as korbel's is.
class RunLog {
 public:
  explicit RunLog(std::string path) : path_(std::move(path)) {
    auto log = LineLogger::OpenFile(path_, 0600, true);
    EXPECT_TRUE(log.ok()) << log.err.message();
    log_ = std::move(log.value);
  }
  LineLogger& logger() { return *log_; }
  std::string Text() const {
    auto bytes = mapfiles::ReadBytes(path_);
    return std::string(bytes.begin(), bytes.end());
  }
  size_t Count(const std::string& line) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  std::unique_ptr<LineLogger> log_;
};

struct MapContents {
  BlockMap header;
  std::vector<ObjectInfo> records;
  Error end;  // what ended the reading
};

inline MapContents ReadMap(const std::string& path) {
  objectio::FileIO file(path);
  MapContents out;
  auto reader = NewReader(file, 0);
  if (!reader.ok()) {
    out.end = reader.err;
    return out;
  }
  out.header = reader.value.blockMap();
  for (;;) {
    auto record = reader.value.ReadObject();
    if (!record.ok()) {
      out.end = record.err;
      return out;
    }
    out.records.push_back(std::move(record.value));
  }
}

// Indexes every record of the map at `path` in file order, as index
// building does with one worker.
inline void IndexMap(Index& index, const std::string& path) {
  objectio::FileIO file(path);
  auto reader = NewReader(file, 0);
  ASSERT_TRUE(reader.ok()) << reader.err.message();
  const BlockMap& h = reader.value.blockMap();
  std::unordered_map<std::string, uint32_t> dirs;
  for (;;) {
    auto record = reader.value.ReadObjectNoBlocks();
    if (!record.ok()) {
      ASSERT_TRUE(record.err.Is(ErrEOF())) << record.err.message();
      return;
    }
    const std::string& dir = record.value.object.object_dir;
    if (!dirs.contains(dir)) dirs[dir] = index.AddObjectDir(dir).value;
    Error err = index.ProcessObject(record.value.object, record.value.block_field, dirs[dir],
                                    h.Version(), h.index_bytes, reader.value.rangeBytes(),
                                    h.block_size);
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

// Expects equal records, in order.
inline void ExpectRecords(const std::vector<ObjectInfo>& got, const std::vector<ObjectInfo>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    auto same = got[i].Equals(want[i]);
    EXPECT_TRUE(same.value) << "record " << i << ": " << same.err.message();
  }
}

}  // namespace ruxo::blockmap::testing
