#include "ruxo/mapops/object_info_copy.h"

#include <cinttypes>
#include <optional>
#include <utility>

namespace ruxo::blockmap {

namespace {

// Keeps the blocks of `copy` that `index` places at their position in this
// very object, clearing the bits of all others; returns how many it cleared.
Result<int64_t> KeepCurrentBlocks(ObjectInfo& copy, Index& index,
                                  std::span<const uint32_t> offsets) {
  auto locs = index.GetBlockLocationsIndirect(copy.used_blocks);
  if (!locs.ok()) return locs.err;

  // Survivors are moved to the front of used_blocks as the walk goes: a kept
  // block never lands past the one being read.
  size_t kept = 0;
  int64_t overridden = 0;
  // Once one id pointer has been seen to name this object, later blocks
  // compare pointers without resolving them.
  std::optional<uint32_t> ownPointer;
  size_t next = 0;
  for (auto i = copy.bitmap.NextSet(0); i && *i < copy.total_num_blocks;
       i = copy.bitmap.NextSet(*i + 1)) {
    if (next == copy.used_blocks.size()) {
      return Error::Format("Object %s has more positions in use than the %zu blocks it lists",
                           copy.object_id.String().c_str(), copy.used_blocks.size());
    }
    const uint64_t block = copy.used_blocks[next++];
    if (block == 0) {
      return Error::Format("Object %s contains a block with id 0",
                           copy.object_id.String().c_str());
    }
    if (*i >= offsets.size()) {
      return Error::Format("Object %s uses position %zu, past the %zu positions of an object",
                           copy.object_id.String().c_str(), *i, offsets.size());
    }
    bool keep = false;
    auto it = locs.value.find(block);
    if (it != locs.value.end() && it->second.offset == offsets[*i]) {
      const uint32_t pointer = it->second.object_id_pointer;
      if (ownPointer) {
        keep = pointer == *ownPointer;
      } else {
        auto named = index.GetObjectId(pointer);
        if (named.err) return named.err;
        if (named.found && named.value == copy.object_id) {
          ownPointer = pointer;
          keep = true;
        }
      }
    }
    if (keep) {
      copy.used_blocks[kept++] = block;
    } else {
      copy.bitmap.Clear(*i);
      ++overridden;
    }
  }
  copy.used_blocks.resize(kept);
  copy.used_num_blocks = static_cast<uint32_t>(kept);
  return overridden;
}

}  // namespace

Result<CopiedObject> CopyObject(const ObjectInfo& source, std::span<const uint8_t> data,
                                uint8_t indexBytes, uint8_t rangeBytes, uint8_t version,
                                Index* exclusionIndex, std::span<const uint32_t> offsets) {
  CopiedObject out;
  ObjectInfo& copy = out.object;
  copy.object_id = source.object_id;
  copy.total_num_blocks = source.total_num_blocks;
  copy.used_num_blocks = source.used_num_blocks;
  copy.num_ranges = source.num_ranges;  // ParseData reads the runs by it
  copy.hash = source.hash;
  copy.object_dir = source.object_dir;
  copy.owned = source.owned;
  copy.bitmap = source.bitmap;
  if (Error err = copy.ParseData(data, indexBytes, rangeBytes, version)) return err;
  copy.num_ranges = 0;
  if (exclusionIndex == nullptr) return out;

  auto overridden = KeepCurrentBlocks(copy, *exclusionIndex, offsets);
  if (!overridden.ok()) return overridden.err;
  out.overridden = overridden.value;
  return out;
}

}  // namespace ruxo::blockmap
