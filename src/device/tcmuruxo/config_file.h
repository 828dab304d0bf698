// The library's configuration file: one JSON object whose only key is
// "port", the REST port (names match without regard to case, other keys are
// ignored). Every problem with the file ends in the default port after one
// line on the process log.
#pragma once

#include <cstdint>
#include <string>

namespace ruxo::tcmuruxo {

inline constexpr char kDefaultConfigPath[] = "/etc/ruxo/ruxo.json";
inline constexpr int64_t kDefaultRestPort = 8901;

// The REST port the file at `path` gives: its "port", or the default when
// the file cannot be read or decoded or its port is absent or below 1.
int64_t ReadRestPort(const std::string& path);

// The path the library reads its configuration from; the default path
// unless a test has pointed it elsewhere.
std::string ConfigFilePath();
void SetConfigFilePath(std::string path);

}  // namespace ruxo::tcmuruxo
