/*
 * Maps device blocks to the place of their data inside stored objects, in two steps: a block's
 * slot in the record file holds an offset and two numeric pointers, and the index store turns
 * those pointers into a directory name and an object id. Lookups go from slot to pointers to
 * names, with two in-memory maps in front of the store. Writers go the other way and register the
 * object id first, because a slot can only be filled once the pointer is known. Records are opened
 * with true for reading and false for writing. Nothing here undoes the slots already changed when
 * a loop over blocks fails midway.
 */
#include "ruxo/blockmap/record_index.h"

#include <algorithm>
#include <cinttypes>
#include <mutex>
#include <optional>

#include "common/path.h"
#include "ruxo/blockrecord/record_cursor.h"

namespace ruxo::blockmap {

using blockrecord::Location;
using blockrecord::RecordCursor;

namespace {

BlockLocationIndirect ToIndirect(const Location& loc) {
  return {loc.object_dir_pointer, loc.object_id_pointer, loc.offset};
}

// The view borrows the id's own bytes, so it must not outlive the id.
std::string_view IdBytes(const Uuid& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

}  // namespace

Result<std::unique_ptr<RecordIndex>> OpenRecordIndex(const std::string& dbPath,
                                                     const std::string& filePath, bool readOnly,
                                                     uint32_t blockSize, uint32_t numBlocksInRecord,
                                                     int numRecordsToCache, int numRecordsToFlush) {
  auto db = IndexStore::Open(dbPath, readOnly);
  if (!db.ok()) return db.err;
  auto records = blockrecord::RecordManager::Open(filePath, readOnly, blockSize, numBlocksInRecord,
                                                  numRecordsToCache, numRecordsToFlush);
  if (!records.ok()) return records.err;  // the store closes with its owner
  // The constructor is private and open to this function only as a friend, so std::make_unique
  // could not call it.
  return std::unique_ptr<RecordIndex>(
      new RecordIndex(std::move(db.value), std::move(records.value), blockSize));
}

RecordIndex::RecordIndex(std::unique_ptr<IndexStore> db,
                         std::unique_ptr<blockrecord::RecordManager> records, uint32_t blockSize)
    : db_(std::move(db)), record_manager_(std::move(records)), block_size_(blockSize) {}

Error RecordIndex::Close() {
  Error storeErr = db_->Close();
  Error recordsErr = record_manager_->Close();
  return storeErr ? storeErr : recordsErr;
}

Result<uint32_t> RecordIndex::AddObjectDir(const std::string& objectDir) {
  if (objectDir.empty()) return Error::New("No object dir specified");
  // The store assigns the pointer, so it comes first; a failed Add leaves the map untouched. The
  // map lock is taken only afterwards, which keeps it last in the lock order.
  auto pointer = db_->Add(Bucket::kObjectDirectories, objectDir);
  if (!pointer.ok()) return pointer.err;
  std::unique_lock guard(object_dir_lock_);
  object_dir_map_.emplace(pointer.value, objectDir);
  return pointer;
}

Lookup<std::string> RecordIndex::GetObjectDir(uint32_t pointer) {
  {
    // The inner scope ends the shared lock before the store is read and before the exclusive lock
    // below is taken; a shared_mutex cannot be upgraded, so holding on would deadlock. Two threads
    // may therefore miss on the same pointer and both read the store; the second emplace then
    // changes nothing.
    std::shared_lock guard(object_dir_lock_);
    if (auto it = object_dir_map_.find(pointer); it != object_dir_map_.end()) {
      return {it->second, true, {}};
    }
  }
  auto stored = db_->Read(Bucket::kObjectDirectories, pointer);
  if (stored.err) return {{}, false, stored.err};
  if (!stored.found) {
    return {{}, false, Error::Format("Invalid object directory pointer %" PRIu32 "\n", pointer)};
  }
  // Devices only store checked names; a stored ".." element (or a NUL byte
  // hiding one) comes from a crafted file and would lead reads outside the
  // object root, or into another bucket.
  if (stored.value.find('\0') != std::string::npos || HasParentElement(stored.value)) {
    return {{}, false,
            Error::Format("Object directory %" PRIu32
                          " has a '..' element or a NUL byte; the index is refused\n",
                          pointer)};
  }
  // Reached only by names that passed the check, so a refused name is not cached here and a later
  // miss on it is checked again.
  std::unique_lock guard(object_dir_lock_);
  object_dir_map_.emplace(pointer, stored.value);
  return stored;
}

Lookup<Uuid> RecordIndex::GetObjectId(uint32_t pointer) {
  {
    std::shared_lock guard(object_id_lock_);
    if (auto it = object_id_map_.find(pointer); it != object_id_map_.end()) {
      return {it->second, true, {}};
    }
  }
  auto stored = db_->Read(Bucket::kObjectIds, pointer);
  if (stored.err) return {{}, false, stored.err};
  if (!stored.found) {
    return {{}, false, Error::Format("Invalid object id pointer %" PRIu32 "\n", pointer)};
  }
  // FromBytes is handed a bare pointer and cannot know the length, so a shorter value has to be
  // stopped here.
  if (stored.value.size() != 16) {
    return {{}, false, Error::Format("invalid UUID (got %zu bytes)", stored.value.size())};
  }
  Uuid id = Uuid::FromBytes(reinterpret_cast<const uint8_t*>(stored.value.data()));
  std::unique_lock guard(object_id_lock_);
  object_id_map_.emplace(pointer, id);
  return {id, true, {}};
}

// Testing err alone is enough: both lookups report a pointer the store lacks as an error, not as a
// plain miss.
Lookup<BlockLocation> RecordIndex::Resolve(const BlockLocationIndirect& loc) {
  auto dir = GetObjectDir(loc.object_dir_pointer);
  if (dir.err) return {{}, false, dir.err};
  auto id = GetObjectId(loc.object_id_pointer);
  if (id.err) return {{}, false, id.err};
  return {{std::move(dir.value), id.value, loc.offset}, true, {}};
}

uint64_t RecordIndex::DeviceRecords(uint64_t deviceSize) const {
  if (block_size_ == 0) return 0;
  // Blocks count from 1, so the rounded-up number of blocks is also the highest block number.
  // Dividing it gives that block's record counted from 0, and the 1 turns this into a count:
  // 409600 bytes in 4096-byte blocks end at block 100, which with 100 blocks per record lies in
  // the second record, 100 / 100 + 1 = 2. Adding the remainder test instead of rounding deviceSize
  // up first avoids overflow near the 64-bit limit.
  const uint64_t lastBlock = deviceSize / block_size_ + (deviceSize % block_size_ != 0);
  return lastBlock / record_manager_->NumBlocksInRecord() + 1;
}

Error RecordIndex::CoverDevice(uint64_t deviceSize) {
  // DeviceRecords would answer 0 here, and covering no records would look like success.
  if (block_size_ == 0) return Error::New("a record index without a block size covers no device");
  return record_manager_->CoverRecords(DeviceRecords(deviceSize));
}

Lookup<BlockLocation> RecordIndex::Get(uint64_t blocknum) {
  auto rec = record_manager_->OpenRecordForBlock(blocknum, true);
  if (!rec.ok()) return {{}, false, rec.err};
  auto loc = rec.value->Get(blocknum);
  // A block without a location returns found = false with an empty err, so callers have to look at
  // both.
  if (loc.err || !loc.found) return {{}, false, loc.err};
  // The record stays locked while its pointers are resolved.
  return Resolve(ToIndirect(loc.value));
}

// Visits the blocks in ascending order, with nullptr for a block that has no location. The pointer
// passed for the others refers to one local object that the next block overwrites, so a visitor
// must copy what it wants to keep. An error can come after some blocks were already visited.
Error RecordIndex::GetRange(uint64_t first, uint32_t count, const RangeVisitor& visit) {
  RecordCursor cursor(*record_manager_, true);
  // The location being handed out; its pointers are resolved again only
  // when they change, as neighbouring blocks mostly share an object.
  BlockLocation loc;
  std::optional<uint32_t> dirPointer;
  std::optional<uint32_t> idPointer;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t blocknum = first + i;
    auto rec = cursor.For(blocknum);
    if (!rec.ok()) return rec.err;
    auto slot = rec.value->Get(blocknum);
    if (slot.err) return slot.err;
    if (!slot.found) {
      visit(blocknum, nullptr);
      continue;
    }
    // An empty optional differs from every pointer value, so the first location found is always
    // resolved, even for pointer 0. The pointer is remembered only after its lookup succeeded, and
    // holes in between leave it valid.
    if (dirPointer != slot.value.object_dir_pointer) {
      auto dir = GetObjectDir(slot.value.object_dir_pointer);
      if (dir.err) return dir.err;
      loc.object_dir = std::move(dir.value);
      dirPointer = slot.value.object_dir_pointer;
    }
    if (idPointer != slot.value.object_id_pointer) {
      auto id = GetObjectId(slot.value.object_id_pointer);
      if (id.err) return id.err;
      loc.object_id = id.value;
      idPointer = slot.value.object_id_pointer;
    }
    loc.offset = slot.value.offset;
    visit(blocknum, &loc);
  }
  return {};
}

Lookup<BlockLocationIndirect> RecordIndex::GetIndirect(uint64_t blocknum) {
  auto rec = record_manager_->OpenRecordForBlock(blocknum, true);
  if (!rec.ok()) return {{}, false, rec.err};
  auto loc = rec.value->Get(blocknum);
  // The value is converted even for a hole or an error, so it means something only when found is
  // set.
  return {ToIndirect(loc.value), loc.found, loc.err};
}

Result<BlockLocation> RecordIndex::GetBlockLocation(const BlockLocationIndirect& loc) {
  auto resolved = Resolve(loc);
  if (resolved.err) return resolved.err;
  return std::move(resolved.value);
}

Result<std::unordered_map<uint64_t, BlockLocationIndirect>> RecordIndex::GetBlockLocationsIndirect(
    std::span<const uint64_t> blocknums) {
  std::unordered_map<uint64_t, BlockLocationIndirect> out;
  RecordCursor cursor(*record_manager_, true);
  for (uint64_t b : blocknums) {
    auto rec = cursor.For(b);
    if (!rec.ok()) return rec.err;
    auto loc = rec.value->Get(b);
    if (loc.err) return loc.err;
    // Blocks without a location get no entry, and a block asked for twice gets one, so the map can
    // be smaller than the request.
    if (loc.found) out[b] = ToIndirect(loc.value);
  }
  return out;
}

Result<std::vector<BlocksLocation>> RecordIndex::GetBlocksLocations(
    std::span<BlockLocationIndirect> locs, uint32_t blockSize) {
  // Reorders the caller's own span. Sorting by object and then offset brings neighbours together,
  // so one comparison with the last run is enough to merge. With 4096-byte blocks, offsets 12288,
  // 0 and 4096 of one object become a run at 0 with count 2 and a run at 12288 with count 1.
  std::sort(locs.begin(), locs.end(), [](const auto& a, const auto& b) {
    return a.object_id_pointer != b.object_id_pointer ? a.object_id_pointer < b.object_id_pointer
                                                  : a.offset < b.offset;
  });
  std::vector<BlocksLocation> runs;
  for (const BlockLocationIndirect& loc : locs) {
    if (!runs.empty()) {
      BlocksLocation& run = runs.back();
      if (loc.object_id_pointer == run.object_id_pointer && loc.offset == run.End(blockSize)) {
        ++run.count;
        continue;
      }
    }
    auto dir = GetObjectDir(loc.object_dir_pointer);
    if (dir.err) return Error::Format("Object dir not found: %" PRIu32, loc.object_dir_pointer);
    auto id = GetObjectId(loc.object_id_pointer);
    if (id.err) return id.err;
    runs.push_back({std::move(dir.value), loc.object_dir_pointer, id.value, loc.object_id_pointer,
                    loc.offset, 1});
  }
  return runs;
}

Error RecordIndex::PutObject(uint32_t objectDirPointer, const Uuid& objectId,
                             std::span<const uint64_t> blockNums, uint32_t blockSize) {
  // Returning before BatchAdd keeps an object without blocks from registering an id.
  if (blockNums.empty()) return {};
  auto idPointer = db_->BatchAdd(Bucket::kObjectIds, IdBytes(objectId));
  if (!idPointer.ok()) return idPointer.err;
  RecordCursor cursor(*record_manager_, false);
  // The list is dense: the position in blockNums alone decides the offset. Blocks 7 and 9 with a
  // block size of 4096 get offsets 0 and 4096.
  uint32_t offset = 0;
  for (uint64_t b : blockNums) {
    auto rec = cursor.For(b);
    if (!rec.ok()) return rec.err;
    if (Error err = rec.value->Put(b, {objectDirPointer, idPointer.value, offset})) return err;
    offset += blockSize;
  }
  return {};
}

Error RecordIndex::ProcessObject(ObjectInfo info, std::span<const uint8_t> data,
                                 uint32_t objectDirPointer, uint8_t version, uint8_t indexBytes,
                                 uint8_t rangeBytes, uint32_t blockSize) {
  if (info.used_num_blocks == 0) return {};
  if (Error err = info.ParseData(data, indexBytes, rangeBytes, version)) return err;

  // A bitmap with more used positions than listed blocks is corrupt: refuse
  // it before anything is registered.
  size_t positions = 0;
  // The bitmap is stored in whole bytes, so it can have bits past the last block: 10 blocks take 2
  // bytes, and positions 10 to 15 mean nothing. The loop that writes the slots uses the same
  // bound, which is what keeps its index inside used_blocks.
  for (auto i = info.bitmap.NextSet(0); i && *i < info.total_num_blocks;
       i = info.bitmap.NextSet(*i + 1)) {
    ++positions;
  }
  if (positions > info.used_blocks.size()) {
    return Error::Format("object %s: %zu positions in use but %zu blocks listed",
                         info.object_id.String().c_str(), positions, info.used_blocks.size());
  }

  auto idPointer = db_->BatchAdd(Bucket::kObjectIds, IdBytes(info.object_id));
  if (!idPointer.ok()) return idPointer.err;
  RecordCursor cursor(*record_manager_, false);
  size_t next = 0;
  // The n-th used position belongs to the n-th listed block, and the position, not n, gives the
  // offset. With positions 0 and 3 set, blocks 120 and 121 listed and a block size of 65536, block
  // 120 gets offset 0 and block 121 gets 196608.
  for (auto i = info.bitmap.NextSet(0); i && *i < info.total_num_blocks;
       i = info.bitmap.NextSet(*i + 1)) {
    uint64_t b = info.used_blocks[next++];
    auto rec = cursor.For(b);
    if (!rec.ok()) return rec.err;
    auto offset = static_cast<uint32_t>(*i) * blockSize;
    if (Error err = rec.value->Put(b, {objectDirPointer, idPointer.value, offset})) return err;
  }
  return {};
}

Result<int64_t> RecordIndex::DeleteBlockRange(uint64_t blocknum, uint32_t count,
                                              Index* exclusionIndex) {
  // Asking this index about a block while holding one of its records for
  // writing would deadlock.
  if (exclusionIndex == this) {
    return Error::New("DeleteBlockRange: the exclusion index must be another index");
  }
  RecordCursor cursor(*record_manager_, false);
  int64_t removed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t b = blocknum + i;
    auto rec = cursor.For(b);
    if (!rec.ok()) return rec.err;
    // A block the other index still locates keeps its entry here; without an exclusion index every
    // block in the range is removed.
    if (exclusionIndex != nullptr) {
      auto kept = exclusionIndex->Get(b);
      if (kept.err) return kept.err;
      if (kept.found) continue;
    }
    auto gone = rec.value->Remove(b);
    if (!gone.ok()) return gone.err;
    // Only removals that report true count, so the result can be lower than count.
    if (gone.value) ++removed;
  }
  return removed;
}

}  // namespace ruxo::blockmap
