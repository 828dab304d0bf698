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
  auto locs = index.GetBlockLocationsIndirect(copy.UsedBlocks);
  if (!locs.ok()) return locs.err;

  // Survivors are moved to the front of UsedBlocks as the walk goes: a kept
  // block never lands past the one being read.
  size_t kept = 0;
  int64_t overridden = 0;
  // Once one id pointer has been seen to name this object, later blocks
  // compare pointers without resolving them.
  std::optional<uint32_t> ownPointer;
  size_t next = 0;
  for (auto i = copy.Bitmap.NextSet(0); i && *i < copy.TotalNumBlocks;
       i = copy.Bitmap.NextSet(*i + 1)) {
    if (next == copy.UsedBlocks.size()) {
      return Error::Format("Object %s has more positions in use than the %zu blocks it lists",
                           copy.ObjectId.String().c_str(), copy.UsedBlocks.size());
    }
    const uint64_t block = copy.UsedBlocks[next++];
    if (block == 0) {
      return Error::Format("Object %s contains a block with id 0",
                           copy.ObjectId.String().c_str());
    }
    if (*i >= offsets.size()) {
      return Error::Format("Object %s uses position %zu, past the %zu positions of an object",
                           copy.ObjectId.String().c_str(), *i, offsets.size());
    }
    bool keep = false;
    auto it = locs.value.find(block);
    if (it != locs.value.end() && it->second.Offset == offsets[*i]) {
      const uint32_t pointer = it->second.ObjectIdPointer;
      if (ownPointer) {
        keep = pointer == *ownPointer;
      } else {
        auto named = index.GetObjectId(pointer);
        if (named.err) return named.err;
        if (named.found && named.value == copy.ObjectId) {
          ownPointer = pointer;
          keep = true;
        }
      }
    }
    if (keep) {
      copy.UsedBlocks[kept++] = block;
    } else {
      copy.Bitmap.Clear(*i);
      ++overridden;
    }
  }
  copy.UsedBlocks.resize(kept);
  copy.UsedNumBlocks = static_cast<uint32_t>(kept);
  return overridden;
}

}  // namespace

Result<CopiedObject> CopyObject(const ObjectInfo& source, std::span<const uint8_t> data,
                                uint8_t indexBytes, uint8_t rangeBytes, uint8_t version,
                                Index* exclusionIndex, std::span<const uint32_t> offsets) {
  CopiedObject out;
  ObjectInfo& copy = out.object;
  copy.ObjectId = source.ObjectId;
  copy.TotalNumBlocks = source.TotalNumBlocks;
  copy.UsedNumBlocks = source.UsedNumBlocks;
  copy.NumRanges = source.NumRanges;  // ParseData reads the runs by it
  copy.Hash = source.Hash;
  copy.ObjectDir = source.ObjectDir;
  copy.Owned = source.Owned;
  copy.Bitmap = source.Bitmap;
  if (Error err = copy.ParseData(data, indexBytes, rangeBytes, version)) return err;
  copy.NumRanges = 0;
  if (exclusionIndex == nullptr) return out;

  auto overridden = KeepCurrentBlocks(copy, *exclusionIndex, offsets);
  if (!overridden.ok()) return overridden.err;
  out.overridden = overridden.value;
  return out;
}

}  // namespace ruxo::blockmap
