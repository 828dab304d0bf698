/*
 * Turns each ObjectIO call on a blob into a request through the client that the factory's handles
 * share, with the blob's name and the container from the settings. Downloads stream into a sink
 * that the method sets up first and asks for its verdict with Finish once the request is over. A
 * request error takes precedence over the sink's own complaint. The functions at the end build the
 * factory, and both go through a connection string.
 */
#include "cloudio/azure_object_io.h"

#include "cloudio/object_key.h"
#include "cloudio/object_transfer.h"
#include "common/logger.h"

namespace ruxo::cloudio {

namespace {

// The range of ReadPart and FReadPart: an end of 0 asks for everything from
// start to the blob's end.
Result<ByteRange> PartRange(int64_t start, int64_t end) {
  // An open end turns (100, 0) into "bytes=100-" and (0, 0) into the whole blob, so the pair (0,
  // 0) cannot stand for the first byte alone. A negative start goes on to CheckRange with its end
  // unchanged.
  if (end == 0 && start >= 0) return ByteRange{start, std::nullopt};
  if (Error e = CheckRange(start, end)) return e;
  return ByteRange{start, end};
}

}  // namespace

std::unique_ptr<objectio::ObjectIO> AzureFactory::New(const std::string& address) const {
  // The handle gets its own copy of the settings, and with it a share of the client, so it can
  // outlive the factory.
  return std::make_unique<Azure>(ObjectKeyOf(address), settings_);
}

Result<int64_t> Azure::Write(std::span<const uint8_t> buf) {
  HttpOutcome out = s_.client->PutBlockBlob(s_.container, address_, RequestBody::Bytes(buf), s_.write_timeout);
  if (out.err) return Result<int64_t>(0, out.err);
  return static_cast<int64_t>(buf.size());
}

Result<int64_t> Azure::FWrite(const std::string& local_file) {
  // This object owns the descriptor and must stay alive until the put returns, because the request
  // body is given only the raw descriptor and the size.
  Result<UploadFile> file = OpenUploadFile(local_file);
  if (!file.ok()) return Result<int64_t>(0, file.err);
  HttpOutcome out = s_.client->PutBlockBlob(s_.container, address_,
                                            RequestBody::File(file.value.fd.get(), file.value.size),
                                            s_.write_timeout);
  if (out.err) return Result<int64_t>(0, out.err);
  return file.value.size;
}

Result<int64_t> Azure::Read(std::span<uint8_t> buf) {
  // A blob longer than the buffer is cut to the buffer without an error, and a shorter one gives
  // its count without an end-of-file mark, unlike ReadPart. Only an empty blob read into a buffer
  // with room gives ErrEOF.
  BufferSink sink(buf, std::nullopt);
  HttpOutcome out = s_.client->GetBlob(s_.container, address_, std::nullopt, &sink, s_.read_timeout);
  if (out.err) return Result<int64_t>(0, out.err);
  return sink.Finish();
}

Result<int64_t> Azure::ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) {
  Result<ByteRange> range = PartRange(start, end);
  if (!range.ok()) return Result<int64_t>(0, range.err);
  BufferSink sink(buf, range.value);
  HttpOutcome out = s_.client->GetBlob(s_.container, address_, range.value, &sink, s_.read_timeout);
  if (out.err) {
    // A range that starts at or past the end: nothing is left to read.
    if (RangeNotSatisfiable(out)) return Result<int64_t>(0, ErrEOF());
    return Result<int64_t>(0, out.err);
  }
  Result<int64_t> copied = sink.Finish();
  if (!copied.ok()) return Result<int64_t>(0, copied.err);
  // A short read carries both a count and ErrEOF: 40 bytes for a buffer of 100 give 40 with
  // ErrEOF. Callers must therefore look at the value even when the error is set.
  if (copied.value < static_cast<int64_t>(buf.size())) copied.err = ErrEOF();
  return copied;
}

Error Azure::FRead(const std::string& local_file) {
  FileSink sink(local_file, std::nullopt);
  HttpOutcome out = s_.client->GetBlob(s_.container, address_, std::nullopt, &sink, s_.read_timeout);
  // Finish comes before the look at the request's error because it also closes the file. If both
  // report an error, the request's is returned, since a broken transfer may also look like a body
  // cut short.
  Error cut = sink.Finish();
  return out.err ? out.err : cut;
}

Error Azure::ReadParts(std::span<const std::span<uint8_t>> parts, int64_t start,
                       const PartFilled& filled) {
  // GetParts supplies the range and the sink; the lambda adds only what is particular to this
  // blob, so the filling and reporting of parts stays out of this class.
  return GetParts(parts, start, filled, [&](const ByteRange& range, BodySink* sink) {
    return s_.client->GetBlob(s_.container, address_, range, sink, s_.read_timeout);
  });
}

Error Azure::FReadPart(const std::string& local_file, int64_t start, int64_t end) {
  Result<ByteRange> range = PartRange(start, end);
  if (!range.ok()) return range.err;
  FileSink sink(local_file, range.value);
  HttpOutcome out = s_.client->GetBlob(s_.container, address_, range.value, &sink, s_.read_timeout);
  Error cut = sink.Finish();
  // As in ReadPart, a start at or past the blob's end is reported as the end of the file and not
  // as a failed request.
  if (out.err && RangeNotSatisfiable(out)) return ErrEOF();
  return out.err ? out.err : cut;
}

Result<objectio::StatInfo> Azure::Stat() {
  HttpOutcome out = s_.client->GetBlobProperties(s_.container, address_, s_.read_timeout);
  if (out.err) return out.err;
  return StatInfoFromHeaders(out.response);
}

Error Azure::Delete() { return s_.client->DeleteBlob(s_.container, address_, s_.write_timeout).err; }

std::string AzureConnectionText(const std::string& endpoint, const std::string& accountName,
                                const std::string& secretKey, bool useSSL) {
  // The values go in as they are. An "=" at the end of the key survives, because the parser splits
  // a pair at its first "=" only.
  return StringPrintf("DefaultEndpointsProtocol=%s;AccountName=%s;AccountKey=%s;EndpointSuffix=%s;",
                      useSSL ? "https" : "http", accountName.c_str(), secretKey.c_str(), endpoint.c_str());
}

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAzureFactoryFromConnectionString(
    const std::string& connection_string, const std::string& bucket, uint64_t write_timeout,
    uint64_t read_timeout, HttpSettings http) {
  // Parsing comes first, so a refused string returns its error before a client exists.
  Result<AzureAccount> account = ParseAzureConnectionString(connection_string);
  if (!account.ok()) return account.err;
  AzureSettings settings;
  settings.client = std::make_shared<const AzureBlobClient>(account.value, std::move(http));
  settings.container = bucket;
  settings.write_timeout = write_timeout;
  settings.read_timeout = read_timeout;
  return std::unique_ptr<objectio::ObjectIOFactory>(std::make_unique<AzureFactory>(std::move(settings)));
}

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAzureFactory(const CloudSettings& settings) {
  // Going through the text gives both ways of building a factory the same parsing and checks. The
  // HTTP settings stay at their defaults here.
  return NewAzureFactoryFromConnectionString(
      AzureConnectionText(settings.endpoint, settings.access_key, settings.secret_key,
                          settings.use_ssl),
      settings.bucket, static_cast<uint64_t>(settings.write_timeout),
      static_cast<uint64_t>(settings.read_timeout));
}

}  // namespace ruxo::cloudio
