/*
 * Builds an object's path from root, directory and textual id, for the location structs' path
 * methods.
 */
#include "ruxo/blockmap/locations.h"

#include "common/path.h"

namespace ruxo::blockmap {

std::string ObjectPath(std::string_view objectRoot, std::string_view objectDir,
                       const Uuid& objectId) {
  const std::string id = objectId.String();
  return PathJoin({objectRoot, objectDir, id});
}

}  // namespace ruxo::blockmap
