// The files of one whole-road run in one directory: the record index and
// record file every device shares, the staging and log directories, the
// local object directory, and each device's own binary block map, object
// cache and clone data file. Specifications come out as the JSON text the
// REST API takes.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace ruxo::e2e {

// Where a device's objects go.
struct ObjectStore {
  std::string offloadfmt;  // "fileobjects" or "cloudobjects"
  std::string objectroot;
  std::string objectdir;
  std::string provider{};  // the rest only for "cloudobjects"
  std::string endpoint{};
  std::string accesskey{};
  std::string secretkey{};
  std::string bucketname{};
};

// S3 at `endpoint` ("http://127.0.0.1:PORT"), path-style, bucket `bucket`.
ObjectStore S3Store(const std::string& endpoint, const std::string& bucket,
                    const std::string& accesskey, const std::string& secretkey);

class RoadFiles {
 public:
  // Lays out `dir` (which must exist) and its subdirectories.
  static Result<RoadFiles> Make(const std::string& dir);

  // Objects in dir/objects/road.
  ObjectStore LocalStore() const;
  // A new offload named `device` (its own block map and object cache file);
  // `base` starts the index store.
  std::string OffloadSpec(const ObjectStore& store, uint64_t size, const std::string& device,
                          bool base) const;
  // A restore of everything offloaded so far, with its own object cache and
  // clone data file.
  std::string RestoreSpec(const ObjectStore& store, uint64_t size, const std::string& device) const;

  std::string BlockMapFile(const std::string& device) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string Spec(const ObjectStore& store, uint64_t size, const std::string& device,
                   const std::string& operation) const;
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace ruxo::e2e
