// A file that a command writes under a temporary name beside its final one
// and puts in place only once it is complete, so that a run that is killed
// or fails leaves nothing partial under the final name. The temporary name
// is the final one with ".partial-" and random hex digits appended.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace ruxo::korbel {

class PendingFile {
 public:
  // A new temporary name beside `final_path`, which nothing uses yet; for
  // an empty `final_path` the path is empty too and Commit does nothing.
  static PendingFile Beside(const std::string& final_path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was put in place or kept.
  ~PendingFile();

  // Where to write.
  const std::string& path() const { return temp_; }
  const std::string& final_path() const { return final_; }

  enum class Existing { kReplace, kRefuse };
  // Makes the file durable and renames it to its final name; `existing`
  // says what becomes of a file already there. A refused or failed rename
  // keeps the complete file under its temporary name, which the error
  // names.
  Error Commit(Existing existing);

 private:
  PendingFile(std::string final_path, std::string temp)
      : final_(std::move(final_path)), temp_(std::move(temp)) {}
  std::string final_;
  std::string temp_;  // empty once nothing is left to remove
};

}  // namespace ruxo::korbel
