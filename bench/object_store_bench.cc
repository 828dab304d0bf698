// Throughput of our S3 and Azure clients against a peer on loopback:
// uploads of staged object files (FWrite) and ranged reads (ReadPart) from
// many threads sharing one factory, as a device's upload and download
// threads do. bench/object_store.sh runs it next to the reference SDKs.
//
//   object_store_bench --backend s3|azure --port P [--threads 16]
//       [--uploads 64] [--object-mib 16] [--reads 4096] [--range-kib 128]
// Prints one line per phase: "ours <backend> upload|read <MiB/s> <ops/s>".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"
#include "common/fileio.h"

namespace {

using ruxo::cloudio::NewAWSFactory;
using ruxo::cloudio::NewAzureFactory;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string backend = "s3";
  int port = 0;
  int threads = 16;
  int uploads = 64;
  int object_mib = 16;
  int reads = 4096;
  int range_kib = 128;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--backend") a.backend = v;
    else if (k == "--port") a.port = std::atoi(v.c_str());
    else if (k == "--threads") a.threads = std::atoi(v.c_str());
    else if (k == "--uploads") a.uploads = std::atoi(v.c_str());
    else if (k == "--object-mib") a.object_mib = std::atoi(v.c_str());
    else if (k == "--reads") a.reads = std::atoi(v.c_str());
    else if (k == "--range-kib") a.range_kib = std::atoi(v.c_str());
  }
  return a;
}

// The objects are reused across uploads so that the peer's store stays small.
std::string ObjectName(int i) { return "bench/object-" + std::to_string(i % 32); }

// Runs `total` operations over `threads` threads; returns seconds taken, or
// a negative value after a failure.
template <typename Op>
double RunParallel(int threads, int total, Op op) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      for (int i; (i = next.fetch_add(1)) < total && !failed;) {
        if (ruxo::Error e = op(i, rng)) {
          std::fprintf(stderr, "operation %d failed: %s\n", i, e.c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed ? -1 : secs;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (a.port <= 0) {
    std::fprintf(stderr, "usage: %s --backend s3|azure --port P [...]\n", argv[0]);
    return 2;
  }
  std::unique_ptr<ruxo::objectio::ObjectIOFactory> factory;
  if (a.backend == "s3") {
    factory = std::move(NewAWSFactory({.endpoint = "127.0.0.1:" + std::to_string(a.port),
                                       .access_key = "S3RVER",
                                       .secret_key = "S3RVER",
                                       .bucket = "bench",
                                       .write_timeout = 300,
                                       .read_timeout = 300})
                            .value);
  } else {
    auto f = NewAzureFactory(
        {.endpoint = "localhost:" + std::to_string(a.port),
         .access_key = "devstoreaccount1",
         .secret_key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==",
         .bucket = "bench",
         .write_timeout = 300,
         .read_timeout = 300});
    if (!f.ok()) {
      std::fprintf(stderr, "%s\n", f.err.c_str());
      return 1;
    }
    factory = std::move(f.value);
  }

  // One staged file per thread, as the upload threads each send their own.
  const size_t object_size = static_cast<size_t>(a.object_mib) << 20;
  char dir_template[] = "/tmp/ruxo-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  std::string dir = dir_template;
  std::vector<std::string> staged;
  {
    std::vector<uint8_t> data(object_size);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    for (int t = 0; t < a.threads; ++t) {
      std::string path = dir + "/staged-" + std::to_string(t);
      auto fd = ruxo::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!fd.ok() || ruxo::WriteFull(fd.value.get(), data.data(), data.size())) return 1;
      staged.push_back(path);
    }
  }

  double up = RunParallel(a.threads, a.uploads, [&](int i, std::mt19937_64&) -> ruxo::Error {
    auto r = factory->New(ObjectName(i))->FWrite(staged[static_cast<size_t>(i) % staged.size()]);
    return r.err;
  });
  const int objects = std::min(a.uploads, 32);
  const int64_t range = int64_t{a.range_kib} << 10;
  double rd = -1;
  if (up > 0) {
    rd = RunParallel(a.threads, a.reads, [&](int, std::mt19937_64& rng) -> ruxo::Error {
      std::vector<uint8_t> buf(static_cast<size_t>(range));
      int obj = static_cast<int>(rng() % static_cast<uint64_t>(objects));
      int64_t start = static_cast<int64_t>(rng() % (object_size / static_cast<size_t>(range))) * range;
      auto r = factory->New(ObjectName(obj))->ReadPart(buf, start, start + range - 1);
      return r.err;
    });
  }
  for (const auto& p : staged) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
  if (up < 0 || rd < 0) return 1;
  std::printf("ours %s upload %.1f MiB/s %.1f ops/s\n", a.backend.c_str(),
              a.uploads * static_cast<double>(a.object_mib) / up, a.uploads / up);
  std::printf("ours %s read %.1f MiB/s %.1f ops/s\n", a.backend.c_str(),
              a.reads * static_cast<double>(range) / (1 << 20) / rd, a.reads / rd);
  return 0;
}
