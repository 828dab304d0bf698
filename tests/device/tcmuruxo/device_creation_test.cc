// Device creation requests that ask for more than the host can give: each is
// refused with a message naming what was wrong, soon, without filling memory
// or disk, and the next creation works. Every request runs in a child under
// resource limits and a time limit; the disk-filling cases run inside a small
// file system of their own.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/limited_child.h"
#include "support/process_threads.h"

namespace ruxo::tcmuruxo::testing {
namespace {

using Json = nlohmann::ordered_json;
using ruxo::testing::ChildLimits;
using ruxo::testing::RunLimitedChild;
using ruxo::testing::SettledThreadCount;
using ruxo::testing::ThreadCount;

// The routes without a listener: the requests are served in forked
// children, and a process forks soundly only while it runs one thread.
class DeviceCreationTest : public ServiceFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("objects"));
    RegisterRestRoutes(router_);
  }

  HttpResponse Post(const std::string& body) const {
    HttpRequest request{"POST", "/devices", {}, body, {}};
    HttpResponse response;
    router_.Serve(request, response);
    return response;
  }

  // "" when the answer has `status` and its body holds `text`.
  static std::string Check(const HttpResponse& answer, int status, const std::string& text) {
    if (answer.status == status && answer.body.find(text) != std::string::npos) return "";
    return "answer " + std::to_string(answer.status) + " " + answer.body + " (wanted " +
           std::to_string(status) + " with \"" + text + "\")";
  }

  // A specification of a new device, changed by `change`.
  std::string Spec(const std::function<void(Json&)>& change) {
    Json spec = Json::parse(DeviceSpecJson());
    change(spec);
    return spec.dump();
  }
};

struct RefusedCase {
  const char* name;
  std::function<void(Json&)> change;
  const char* message;  // part of the answer's error text
};

TEST_F(DeviceCreationTest, RefusedSpecificationsAnswerSoonNamingTheField) {
  std::filesystem::create_directories(dir_.File("escape"));
  const std::vector<RefusedCase> cases = {
      {"100000 upload threads", [](Json& s) { s["options"]["offload_num_threads"] = 100000; },
       "ERR: 'offload_num_threads' (100000) must be at most 1024"},
      {"100000 download threads", [](Json& s) { s["options"]["download_num_threads"] = 100000; },
       "ERR: 'download_num_threads' (100000) must be at most 1024"},
      {"four billion special blocks",
       [](Json& s) { s["special_blocks"] = Json::array({{{"start", 1}, {"count", 4294967295u}}}); },
       "ERR: 'special_blocks' name 4294967295 blocks"},
      {"one-byte blocks", [](Json& s) { s["options"]["blocksize_bytes"] = 1; },
       "ERR: 'blocksize_bytes' (1) must be at least 512"},
      {"a dirty-block queue of 4 TiB",
       [](Json& s) { s["options"]["cachesize_num_blocks"] = int64_t{1} << 30; },
       "ERR: 'cachesize_num_blocks' (1073741824) must be at most"},
      {"a flush interval past any clock",
       [](Json& s) {
         s["options"]["log_message_flush_interval_secs"] = std::numeric_limits<int64_t>::max();
       },
       "ERR: 'log_message_flush_interval_secs' (9223372036854775807) must be at most"},
      {"object files outside the object root",
       [](Json& s) { s["backend"]["objectdir"] = "../escape"; },
       "ERR: 'objectdir' (../escape) must not contain a '..' element"},
      {"objects in another bucket",
       [](Json& s) {
         s["backend"] = {{"offloadfmt", "cloudobjects"}, {"endpoint", "127.0.0.1:1"},
                         {"accesskey", "a"}, {"secretkey", "s"}, {"bucketname", "b"},
                         {"provider", "s3"}, {"objectroot", "root"},
                         {"objectdir", "../../other/x"}};
       },
       "ERR: 'objectdir' (../../other/x) must not contain a '..' element"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = Spec(c.change);
    const std::string valid = DeviceSpecJson();
    EXPECT_EQ(RunLimitedChild(ChildLimits{}, [&] {
                if (std::string err = Check(Post(refused), 500, c.message); !err.empty()) {
                  return err;
                }
                // The host goes on creating devices.
                std::string err = Check(Post(valid), 201, "\"id\"");
                Devices().Clear();
                return err;
              }),
              "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.File("escape")));
}

// The thread that cannot be started fails its own creation only: the
// threads started before it are stopped and joined, the block map file it
// made is removed, and the next request succeeds once threads can be had.
TEST_F(DeviceCreationTest, AThreadTheSystemRefusesFailsThatCreationOnly) {
  if (ruxo::testing::kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizers need the memory the limit takes away";
  }
  std::string made;
  const std::string body = Spec([&](Json& s) {
    s["options"]["offload_num_threads"] = 1024;
    s["options"]["download_num_threads"] = 1024;
    made = s["metadata"]["blockmap_file"];
  });
  const std::string next = Spec([](Json& s) {
    s["options"]["offload_num_threads"] = 1024;
    s["options"]["download_num_threads"] = 1024;
  });
  EXPECT_EQ(RunLimitedChild(ChildLimits{}, [&]() -> std::string {
              const size_t threads = SettledThreadCount();
              // Room for a few dozen thread stacks, not for 2048.
              if (!ruxo::testing::CapMemory(uint64_t{512} << 20)) return "cannot cap";
              const HttpResponse refused = Post(body);
              if (!ruxo::testing::LiftMemoryCap()) return "cannot lift the cap";
              if (std::string err = Check(refused, 500, "cannot start a thread"); !err.empty()) {
                return err;
              }
              if (SettledThreadCount() != threads) return "threads left running";
              if (std::filesystem::exists(made)) return "the block map file it made stayed";
              std::string err = Check(Post(next), 201, "\"id\"");
              Devices().Clear();
              return err;
            }),
            "");
}

// Mounts a tmpfs of `bytes` at `dir` in a mount namespace of the calling
// process's own, so that it vanishes with the process.
std::string MountSmallFileSystem(const std::string& dir, uint64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "private mounts: " + std::string(std::strerror(errno));
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return "tmpfs: " + std::string(std::strerror(errno));
  }
  return "";
}

uint64_t UsedBytes(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::numeric_limits<uint64_t>::max();
  return (fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

TEST_F(DeviceCreationTest, AnObjectCacheTheFileSystemCannotHoldIsRefusedAndNothingStays) {
  const std::string small = dir_.File("small");
  std::filesystem::create_directories(small);
  const std::string cache = small + "/objcache";
  auto inSmall = [&](uint64_t blocks) {
    return Spec([&](Json& s) {
      s["metadata"]["object_cache_file"] = cache;
      s["options"]["offload_cache_blocks"] = blocks;
    });
  };
  const std::string huge = inSmall(4294967295u);  // 16 TiB of 4 KiB blocks
  const std::string fits = inSmall(1024);         // 4 MiB
  const std::string beyondFileLimit = inSmall(1024);
  EXPECT_EQ(RunLimitedChild(ChildLimits{}, [&]() -> std::string {
              if (std::string err = MountSmallFileSystem(small, uint64_t{16} << 20); !err.empty()) {
                return err;
              }
              if (std::string err = Check(Post(huge), 500,
                                          "ERR: Error in pre-allocating space for object cache "
                                          "file, size: 17592186040320");
                  !err.empty()) {
                return err;
              }
              if (std::filesystem::exists(cache)) return "the refused cache file stayed";
              if (UsedBytes(small) > (uint64_t{1} << 20)) return "space stayed allocated";

              // An allocation that fails part-way (here at the file size
              // limit) removes the file too.
              ::signal(SIGXFSZ, SIG_IGN);
              const rlimit low{uint64_t{1} << 20, uint64_t{256} << 20};
              if (::setrlimit(RLIMIT_FSIZE, &low) != 0) return "cannot lower the file size limit";
              if (std::string err = Check(Post(beyondFileLimit), 500, "pre-allocating space");
                  !err.empty()) {
                return err;
              }
              if (std::filesystem::exists(cache)) return "the partly allocated cache file stayed";
              const rlimit back{uint64_t{256} << 20, uint64_t{256} << 20};
              if (::setrlimit(RLIMIT_FSIZE, &back) != 0) return "cannot raise the file size limit";

              std::string err = Check(Post(fits), 201, "\"id\"");
              Devices().Clear();
              return err;
            }),
            "");
}

// Linear-time reading keeps what the reader does: unknown keys are ignored,
// names match without regard to case, the last match wins.
TEST_F(DeviceCreationTest, ABodyWithFortyThousandKeysIsReadLikeOneWithout) {
  std::string body = Spec([](Json& s) { s["COMMENT"] = "the last comment"; });
  std::string unknown;
  for (int i = 0; i < 40000; ++i) {
    unknown += "\"unknown_" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  const std::string options = "\"options\":{";
  body.insert(body.find(options) + options.size(), unknown);
  EXPECT_EQ(RunLimitedChild(ChildLimits{}, [&]() -> std::string {
              const HttpResponse created = Post(body);
              if (std::string err = Check(created, 201, "\"id\""); !err.empty()) return err;
              const int64_t id = Json::parse(created.body).value("id", int64_t{0});
              HttpRequest get{"GET", "/devices/" + std::to_string(id), {}, "", {}};
              HttpResponse status;
              router_.Serve(get, status);
              Devices().Clear();
              return Check(status, 200, "\"comment\":\"the last comment\"");
            }),
            "");
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
