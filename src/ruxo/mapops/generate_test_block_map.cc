#include "ruxo/mapops/generate_test_block_map.h"

#include "common/uuid.h"
#include "ruxo/blockmap/block_map_writer.h"

namespace ruxo::blockmap {

namespace {

constexpr uint64_t kTestDeviceSize = UINT64_MAX;
constexpr uint32_t kTestBlockSize = 4096;
constexpr const char* kTestObjectRoot = "/tmp";

}  // namespace

Result<GeneratedBlockMap> GenerateTestBlockmap(const std::string& path, uint32_t numObjects,
                                               uint32_t numBlocksPerObject, uint32_t blockOffset,
                                               uint8_t version, bool markAsDedupe) {
  const std::string objectDir = Uuid::NewRandom().String();
  std::vector<ObjectInfo> objects(numObjects);
  for (uint32_t i = 0; i < numObjects; ++i) {
    ObjectInfo& o = objects[i];
    o.object_id = Uuid::NewRandom();
    o.total_num_blocks = o.used_num_blocks = numBlocksPerObject;
    o.object_dir = objectDir;
    o.owned = true;
    // Block numbers wrap at 32 bits, as the generated maps always have.
    const uint32_t first = blockOffset + numBlocksPerObject * i + 1;
    o.used_blocks.resize(numBlocksPerObject);
    for (uint32_t j = 0; j < numBlocksPerObject; ++j) o.used_blocks[j] = uint32_t{first + j};
    o.FillBitmap(numBlocksPerObject, 1);
  }
  return GenerateTestBlockmapWithObjects(path, objectDir, std::move(objects), numBlocksPerObject,
                                         version, markAsDedupe);
}

Result<GeneratedBlockMap> GenerateTestBlockmapWithObjects(const std::string& path,
                                                          const std::string& objectDir,
                                                          std::vector<ObjectInfo> objects,
                                                          uint32_t numBlocksPerObject,
                                                          uint8_t version, bool markAsDedupe) {
  const uint32_t maxObjectSize = numBlocksPerObject * kTestBlockSize;  // wraps at 32 bits
  Result<BlockMap> header =
      New(kTestDeviceSize, kTestBlockSize, maxObjectSize, kTestObjectRoot, objectDir, version);
  if (!header.ok()) return header.err;
  header.value.SetDeduped(markAsDedupe);

  Result<BlockMapWriter> writer = header.value.CreateWriter(path);
  if (!writer.ok()) return writer.err;
  for (const ObjectInfo& o : objects) {
    if (Error err = writer.value.WriteObject(o).err) {
      (void)writer.value.Close();
      return err;
    }
  }
  (void)writer.value.Close();
  return GeneratedBlockMap{header.value, std::move(objects)};
}

}  // namespace ruxo::blockmap
