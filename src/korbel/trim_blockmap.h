// The trim: removes from a record file every block of each metaslab's window
// that the metaslab dump does not show as allocated, one metaslab at a time.
#pragma once

#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "ruxo/mapops/trim_settings.h"

namespace ruxo::korbel {

// Fills the absent settings, each default computed from the values present
// at that moment: "blockSize" 4096, "numMaxMetaslabBlocks" 2^45 / blockSize,
// "numBlocksInRecord" 4096, "maxRecordSize" numBlocksInRecord x 24 + 4.
// Refuses values that are not positive or do not describe a record file.
Error FillTrimDefaults(blockmap::TrimSettings& settings);

// textFormat: the dump is the text listing, else the binary form. An empty
// tmpDir means the system's temporary directory. The settings receive their
// defaults. A run that fails leaves the metaslabs before the failing one
// trimmed and no bitmap file behind.
Error TrimBlockmap(const std::string& spacemapFile, bool textFormat,
                   const std::string& blockmapFile, const std::string& tmpDir,
                   blockmap::TrimSettings& settings, LineLogger& logger);

}  // namespace ruxo::korbel
