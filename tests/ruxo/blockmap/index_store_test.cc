// The index store's file as another LMDB reader sees it: one file, named
// databases, 4-byte big-endian keys from 1, values stored unchanged.
#include "ruxo/blockmap/index_store.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/bigendian.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

// Reads one named database with plain LMDB calls, bypassing IndexStore, so that the tests check
// the stored bytes and not the store's own view of them. Callers close the store first, since
// MDB_NOLOCK leaves out the locking between reader and writer. A name that cannot be opened gives
// an empty map.
std::map<uint32_t, std::string> ReadBucketRaw(const std::string& path, const char* name) {
  std::map<uint32_t, std::string> out;
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  // Named databases need this limit raised from its default of zero, and LMDB accepts the call
  // only before mdb_env_open.
  mdb_env_set_maxdbs(env, 4);
  // MDB_NOSUBDIR makes the path the data file itself. MDB_NOLOCK also keeps this reader from
  // creating a lock file, which would upset the directory count in the layout test.
  EXPECT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0), 0);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi dbi;
  if (mdb_dbi_open(txn, name, 0, &dbi) == 0) {
    MDB_cursor* cur = nullptr;
    mdb_cursor_open(txn, dbi, &cur);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      EXPECT_EQ(k.mv_size, 4u);
      // Key and value point into LMDB's memory map and last no longer than the transaction, so
      // both are copied out. Key bytes 00 00 00 02 become 2.
      out[be::GetU32(static_cast<const uint8_t*>(k.mv_data))] =
          std::string(static_cast<const char*>(v.mv_data), v.mv_size);
    }
    mdb_cursor_close(cur);
  }
  // A read-only transaction has nothing to commit, but it must end before the environment is
  // closed.
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return out;
}

TEST(IndexStoreTest, FileLayoutSeenByAPlainReader) {
  testing::TempDir dir;
  std::string path = dir.File("index.db");
  auto store = IndexStore::Open(path, false);
  ASSERT_TRUE(store.ok()) << store.err.message();
  const std::string id(16, '\x01');
  EXPECT_EQ(store.value->Add(Bucket::kObjectDirectories, "dev/a").value, 1u);
  // Equal values are not merged: the second dev/a gets pointer 2. The buckets count separately, so
  // the first id below gets 1 again.
  EXPECT_EQ(store.value->Add(Bucket::kObjectDirectories, "dev/a").value, 2u);
  EXPECT_EQ(store.value->BatchAdd(Bucket::kObjectIds, id).value, 1u);
  auto read = store.value->Read(Bucket::kObjectDirectories, 2);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.value, "dev/a");
  EXPECT_FALSE(store.value->Read(Bucket::kObjectIds, 2).found);
  ASSERT_TRUE(store.value->Close().ok());
  // Once closed, the store must answer a registration with an error.
  EXPECT_FALSE(store.value->Add(Bucket::kObjectIds, id).ok());

  EXPECT_EQ(ReadBucketRaw(path, "ObjectDirectories"),
            (std::map<uint32_t, std::string>{{1, "dev/a"}, {2, "dev/a"}}));
  EXPECT_EQ(ReadBucketRaw(path, "ObjectIds"), (std::map<uint32_t, std::string>{{1, id}}));
  // No lock file or sub-directory beside the store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace ruxo::blockmap

namespace ruxo::blockmap {
namespace {

// A store that fills its map keeps taking registrations: the map grows.
// LMDB's file never exceeds its map, so a file larger than the first map
// shows that it grew.
TEST(IndexStoreTest, FullMapGrowsInsteadOfRefusingRegistrations) {
  testing::TempDir dir;
  std::string path = dir.File("index.db");
  constexpr size_t kSmallMap = 32 * 1024;
  constexpr uint32_t kIds = 600;
  auto store = IndexStore::Open(path, false, std::chrono::seconds(1), kSmallMap);
  ASSERT_TRUE(store.ok()) << store.err.message();
  auto idBytes = [](uint32_t i) {
    // The number fills the last four of 16 bytes, big-endian: 258 gives twelve zero bytes, then 00
    // 00 01 02.
    std::string id(16, '\0');
    be::PutU32(reinterpret_cast<uint8_t*>(id.data()) + 12, i);
    return id;
  };
  for (uint32_t i = 1; i <= kIds; ++i) {
    auto p = store.value->BatchAdd(Bucket::kObjectIds, idBytes(i));
    ASSERT_TRUE(p.ok()) << i << ": " << p.err.message();
    // Pointers must run on without a gap or a repeat, even when the map grows in the middle of the
    // sequence.
    ASSERT_EQ(p.value, i);
  }
  EXPECT_EQ(store.value->Add(Bucket::kObjectDirectories, "dev/a").value, 1u);
  ASSERT_TRUE(store.value->Close().ok());
  EXPECT_GT(std::filesystem::file_size(path), kSmallMap);

  auto raw = ReadBucketRaw(path, "ObjectIds");
  // Checked first, because raw[i] below would insert an empty entry for a missing key.
  ASSERT_EQ(raw.size(), kIds);
  for (uint32_t i = 1; i <= kIds; ++i) EXPECT_EQ(raw[i], idBytes(i)) << i;
  EXPECT_EQ(ReadBucketRaw(path, "ObjectDirectories"),
            (std::map<uint32_t, std::string>{{1, "dev/a"}}));
}

}  // namespace
}  // namespace ruxo::blockmap
