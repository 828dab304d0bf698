// Where blocks lie: a resolved location, a location by index-store keys, and
// a run of blocks at consecutive offsets of one object. Offsets are bytes
// into the object's data area (position i at i × block size); all offset
// arithmetic is unsigned 32-bit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/uuid.h"

namespace ruxo::blockmap {

// objectRoot/objectDir/<36-character id>, cleaned as a slash path.
std::string ObjectPath(std::string_view objectRoot, std::string_view objectDir,
                       const Uuid& objectId);

struct BlockLocation {
  std::string ObjectDir;
  Uuid ObjectId;
  uint32_t Offset = 0;

  std::string ComputeObjectPath(std::string_view objectRoot) const {
    return ObjectPath(objectRoot, ObjectDir, ObjectId);
  }
  std::string ComputeRelObjectPath() const { return ObjectPath("", ObjectDir, ObjectId); }

  bool operator==(const BlockLocation&) const = default;
};

// Keys into the index store's "ObjectDirectories" and "ObjectIds" tables.
struct BlockLocationIndirect {
  uint32_t ObjectDirPointer = 0;
  uint32_t ObjectIdPointer = 0;
  uint32_t Offset = 0;

  bool operator==(const BlockLocationIndirect&) const = default;
};

struct BlocksLocation {
  std::string ObjectDir;
  uint32_t ObjectDirPointer = 0;
  Uuid ObjectId;
  uint32_t ObjectIdPointer = 0;
  uint32_t Offset = 0;  // of the run's first block
  uint32_t Count = 0;

  std::string ComputeObjectPath(std::string_view objectRoot) const {
    return ObjectPath(objectRoot, ObjectDir, ObjectId);
  }
  std::string ComputeRelObjectPath() const { return ObjectPath("", ObjectDir, ObjectId); }

  // The offset just past the run.
  uint32_t End(uint32_t blocksize) const { return Offset + blocksize * Count; }
  // Same id pointer and Offset <= loc.Offset < End.
  bool Contains(const BlockLocationIndirect& loc, uint32_t blocksize) const {
    return loc.ObjectIdPointer == ObjectIdPointer && Offset <= loc.Offset &&
           loc.Offset < End(blocksize);
  }
  // The whole run sorts before loc: a smaller id pointer, or the same one
  // with loc at or past End.
  bool EndsBefore(const BlockLocationIndirect& loc, uint32_t blocksize) const {
    return ObjectIdPointer < loc.ObjectIdPointer ||
           (ObjectIdPointer == loc.ObjectIdPointer && loc.Offset >= End(blocksize));
  }

  bool operator==(const BlocksLocation&) const = default;
};

}  // namespace ruxo::blockmap
