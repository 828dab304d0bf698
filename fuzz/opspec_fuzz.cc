// The device specification from a request body: decoded, defaults filled,
// logged and checked as a device creation does, without building a device;
// its logged form is read back too.
// The checks touch the file system, so the paths they create or remove are
// kept inside a private temporary directory, and the object cache file is
// only made when small; every other path is only examined.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fileio.h"
#include "common/logger.h"
#include "ruxo/driver/brevon/opspec.h"
#include "support/tempdir.h"

namespace {

using ruxo::brevon::OpSpec;

constexpr uint64_t kMaxCacheFileBytes = 1 << 20;

const ruxo::testing::TempDir& Scratch() {
  static const ruxo::testing::TempDir dir;
  if (dir.path().empty()) std::abort();
  return dir;
}

// The cache file size the checks would allocate.
uint64_t CacheFileBytes(const OpSpec& spec) {
  const auto& o = spec.options;
  const uint64_t blocks = spec.IsRestore() ? o.restore_cache_blocks : o.offload_cache_blocks;
  return blocks * o.blocksize_bytes;
}

// Points what the checks create or remove into the scratch directory.
void ConfineToScratch(OpSpec& spec) {
  auto& m = spec.metadata;
  if (m.tempdir.empty()) m.tempdir = Scratch().path();
  const bool small = CacheFileBytes(spec) <= kMaxCacheFileBytes;
  m.object_cache_file = m.object_cache_file.empty() || !small ? "" : Scratch().File("cache");
}

// The logged form of a specification never shows the secret key, and reads
// back as the same specification: no field is lost or changed by the round.
void CheckLogForm(const OpSpec& spec) {
  const nlohmann::ordered_json logged = ruxo::brevon::OpSpecToLogJson(spec);
  if (logged.at("backend").at("secretkey") != "***") __builtin_trap();
  std::string text;
  try {
    text = logged.dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return;  // not UTF-8: the log repairs such texts, so they cannot read back equal
  }
  if (ruxo::brevon::OpSpecToLogJson(ruxo::brevon::DecodeOpSpec(text)) != logged) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  OpSpec spec = ruxo::brevon::DecodeOpSpec(body);
  CheckLogForm(spec);
  ruxo::brevon::parseConfig(spec);
  static ruxo::LineLogger discard(ruxo::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), false);
  (void)ruxo::brevon::logSpec(discard, spec);
  ConfineToScratch(spec);
  (void)ruxo::brevon::validate(spec);
  std::error_code ec;
  std::filesystem::remove(Scratch().File("cache"), ec);
  return 0;
}
