// The local-file back-end: the address of an object is a file path, absolute
// or relative to the working directory. Each operation opens the file anew
// and closes it before returning. Created files get mode 0666 less the umask.
#pragma once

#include <memory>
#include <string>

#include "objectio/object_io.h"

namespace ruxo::objectio {

class FileIO final : public ObjectIO {
 public:
  explicit FileIO(std::string address) : address_(std::move(address)) {}

  const std::string& Address() const override { return address_; }
  Error Delete() override;
  Error FRead(const std::string& local_file) override;
  // A range running past the end of the file fails with ErrEOF() and leaves
  // `local_file` created and empty.
  Error FReadPart(const std::string& local_file, int64_t start, int64_t end) override;
  Result<int64_t> FWrite(const std::string& local_file) override;
  Result<int64_t> Read(std::span<uint8_t> buf) override;
  // Reads buf.size() bytes at `start`; `end` is not consulted (callers pass
  // start + buf.size() - 1).
  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) override;
  // Starts the kernel's read of the range into the page cache without
  // waiting for it.
  void Prefetch(int64_t start, int64_t end) override;
  Result<StatInfo> Stat() override;
  Result<int64_t> Write(std::span<const uint8_t> buf) override;

 private:
  std::string address_;
};

class FileIOFactoryType final : public ObjectIOFactory {
 public:
  std::unique_ptr<ObjectIO> New(const std::string& address) const override {
    return std::make_unique<FileIO>(address);
  }
};

}  // namespace ruxo::objectio
