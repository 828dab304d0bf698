/*
 * Hands the log directory and the name prefix to OpenUniqueLogFile.
 */
#include "korbel/run_log.h"

#include "common/unique_log_file.h"

namespace ruxo::korbel {

Result<std::unique_ptr<LineLogger>> OpenRunLog(const std::string& dir) {
  return OpenUniqueLogFile({dir}, "korbel_");
}

}  // namespace ruxo::korbel
