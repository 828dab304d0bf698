// Runs a report into a real file and returns the text it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "ruxo/blockmap/block_map_files.h"

namespace ruxo::blockmap::mapfiles {

template <typename Report>
std::string ReportText(const std::string& path, Report report) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  report(fd);
  ::close(fd);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace ruxo::blockmap::mapfiles
