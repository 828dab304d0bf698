/*
 * Gathers the paths in a string that is written out whenever it is large enough and once more at
 * the end. A write that fails can leave the file emptied or incomplete, as the old content goes
 * when the file is opened.
 */
#include "korbel/expiration_list.h"

#include <fcntl.h>

#include "common/fileio.h"

namespace ruxo::korbel {

namespace {

// Lists run to many thousands of entries: they go out in large writes.
constexpr size_t kWriteChunk = 1 << 16;

}  // namespace

Error writeExpirationObjects(const std::string& path, const std::vector<std::string>& objects) {
  if (path.empty()) return {};
  Result<UniqueFd> file = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.err;
  std::string pending;
  pending.reserve(kWriteChunk);
  for (const std::string& object : objects) {
    pending += object;
    pending += '\n';
    // Tested after a whole line is added, so each piece ends at a line end and may run past 65536
    // bytes.
    if (pending.size() >= kWriteChunk) {
      if (Error err = WriteFull(file.value.get(), pending.data(), pending.size()); err) {
        return err.Wrap(path + ": ");
      }
      pending.clear();
    }
  }
  if (Error err = WriteFull(file.value.get(), pending.data(), pending.size()); err) {
    return err.Wrap(path + ": ");
  }
  // Closed explicitly so that an error at close reaches the caller, which a destructor could not
  // return.
  if (Error err = file.value.Close(); err) return err.Wrap(path + ": ");
  return {};
}

}  // namespace ruxo::korbel
