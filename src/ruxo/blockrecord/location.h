// One block's entry in the record file: the index-store keys of its object
// directory and object id, and its byte offset in the object's data area.
#pragma once

#include <cstdint>

namespace ruxo::blockrecord {

struct Location {
  uint32_t object_dir_pointer = 0;
  uint32_t object_id_pointer = 0;
  uint32_t offset = 0;

  bool operator==(const Location&) const = default;
};

}  // namespace ruxo::blockrecord
