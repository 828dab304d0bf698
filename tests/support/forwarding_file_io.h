// A local file as an ObjectIO that forwards every operation to the real
// FileIO, for tests that watch or cut short some of them: derive and
// override those.
#pragma once

#include <string>
#include <utility>

#include "objectio/file_io.h"

namespace ruxo::testing {

class ForwardingFileIO : public objectio::ObjectIO {
 public:
  explicit ForwardingFileIO(std::string address) : file_(std::move(address)) {}

  const std::string& Address() const override { return file_.Address(); }
  Error Delete() override { return file_.Delete(); }
  Error FRead(const std::string& f) override { return file_.FRead(f); }
  Error FReadPart(const std::string& f, int64_t s, int64_t e) override {
    return file_.FReadPart(f, s, e);
  }
  Result<int64_t> FWrite(const std::string& f) override { return file_.FWrite(f); }
  Result<int64_t> Read(std::span<uint8_t> buf) override { return file_.Read(buf); }
  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t s, int64_t e) override {
    return file_.ReadPart(buf, s, e);
  }
  void Prefetch(int64_t s, int64_t e) override { file_.Prefetch(s, e); }
  Result<objectio::StatInfo> Stat() override { return file_.Stat(); }
  Result<int64_t> Write(std::span<const uint8_t> buf) override { return file_.Write(buf); }

 private:
  objectio::FileIO file_;
};

}  // namespace ruxo::testing
