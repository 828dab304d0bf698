// The ObjectIO back-end for S3-compatible object storage: one shared client
// per factory, one AWS handle per object key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloudio/body_sinks.h"
#include "cloudio/cloud_settings.h"
#include "cloudio/object_transfer.h"
#include "cloudio/s3_client.h"
#include "common/logger.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// What a factory hands to each of its handles.
struct AWSSettings {
  std::shared_ptr<const S3Client> client;
  std::string bucket;
  int64_t write_timeout = 0;  // seconds allowed for a put
  int64_t read_timeout = 0;   // seconds allowed for a get, its body included
  bool log_request = false;    // a start and an end line per request
  LineLogger* logger = nullptr;
};

class AWSFactory : public objectio::ObjectIOFactory {
 public:
  explicit AWSFactory(AWSSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override;
  int64_t CombinedReadBytes() const override { return kCombinedReadBytes; }

 private:
  AWSSettings settings_;
};

class AWS : public objectio::ObjectIO {
 public:
  AWS(std::string address, AWSSettings settings) : address_(std::move(address)), s_(std::move(settings)) {}

  const std::string& Address() const override { return address_; }
  Error Delete() override;
  Error FRead(const std::string& local_file) override;
  Error FReadPart(const std::string& local_file, int64_t start, int64_t end) override;
  Result<int64_t> FWrite(const std::string& local_file) override;
  Result<int64_t> Read(std::span<uint8_t> buf) override;
  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) override;
  // One ranged get for all the parts.
  Error ReadParts(std::span<const std::span<uint8_t>> parts, int64_t start,
                  const PartFilled& filled) override;
  Result<objectio::StatInfo> Stat() override;
  Result<int64_t> Write(std::span<const uint8_t> buf) override;

  // A get of the whole object (no range) or of `range`, into the buffer or
  // the local file.
  Result<int64_t> ReadWithOptions(std::span<uint8_t> buf, std::optional<ByteRange> range);
  Error FReadWithOptions(const std::string& local_file, std::optional<ByteRange> range);

 private:
  // One traced GET of the object, or of `range`, into `sink`.
  HttpOutcome Get(std::optional<ByteRange> range, BodySink* sink);

  std::string address_;
  AWSSettings s_;
};

// The S3 factory. `endpoint` is "host[:port]" (the scheme follows use_ssl) or
// a full "scheme://host[:port]"; with provider "aws" the endpoint and region
// follow the public provider's naming (see ResolveS3Endpoint). Requests are
// path-style and signed for that region with the static credentials.
// Never fails.
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAWSFactory(const CloudSettings& settings);

// The same with explicit HTTP settings (trusted roots, low-speed limit).
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAWSFactoryWithHttp(const CloudSettings& settings,
                                                                         HttpSettings http);

}  // namespace ruxo::cloudio
