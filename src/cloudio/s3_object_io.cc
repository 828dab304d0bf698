/*
 * Carries object reads, writes, stat and delete to S3 through one client that all handles of a
 * factory share. Setup resolves the endpoint and region, builds that client and packs it with the
 * bucket, time-outs and logging choices into settings, which each handle copies. Buffer and file
 * reads all funnel into one traced GET and differ in the sink that takes the body; the sink's
 * Finish then has a say in the result. Puts and gets run under a deadline taken at the start of
 * the call, while head and delete pass none.
 */
#include "cloudio/s3_object_io.h"

#include <algorithm>

#include "cloudio/http_date.h"
#include "cloudio/object_key.h"
#include "cloudio/object_transfer.h"
#include "cloudio/s3_region.h"

namespace ruxo::cloudio {

namespace {

// Far enough to mean "no limit" without overflowing the clock.
constexpr int64_t kMaxTimeoutSecs = int64_t{100} * 365 * 24 * 3600;

// Clamped both ways: a time-out of 0 or less has passed already, and the
// nanosecond clock would overflow on seconds far from zero.
Deadline DeadlineIn(int64_t timeout_secs) {
  // A time-out of -5 becomes 0, so the deadline is now. The upper bound is 3,153,600,000 s, about
  // 3.15e18 ns, which leaves room to add the current time below the 9.22e18 limit of a signed
  // 64-bit count.
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(std::clamp<int64_t>(timeout_secs, 0, kMaxTimeoutSecs));
}

// The start and end lines of one request, when request logging is on.
class RequestTrace {
 public:
  RequestTrace(const AWSSettings& s, const char* op, const std::string& key) : s_(s), op_(op), key_(key) {
    Line("Start");
  }
  // Called by hand right after the client returns, not from a destructor: a path that skips it
  // leaves a start line without its end.
  void End() { Line("End"); }

 private:
  void Line(const char* when) {
    if (!s_.log_request || s_.logger == nullptr) return;
    RUXO_LOGF(*s_.logger, "%s (%s): %s : Bucket = %s, key = %s", when,
              UnixDateLocal(std::chrono::system_clock::now()).c_str(), op_, s_.bucket.c_str(), key_.c_str());
  }

  // Settings and key are borrowed, so a trace must not outlive the handle whose members it refers
  // to.
  const AWSSettings& s_;
  const char* op_;
  const std::string& key_;
};

}  // namespace

std::unique_ptr<objectio::ObjectIO> AWSFactory::New(const std::string& address) const {
  // The handle gets its own copy of the settings, and the shared pointer in it keeps the client
  // alive even after the factory is gone. The logger is a plain pointer and must outlive both.
  return std::make_unique<AWS>(ObjectKeyOf(address), settings_);
}

Result<int64_t> AWS::Write(std::span<const uint8_t> buf) {
  Deadline deadline = DeadlineIn(s_.write_timeout);
  RequestTrace trace(s_, "PutObjectWithContext", address_);
  HttpOutcome out = s_.client->PutObject(s_.bucket, address_, RequestBody::Bytes(buf), deadline);
  trace.End();
  // The value is the full buffer size even when the put failed, so callers must test the error
  // before using it.
  return Result<int64_t>(static_cast<int64_t>(buf.size()), out.err);
}

Result<int64_t> AWS::FWrite(const std::string& local_file) {
  // Taken before the file is opened, so the time spent opening counts against the write time-out.
  Deadline deadline = DeadlineIn(s_.write_timeout);
  Result<UploadFile> file = OpenUploadFile(local_file);
  // Returning ahead of the trace means a file that can't be opened logs no request.
  if (!file.ok()) return Result<int64_t>(0, file.err);
  RequestTrace trace(s_, "PutObjectWithContext", address_);
  // The body is given the raw descriptor while `file` keeps ownership, so `file` has to stay in
  // scope until the put returns.
  HttpOutcome out =
      s_.client->PutObject(s_.bucket, address_, RequestBody::File(file.value.fd.get(), file.value.size), deadline);
  trace.End();
  return Result<int64_t>(file.value.size, out.err);
}

Result<int64_t> AWS::ReadWithOptions(std::span<uint8_t> buf, std::optional<ByteRange> range) {
  BufferSink sink(buf, range);
  HttpOutcome out = Get(range, &sink);
  // The range test matters: without a requested range the same answer stays an ordinary error
  // instead of reading as end of file.
  if (out.err) {
    // A range that starts at or past the end: nothing is left to read.
    if (range && RangeNotSatisfiable(out)) return Result<int64_t>(0, ErrEOF());
    return Result<int64_t>(0, out.err);
  }
  Result<int64_t> copied = sink.Finish();
  if (!copied.ok()) return Result<int64_t>(0, copied.err);
  return copied;
}

Error AWS::FReadWithOptions(const std::string& local_file, std::optional<ByteRange> range) {
  FileSink sink(local_file, range);
  HttpOutcome out = Get(range, &sink);
  // Finish runs whether or not the get succeeded, but the request's own error takes precedence
  // over what it reports.
  Error cut = sink.Finish();
  return out.err ? out.err : cut;
}

Result<int64_t> AWS::Read(std::span<uint8_t> buf) { return ReadWithOptions(buf, std::nullopt); }

Result<int64_t> AWS::ReadPart(std::span<uint8_t> buf, int64_t start, int64_t end) {
  if (Error e = CheckRange(start, end)) return Result<int64_t>(0, e);
  Result<int64_t> r = ReadWithOptions(buf, ByteRange{start, end});
  // A short read keeps its count beside the end-of-file error: 1000 bytes copied into a 4096-byte
  // buffer return 1000 with ErrEOF. An error from the read itself passes through unchanged.
  if (r.ok() && r.value < static_cast<int64_t>(buf.size())) r.err = ErrEOF();
  return r;
}

Error AWS::ReadParts(std::span<const std::span<uint8_t>> parts, int64_t start,
                     const PartFilled& filled) {
  return GetParts(parts, start, filled,
                  [&](const ByteRange& range, BodySink* sink) { return Get(range, sink); });
}

HttpOutcome AWS::Get(std::optional<ByteRange> range, BodySink* sink) {
  Deadline deadline = DeadlineIn(s_.read_timeout);
  RequestTrace trace(s_, "GetObjectWithContext", address_);
  HttpOutcome out = s_.client->GetObject(s_.bucket, address_, range, sink, deadline);
  trace.End();
  return out;
}

Error AWS::FRead(const std::string& local_file) { return FReadWithOptions(local_file, std::nullopt); }

Error AWS::FReadPart(const std::string& local_file, int64_t start, int64_t end) {
  if (Error e = CheckRange(start, end)) return e;
  return FReadWithOptions(local_file, ByteRange{start, end});
}

Result<objectio::StatInfo> AWS::Stat() {
  RequestTrace trace(s_, "HeadObject", address_);
  HttpOutcome out = s_.client->HeadObject(s_.bucket, address_);
  trace.End();
  if (out.err) return out.err;
  return StatInfoFromHeaders(out.response);
}

Error AWS::Delete() {
  RequestTrace trace(s_, "DeleteObject", address_);
  HttpOutcome out = s_.client->DeleteObject(s_.bucket, address_);
  trace.End();
  return out.err;
}

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAWSFactoryWithHttp(const CloudSettings& s,
                                                                         HttpSettings http) {
  S3Endpoint resolved = ResolveS3Endpoint(s.endpoint, s.provider);
  S3ClientConfig config;
  config.endpoint = std::move(resolved.endpoint);
  config.region = std::move(resolved.region);
  config.access_key = s.access_key;
  config.secret_key = s.secret_key;
  config.use_ssl = s.use_ssl;
  // Failed-request logging falls back to the process log when no logger is set; the start and end
  // lines have no such fallback and are then dropped.
  if (s.log_debug) config.debug_log = s.logger != nullptr ? s.logger : &ProcessLog();
  config.http = std::move(http);

  AWSSettings settings;
  settings.client = std::make_shared<const S3Client>(std::move(config));
  settings.bucket = s.bucket;
  settings.write_timeout = s.write_timeout;
  settings.read_timeout = s.read_timeout;
  settings.log_request = s.log_cloud_requests;
  settings.logger = s.logger;
  return std::unique_ptr<objectio::ObjectIOFactory>(std::make_unique<AWSFactory>(std::move(settings)));
}

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewAWSFactory(const CloudSettings& settings) {
  return NewAWSFactoryWithHttp(settings, HttpSettings{});
}

}  // namespace ruxo::cloudio
