// The expiration list file: the object paths a dedupe, merge or condense no
// longer needs, one per line, in the order given.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace ruxo::korbel {

// Writes `objects` to `path` (created or truncated, mode 0666 less the
// umask); an empty path writes nothing.
Error writeExpirationObjects(const std::string& path, const std::vector<std::string>& objects);

}  // namespace ruxo::korbel
