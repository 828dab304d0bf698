// An object store whose answers a test scripts per attempt, to inject
// failures that a real peer cannot be made to produce on cue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "objectio/object_io.h"

namespace ruxo::cloudio::testing {

struct FakeStore {
  // Called with the 0-based number of the call across all handles.
  std::function<Result<int64_t>(int call, std::span<uint8_t> buf)> read_part;
  std::function<Result<int64_t>(int call)> fwrite;
  std::atomic<int> read_calls{0};
  std::atomic<int> write_calls{0};
};

class FakeObject final : public objectio::ObjectIO {
 public:
  FakeObject(FakeStore* store, std::string address) : store_(store), address_(std::move(address)) {}
  const std::string& Address() const override { return address_; }
  Error Delete() override { return Unused(); }
  Error FRead(const std::string&) override { return Unused(); }
  Error FReadPart(const std::string&, int64_t, int64_t) override { return Unused(); }
  Result<int64_t> FWrite(const std::string&) override { return store_->fwrite(store_->write_calls++); }
  Result<int64_t> Read(std::span<uint8_t>) override { return Unused(); }
  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t, int64_t) override {
    return store_->read_part(store_->read_calls++, buf);
  }
  Result<objectio::StatInfo> Stat() override { return Unused(); }
  Result<int64_t> Write(std::span<const uint8_t>) override { return Unused(); }

 private:
  static Error Unused() { return Error::New("not used by the utility"); }
  FakeStore* store_;
  std::string address_;
};

class FakeFactory final : public objectio::ObjectIOFactory {
 public:
  explicit FakeFactory(FakeStore* store) : store_(store) {}
  std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override {
    return std::make_unique<FakeObject>(store_, address);
  }

 private:
  FakeStore* store_;
};

}  // namespace ruxo::cloudio::testing
