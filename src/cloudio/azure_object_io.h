// The ObjectIO back-end for Azure Blob storage: one shared client per
// factory (one account, one container), one Azure handle per blob name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloudio/azure_client.h"
#include "cloudio/body_sinks.h"
#include "cloudio/cloud_settings.h"
#include "cloudio/object_transfer.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// What a factory hands to each of its handles.
struct AzureSettings {
  std::shared_ptr<const AzureBlobClient> client;
  std::string container;
  uint64_t write_timeout = 0;  // service time-out of puts and deletes, seconds
  uint64_t read_timeout = 0;   // service time-out of gets and properties
};

class AzureFactory : public objectio::ObjectIOFactory {
 public:
  explicit AzureFactory(AzureSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override;
  int64_t CombinedReadBytes() const override { return kCombinedReadBytes; }

 private:
  AzureSettings settings_;
};

class Azure : public objectio::ObjectIO {
 public:
  Azure(std::string address, AzureSettings settings) : address_(std::move(address)), s_(std::move(settings)) {}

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

 private:
  std::string address_;
  AzureSettings s_;
};

// "DefaultEndpointsProtocol=%s;AccountName=%s;AccountKey=%s;EndpointSuffix=%s;"
// with "https" or "http". Holds the key: hand it only to the client.
std::string AzureConnectionText(const std::string& endpoint, const std::string& accountName,
                                const std::string& secretKey, bool useSSL);

// The Azure factory for the account `accessKey` (key `secretKey`) under the
// endpoint suffix `endpoint`, container `bucket`; the logging settings are
// not used. Fails only when the connection text is refused (no name, a key
// that is not base64); sends nothing.
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAzureFactory(const CloudSettings& settings);

// A factory from a full connection string (e.g. with BlobEndpoint), with
// explicit HTTP settings.
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAzureFactoryFromConnectionString(
    const std::string& connection_string, const std::string& bucket, uint64_t write_timeout,
    uint64_t read_timeout, HttpSettings http = {});

}  // namespace ruxo::cloudio
