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
  std::string object_dir;
  Uuid object_id;
  uint32_t offset = 0;

  std::string ComputeObjectPath(std::string_view objectRoot) const {
    return ObjectPath(objectRoot, object_dir, object_id);
  }
  std::string ComputeRelObjectPath() const { return ObjectPath("", object_dir, object_id); }

  bool operator==(const BlockLocation&) const = default;
};

// Keys into the index store's "ObjectDirectories" and "ObjectIds" tables.
struct BlockLocationIndirect {
  uint32_t object_dir_pointer = 0;
  uint32_t object_id_pointer = 0;
  uint32_t offset = 0;

  bool operator==(const BlockLocationIndirect&) const = default;
};

struct BlocksLocation {
  std::string object_dir;
  uint32_t object_dir_pointer = 0;
  Uuid object_id;
  uint32_t object_id_pointer = 0;
  uint32_t offset = 0;  // of the run's first block
  uint32_t count = 0;

  std::string ComputeObjectPath(std::string_view objectRoot) const {
    return ObjectPath(objectRoot, object_dir, object_id);
  }
  std::string ComputeRelObjectPath() const { return ObjectPath("", object_dir, object_id); }

  // The offset just past the run.
  uint32_t End(uint32_t blocksize) const { return offset + blocksize * count; }
  // Same id pointer and offset <= loc.offset < End.
  bool Contains(const BlockLocationIndirect& loc, uint32_t blocksize) const {
    return loc.object_id_pointer == object_id_pointer && offset <= loc.offset &&
           loc.offset < End(blocksize);
  }
  // The whole run sorts before loc: a smaller id pointer, or the same one
  // with loc at or past End.
  bool EndsBefore(const BlockLocationIndirect& loc, uint32_t blocksize) const {
    return object_id_pointer < loc.object_id_pointer ||
           (object_id_pointer == loc.object_id_pointer && loc.offset >= End(blocksize));
  }

  bool operator==(const BlocksLocation&) const = default;
};

}  // namespace ruxo::blockmap
