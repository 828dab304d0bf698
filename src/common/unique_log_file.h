// A new log file under a name of its own: PREFIX + nine random digits +
// ".txt" in a folder, mode 0600, made without ever replacing a file there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"

namespace ruxo {

// The step of the making that failed: the exclusive create of the name
// without ".txt", or the move to the ".txt" name.
enum class LogFileStep { kCreate, kRename };

// Creates DIR/PREFIXnnnnnnnnn exclusively, closes it and moves it to the same
// name with ".txt" appended, refusing to replace a file of that name. A taken
// name, either one, is tried again with new digits. Returns the ".txt" path;
// on failure, *failed names the step. `digits` (random by default) gives the
// nine-digit numbers to try.
Result<std::string> CreateUniqueLogFile(const std::string& dir, const std::string& prefix,
                                        LogFileStep* failed,
                                        const std::function<uint32_t()>& digits = {});

// The line logger (date, time, source position) of a new log file made by
// CreateUniqueLogFile in the first of `dirs` where the file can be created,
// opened for appending. The process log is told its path ("Logfile: ...")
// or the step that failed ("ERR: TempFile() failed: ...", "ERR: Rename()
// failed: ...", "ERR: Failed to open log file: ...").
Result<std::unique_ptr<LineLogger>> OpenUniqueLogFile(const std::vector<std::string>& dirs,
                                                      const std::string& prefix);

}  // namespace ruxo
