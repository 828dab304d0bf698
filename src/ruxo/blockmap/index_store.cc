/*
 * Keeps both buckets in one LMDB environment and hands out pointers by appending after a bucket's
 * last key. Add and BatchAdd go through WriteTxn, which repeats AppendTxn with a larger map when
 * the store is full; Read runs its own read-only transaction. txn_lock_ guards the environment,
 * its map and closed_, while batch_lock_ guards the queues and leader flags and is released before
 * txn_lock_ is taken. Open runs OpenBuckets before it hands out a store, because reads and writes
 * rely on dbi_ and has_bucket_.
 */
#include "ruxo/blockmap/index_store.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "common/bigendian.h"

namespace ruxo::blockmap {

namespace {

// Indexed by the value of Bucket, so the order must follow the enum. LMDB finds the tables in the
// file by these names.
constexpr const char* kBucketNames[2] = {"ObjectIds", "ObjectDirectories"};

Error LmdbError(std::string_view what, int rc) {
  return Error::New(std::string(what) + ": " + mdb_strerror(rc));
}

int Index(Bucket b) { return static_cast<int>(b); }

// Aborts on destruction unless committed.
class Txn {
 public:
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  MDB_txn* get() const { return txn_; }
  // mdb_txn_commit frees the handle even when it fails, so the pointer is cleared first and the
  // destructor cannot abort a freed transaction.
  int Commit() { return mdb_txn_commit(std::exchange(txn_, nullptr)); }

 private:
  MDB_txn* txn_;
};

}  // namespace

Result<std::unique_ptr<IndexStore>> IndexStore::Open(const std::string& path, bool readOnly,
                                                     std::chrono::milliseconds lockTimeout,
                                                     size_t mapSize) {
  mode_t mode = readOnly ? 0400 : 0600;
  auto lock = StoreFileLock::Acquire(path, mode, lockTimeout);
  if (!lock.ok()) return lock.err;

  MDB_env* env = nullptr;
  if (int rc = mdb_env_create(&env); rc != 0) return LmdbError("mdb_env_create", rc);
  // From here the store owns env and the lock, so an early return below releases both through the
  // destructor. LMDB wants mdb_env_close even after a failed mdb_env_open.
  std::unique_ptr<IndexStore> store(new IndexStore(path, std::move(lock.value), env));
  if (int rc = mdb_env_set_maxdbs(env, 2); rc != 0) return LmdbError("mdb_env_set_maxdbs", rc);
  if (int rc = mdb_env_set_mapsize(env, mapSize); rc != 0) {
    return LmdbError("mdb_env_set_mapsize", rc);
  }
  // No lock file: the flock above keeps every other opener out.
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, mode);
      rc != 0) {
    return LmdbError("open index store " + path, rc);
  }
  if (Error err = store->OpenBuckets(!readOnly)) return err;
  return store;
}

IndexStore::IndexStore(std::string path, StoreFileLock lock, MDB_env* env)
    : path_(std::move(path)), file_lock_(std::move(lock)), env_(env) {}

// An owner that closed the store gets "is closed" back here; otherwise the
// only failure is closing the lock file, whose lock goes with it anyway.
IndexStore::~IndexStore() { (void)Close(); }

Error IndexStore::OpenBuckets(bool create) {
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &raw); rc != 0) {
    return LmdbError("mdb_txn_begin", rc);
  }
  Txn txn(raw);
  for (int b = 0; b < 2; ++b) {
    int rc = mdb_dbi_open(txn.get(), kBucketNames[b], create ? MDB_CREATE : 0, &dbi_[b]);
    // A store opened read-only may lack a bucket. has_bucket_ then stays false, which Read answers
    // with found = false and WriteTxn with an error.
    if (rc == MDB_NOTFOUND && !create) continue;
    if (rc != 0) return LmdbError(std::string("open bucket ") + kBucketNames[b], rc);
    has_bucket_[b] = true;
  }
  // The handles in dbi_ outlive the transaction only if it commits; an abort would close them, so
  // the read-only case commits too.
  if (int rc = txn.Commit(); rc != 0) return LmdbError("commit buckets", rc);
  return {};
}

Error IndexStore::WriteTxn(Bucket bucket, std::vector<PendingAdd*>& batch) {
  std::unique_lock guard(txn_lock_);
  if (closed_) return Error::New("index store " + path_ + " is closed");
  int b = Index(bucket);
  if (!has_bucket_[b]) return Error::New(std::string("bucket ") + kBucketNames[b] + " not found");
  while (true) {
    // Stays 0 for failures outside mdb_put and the commit, so those return at once instead of
    // growing the map.
    int lmdbRc = 0;
    Error err = AppendTxn(b, batch, lmdbRc);
    if (lmdbRc != MDB_MAP_FULL) return err;
    // A store that outgrew its map would refuse every later registration.
    // The failed attempt is aborted and the exclusive lock keeps every other
    // transaction out, so the map may grow and the batch is stored afresh.
    if (Error grown = GrowMap()) return grown;
  }
}

Error IndexStore::GrowMap() {
  MDB_envinfo info{};
  if (int rc = mdb_env_info(env_, &info); rc != 0) return LmdbError("mdb_env_info", rc);
  // Keeps the doubling below from wrapping size_t.
  if (info.me_mapsize > std::numeric_limits<size_t>::max() / 2) {
    return Error::New("index store " + path_ + ": map cannot grow further");
  }
  if (int rc = mdb_env_set_mapsize(env_, info.me_mapsize * 2); rc != 0) {
    return LmdbError("mdb_env_set_mapsize", rc);
  }
  return {};
}

Error IndexStore::AppendTxn(int b, std::vector<PendingAdd*>& batch, int& lmdbRc) {
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &raw); rc != 0) {
    return LmdbError("mdb_txn_begin", rc);
  }
  Txn txn(raw);

  // The next sequence number is the last key plus one: pointers are never
  // deleted, so it never repeats.
  uint64_t last = 0;
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), dbi_[b], &cursor); rc != 0) {
    return LmdbError("mdb_cursor_open", rc);
  }
  MDB_val key{}, val{};
  int rc = mdb_cursor_get(cursor, &key, &val, MDB_LAST);
  mdb_cursor_close(cursor);
  // The key's bytes lie in the map and stay readable after the cursor is closed, because the
  // transaction is still open. An empty bucket leaves last at 0, so its first pointer is 1.
  if (rc == 0) {
    if (key.mv_size != 4) {
      return Error::Format("bucket %s holds a key of %zu bytes", kBucketNames[b], key.mv_size);
    }
    last = be::GetU32(static_cast<const uint8_t*>(key.mv_data));
  } else if (rc != MDB_NOTFOUND) {
    return LmdbError("read last key", rc);
  }
  // Checked for the whole batch before anything is stored. With last = 7 and three values the
  // pointers are 8, 9 and 10; the 64-bit sum cannot wrap where a 32-bit one could.
  if (last + batch.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::Format("bucket %s has no pointers left", kBucketNames[b]);
  }

  for (PendingAdd* add : batch) {
    uint8_t keyBytes[4];
    auto pointer = static_cast<uint32_t>(++last);
    be::PutU32(keyBytes, pointer);
    MDB_val k{sizeof keyBytes, keyBytes};
    MDB_val v{add->value.size(), const_cast<char*>(add->value.data())};
    // MDB_APPEND demands keys in ascending byte order. Big-endian keys sort bytewise as they do
    // numerically, so the growing pointers satisfy it.
    if (int prc = mdb_put(txn.get(), dbi_[b], &k, &v, MDB_APPEND); prc != 0) {
      lmdbRc = prc;
      return LmdbError(std::string("store in ") + kBucketNames[b], prc);
    }
    // Provisional until the commit: after a full map the next attempt starts from the same last
    // key and sets the pointer again.
    add->pointer = pointer;
  }
  if (int crc = txn.Commit(); crc != 0) {
    lmdbRc = crc;
    return LmdbError("commit", crc);
  }
  return {};
}

Result<uint32_t> IndexStore::Add(Bucket bucket, std::string_view value) {
  PendingAdd add;
  add.value = value;
  std::vector<PendingAdd*> one{&add};
  if (Error err = WriteTxn(bucket, one)) return err;
  return add.pointer;
}

Result<uint32_t> IndexStore::BatchAdd(Bucket bucket, std::string_view value) {
  int b = Index(bucket);
  // Lives on this caller's stack while the queue and the leader's batch point to it, so the
  // function must not return before done is set.
  PendingAdd add;
  add.value = value;
  std::unique_lock lk(batch_lock_);
  batch_queue_[b].push_back(&add);
  // Whoever finds no commit under way commits everything queued so far;
  // the others wait for it.
  while (!add.done) {
    if (batch_leader_[b]) {
      batch_done_.wait(lk);
      continue;
    }
    batch_leader_[b] = true;
    // This caller's own entry is in the queue: had another leader taken it, the leader flag would
    // stay set until done was. One commit therefore ends the loop for the leader.
    std::vector<PendingAdd*> batch = std::exchange(batch_queue_[b], {});
    // Callers can queue behind the running commit while the lock is free; their entries form the
    // next batch.
    lk.unlock();
    Error err = WriteTxn(bucket, batch);
    lk.lock();
    for (PendingAdd* p : batch) {
      // The batch is one transaction, so a failure applies to every value in it.
      p->err = err;
      p->done = true;
    }
    batch_leader_[b] = false;
    // Both buckets share this condition variable, so the woken threads recheck their own done and
    // leader flags.
    batch_done_.notify_all();
  }
  if (add.err) return add.err;
  return add.pointer;
}

Lookup<std::string> IndexStore::Read(Bucket bucket, uint32_t pointer) {
  Lookup<std::string> out;
  std::shared_lock guard(txn_lock_);
  if (closed_) {
    out.err = Error::New("index store " + path_ + " is closed");
    return out;
  }
  int b = Index(bucket);
  if (!has_bucket_[b]) return out;
  MDB_txn* raw = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw); rc != 0) {
    out.err = LmdbError("mdb_txn_begin", rc);
    return out;
  }
  Txn txn(raw);
  uint8_t keyBytes[4];
  be::PutU32(keyBytes, pointer);
  MDB_val k{sizeof keyBytes, keyBytes};
  MDB_val v{};
  int rc = mdb_get(txn.get(), dbi_[b], &k, &v);
  if (rc == MDB_NOTFOUND) return out;
  if (rc != 0) {
    out.err = LmdbError(std::string("read from ") + kBucketNames[b], rc);
    return out;
  }
  // Copied while the transaction is open, since mv_data points into the map. On return txn is
  // destroyed before guard, so the read has ended when a writer or Close gets the lock.
  out.value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
  out.found = true;
  return out;
}

Error IndexStore::Close() {
  std::unique_lock guard(txn_lock_);
  if (closed_) return Error::New("index store " + path_ + " is closed");
  closed_ = true;
  // The exclusive lock has waited out running transactions, which mdb_env_close requires. The file
  // lock is released afterwards, so another opener cannot get in while the environment is still
  // open.
  mdb_env_close(env_);
  env_ = nullptr;
  return file_lock_.Release();
}

}  // namespace ruxo::blockmap
