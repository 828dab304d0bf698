/*
 * Creates a block map file with its header and appends one encoded record per WriteObject call at
 * the offset kept in end_. That offset moves only after a complete write, so the next record takes
 * the place of a failed one. The encoding buffers and end_ are shared between calls without a lock
 * here, so calls on one writer must not overlap.
 */
#include "ruxo/blockmap/block_map_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ruxo/blockmap/object_record_codec.h"

namespace ruxo::blockmap {

Result<BlockMapWriter> BlockMapWriter::Create(const BlockMap& blockMap,
                                              const std::string& filename) {
  auto fd = OpenFile(filename, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd.ok()) return fd.err;
  const auto header = blockMap.Encode();
  if (Error err = WriteFull(fd.value.get(), header.data(), header.size())) return err;
  return BlockMapWriter(blockMap, std::move(fd.value));
}

// Starting end_ right after the header relies on Create having written all of it.
BlockMapWriter::BlockMapWriter(const BlockMap& blockMap, UniqueFd fd)
    : block_map_(blockMap),
      writer_(std::move(fd)),
      range_bytes_(blockMap.RangeBytes()),
      end_(kBlockMapHeaderSize) {}

Result<size_t> BlockMapWriter::WriteObject(const ObjectInfo& object) {
  if (!writer_.valid()) return Error::New("blockmap: writer is closed");
  // Encoding finishes before any write, so an object it refuses leaves the file unchanged.
  if (Error err = EncodeObjectRecord(object, block_map_.index_bytes, range_bytes_,
                                     block_map_.Version(), fixed_part_, block_field_)) {
    return err;
  }
  // Both parts in one system call.
  const struct iovec iov[2] = {{fixed_part_.data(), fixed_part_.size()},
                               {block_field_.data(), block_field_.size()}};
  const size_t total = fixed_part_.size() + block_field_.size();
  if (Error err = PwritevFull(writer_.get(), iov, 2, static_cast<off_t>(end_))) {
    // Cut off what part of the record got written: a partial record would
    // make every later record unreadable. The write's failure is the one
    // reported.
    [[maybe_unused]] const int rc = ::ftruncate(writer_.get(), static_cast<off_t>(end_));
    return err;
  }
  end_ += total;
  return total;
}

Error BlockMapWriter::Close() {
  // Without a valid descriptor there is nothing to close, which counts as success.
  if (!writer_.valid()) return {};
  return writer_.Close();
}

}  // namespace ruxo::blockmap
