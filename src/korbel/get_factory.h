// The object-store factory through which korbel opens block map files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "objectio/object_io.h"

namespace ruxo::korbel {

// No endpoint: local files, and `secretInput` is not read. Otherwise the
// secret key is all of `secretInput` (standard input) up to its end, white
// space trimmed at both ends; it is handed to the store's factory and kept
// nowhere else. The store's debug and request logging stay off.
Result<std::unique_ptr<objectio::ObjectIOFactory>> GetFactory(
    const std::string& cloudEndpoint, const std::string& cloudKey, bool cloudSecure,
    const std::string& cloudBucket, int64_t cloudTimeout, const std::string& cloudProvider,
    int secretInput = STDIN_FILENO);

}  // namespace ruxo::korbel
