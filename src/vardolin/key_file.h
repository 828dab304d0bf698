// The installation's keys: a file of lines "NAME HEXKEY" ('#' starts a
// comment line), readable by its owner only. Keys never live in the program.
#pragma once

#include <string>

#include "common/error.h"
#include "vardolin/secret_bytes.h"

namespace ruxo::vardolin {

// Where the keys are kept unless the command line names another file.
inline constexpr const char* kDefaultKeyFile = VARDOLIN_DEFAULT_KEY_FILE;

// The key configured under `name`; not found when no line names it. A file
// that cannot be read, is not a regular file, or that group or others may
// read is an error.
Lookup<SecretBytes> FindKey(const std::string& path, const std::string& name);

}  // namespace ruxo::vardolin
