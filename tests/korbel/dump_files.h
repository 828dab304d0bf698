// Metaslab dumps for tests: real files in a temporary directory.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/bigendian.h"
#include "common/fileio.h"
#include "support/tempdir.h"

namespace ruxo::korbel::testing {

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline UniqueFd OpenForReading(const std::string& path) {
  return std::move(OpenFile(path, O_RDONLY).value);
}

// Writes a dump into a temporary directory and opens it for reading.
class DumpFile {
 public:
  int Write(const std::string& bytes) {
    WriteFile(dir_.File("dump"), bytes);
    fd_ = OpenForReading(dir_.File("dump"));
    return fd_.get();
  }
  const ::ruxo::testing::TempDir& dir() const { return dir_; }

 private:
  ::ruxo::testing::TempDir dir_;
  UniqueFd fd_;
};

struct DumpRange {
  uint8_t type;  // 0 freed, else allocated
  uint64_t offset;
  uint64_t size;
};

struct DumpMetaslab {
  uint64_t offset;
  uint32_t index;
  std::vector<DumpRange> ranges;
};

// A binary dump stating `count` metaslabs and holding `metaslabs`.
inline std::string BinaryDump(uint32_t count, const std::vector<DumpMetaslab>& metaslabs) {
  std::string out(128, '\xEE');  // bytes the parser does not read
  be::PutU32(reinterpret_cast<uint8_t*>(out.data()) + 4, count);
  for (const auto& m : metaslabs) {
    std::string header(32, '\xEE');
    auto* h = reinterpret_cast<uint8_t*>(header.data());
    be::PutU64(h, m.offset);
    be::PutU64(h + 8, m.ranges.size());
    be::PutU32(h + 16, m.index);
    out += header;
    for (const auto& r : m.ranges) {
      std::string entry(17, '\0');
      auto* e = reinterpret_cast<uint8_t*>(entry.data());
      e[0] = r.type;
      be::PutU64(e + 1, r.offset);
      be::PutU64(e + 9, r.size);
      out += entry;
    }
  }
  return out;
}

}  // namespace ruxo::korbel::testing
