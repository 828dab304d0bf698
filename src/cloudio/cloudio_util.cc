/*
 * Runs object store calls with retries, pauses, counters and log lines. The three read methods
 * make a handle for the object and pass RetryRead a lambda for one attempt; RetryRead decides what
 * counts as success and when to give up. UploadFile has a loop of its own, because it asks the
 * abort callback before each attempt and pauses for a random time. ReadParts also changes its
 * range while RetryRead holds a reference to it, so that retries and log lines cover only what is
 * left.
 */
#include "cloudio/cloudio_util.h"

#include <algorithm>
#include <random>
#include <utility>
#include <thread>

#include "cloudio/upload_failure.h"

namespace ruxo::cloudio {

namespace {

using Clock = std::chrono::steady_clock;

void Add(std::atomic<uint64_t>& counter, uint64_t n) {
  // Relaxed order is enough, since the counters guard no other data.
  counter.fetch_add(n, std::memory_order_relaxed);
}

// One store call with the nanoseconds it took.
template <typename Call>
std::pair<Result<int64_t>, uint64_t> Timed(Call&& call) {
  // The steady clock never runs backwards, so the difference cannot turn negative and wrap when it
  // is cast to unsigned.
  Clock::time_point t0 = Clock::now();
  Result<int64_t> r = call();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return {std::move(r), static_cast<uint64_t>(ns)};
}

// Counts a successful attempt number `attempt`: its time, its bytes and,
// after a failed first attempt, a successful retry.
void CountSuccess(int64_t attempt, uint64_t ns, int64_t bytes, std::atomic<uint64_t>& retries,
                  std::atomic<uint64_t>& time_ns, std::atomic<uint64_t>& size) {
  // Attempts count from 0, so any number above 0 means that an earlier one failed.
  if (attempt > 0) Add(retries, 1);
  Add(time_ns, ns);
  // A negative count would become a huge number in the cast, so it adds nothing.
  Add(size, static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
}

// Uniform in [1, max]. Each thread draws from its own randomly seeded
// engine, so concurrent uploads share no state and take no lock.
int64_t RandomSecondsUpTo(int64_t max) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The distribution needs an upper bound no lower than 1, so a setting of 0 or less gives a pause
  // of exactly 1 second.
  return std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(max, 1))(engine);
}

// Option values below one would mean no attempt at all; one is the least
// that still tells the caller what the store answered.
int64_t AtLeastOne(int64_t attempts) { return std::max<int64_t>(attempts, 1); }

Error NoFactory() { return Error::New("no object store is configured for this device"); }

}  // namespace

CloudioUtil::CloudioUtil(std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
                         cloudio::Options options, LineLogger* logger,
                         abortCallbackFn abort_callback, std::string endpoint, SleepFn sleep)
    : options_(options),
      logger_(logger),
      iofactory_(std::move(iofactory)),
      abort_callback_(std::move(abort_callback)),
      endpoint_(std::move(endpoint)),
      sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

void CloudioUtil::Log(const std::string& text) const {
  // The text is passed as an argument and not as the format, so a "%" in an object path or a
  // store's message is printed as it is. Without a logger the line is dropped.
  if (logger_ != nullptr) RUXO_LOGF(*logger_, "%s", text.c_str());
}

Error CloudioUtil::RetryRead(const objectio::ObjectIO& obj, ReadRange& range,
                             const std::function<Result<int64_t>()>& attempt,
                             int64_t* bytes_read) {
  const int64_t attempts = AtLeastOne(options_.num_read_attempts);
  const auto pause = std::chrono::seconds(std::max<int64_t>(options_.read_retry_interval_secs, 0));
  std::string last_error;
  for (int64_t i = 0; i < attempts; ++i) {
    Add(stats_.num_cloud_reads, 1);
    auto [r, ns] = Timed(attempt);
    // The end of the object counts as success. A read that gets 40 of 100 bytes returns no error,
    // and the caller learns of the shortfall only through bytes_read, which stays untouched when
    // all attempts fail.
    if (r.ok() || r.err.Is(ErrEOF())) {
      CountSuccess(i, ns, r.value, stats_.num_cloud_read_successful_retries,
                   stats_.total_cloud_read_time_ns, stats_.total_cloud_read_size);
      if (bytes_read != nullptr) *bytes_read = r.value;
      return {};
    }
    if (i < attempts - 1) {
      Log(StringPrintf("WARN: ReadPart(%s:%lld:%lld) failed, reason (%s), will retry...",
                       obj.Address().c_str(), static_cast<long long>(range.start),
                       static_cast<long long>(range.end), r.err.c_str()));
    }
    // The pause follows every failed attempt, the last included: 3 attempts with 5 seconds each
    // add 15 seconds before the error is returned.
    sleep_(pause);
    last_error = r.err.message();
  }
  // Errors are counted once per call but reads once per attempt, so a read that fails 3 times adds
  // 3 reads and 1 error.
  Add(stats_.num_cloud_read_errors, 1);
  std::string text = StringPrintf("ERR: ReadPart(%s:%lld:%lld) failed, reason (%s)",
                                  obj.Address().c_str(), static_cast<long long>(range.start),
                                  static_cast<long long>(range.end), last_error.c_str());
  Log(text);
  return Error::New(std::move(text));
}

Error CloudioUtil::Read(const std::string& objectPath, int64_t start_offset, int64_t end_offset,
                        std::span<uint8_t> data, int64_t* bytes_read) {
  if (!iofactory_) return NoFactory();
  std::unique_ptr<objectio::ObjectIO> obj = iofactory_->New(objectPath);
  ReadRange range{start_offset, end_offset};
  return RetryRead(
      *obj, range, [&] { return obj->ReadPart(data, start_offset, end_offset); }, bytes_read);
}

Error CloudioUtil::ReadFull(const std::string& objectPath, int64_t start_offset,
                            std::span<uint8_t> data) {
  if (!iofactory_) return NoFactory();
  std::unique_ptr<objectio::ObjectIO> obj = iofactory_->New(objectPath);
  // The end is inclusive: 50 bytes from offset 100 end at 149. One byte from offset 0 gives an end
  // of 0, which the Azure back-end takes as "to the blob's end"; the one-byte buffer still limits
  // what is copied.
  const int64_t end_offset = start_offset + static_cast<int64_t>(data.size()) - 1;
  ReadRange range{start_offset, end_offset};
  return RetryRead(
      *obj, range,
      [&]() -> Result<int64_t> {
        Result<int64_t> r = obj->ReadPart(data, start_offset, end_offset);
        // RetryRead takes ErrEOF for success, so a short read has to be given a different error
        // here to be tried again and finally reported.
        if ((r.ok() || r.err.Is(ErrEOF())) && r.value < static_cast<int64_t>(data.size())) {
          return Result<int64_t>(r.value, Error::Format("the object ends %lld bytes into the "
                                                        "%zu bytes that must be there",
                                                        static_cast<long long>(r.value),
                                                        data.size()));
        }
        return r;
      },
      nullptr);
}

Error CloudioUtil::ReadParts(const std::string& objectPath, int64_t start_offset,
                             std::span<const std::span<uint8_t>> parts,
                             const objectio::ObjectIO::PartFilled& filled) {
  if (!iofactory_) return NoFactory();
  std::unique_ptr<objectio::ObjectIO> obj = iofactory_->New(objectPath);
  int64_t total = 0;
  for (const std::span<uint8_t>& p : parts) total += static_cast<int64_t>(p.size());
  ReadRange range{start_offset, start_offset + total - 1};
  // Lives outside the lambda so that progress carries over from one attempt to the next.
  size_t done = 0;  // parts reported so far
  return RetryRead(
      *obj, range,
      [&]() -> Result<int64_t> {
        // Fixed for the whole attempt, because done moves on with each report while i counts from
        // the first part of this attempt. With three 4-byte parts from offset 100, an attempt that
        // fails after part 0 leaves done at 1 and the start at 104; the next one's index 0 is then
        // part 1. A part left half filled is fetched again from its beginning.
        const size_t first = done;
        // Each part's bytes are counted before its reader is told, whether
        // or not the attempt goes on to fail: the next one asks for the
        // rest only.
        const objectio::ObjectIO::PartFilled count = [&](size_t i, int64_t bytes) {
          Add(stats_.total_cloud_read_size, static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
          // Advances by the part's full size, not by the bytes received, to keep the start in line
          // with the first part not yet reported.
          range.start += static_cast<int64_t>(parts[first + i].size());
          ++done;
          filled(first + i, bytes);
        };
        // The value is 0 because the callback has already added the bytes to the total; returning
        // them would count them twice.
        return Result<int64_t>(0, obj->ReadParts(parts.subspan(first), range.start, count));
      },
      nullptr);
}

void CloudioUtil::Prefetch(const std::string& objectPath, int64_t start_offset,
                           int64_t end_offset) {
  // The handle is a temporary that is gone once Prefetch returns. There is no retry, count or
  // error here, and without a factory the call does nothing.
  if (iofactory_) iofactory_->New(objectPath)->Prefetch(start_offset, end_offset);
}

void CloudioUtil::PauseAfterFailedUpload() const {
  sleep_(std::chrono::seconds(RandomSecondsUpTo(options_.write_retry_interval_secs)));
}

Error CloudioUtil::UploadFile(const std::string& objfname, const std::string& objectPath) {
  if (!iofactory_) return NoFactory();
  std::unique_ptr<objectio::ObjectIO> obj = iofactory_->New(objectPath);
  const int64_t attempts = AtLeastOne(options_.num_write_attempts);
  Error last;
  for (int64_t i = 0; i < attempts; ++i) {
    // Asked before the first attempt and again after each pause, so an abort during a pause
    // prevents the next write. An upload given up here counts as skipped and not as a write error,
    // even if earlier attempts failed.
    if (abort_callback_ && abort_callback_()) {
      Add(stats_.num_skipped_object_uploads, 1);
      return Error::New("Aborting object upload...");
    }
    Add(stats_.num_cloud_writes, 1);
    auto [r, ns] = Timed([&] { return obj->FWrite(objfname); });
    if (r.ok()) {
      CountSuccess(i, ns, r.value, stats_.num_cloud_write_successful_retries,
                   stats_.total_cloud_write_time_ns, stats_.total_cloud_write_size);
      return {};
    }
    if (i < attempts - 1) {
      Log(StringPrintf("WARN: Object write failed, objectPath: %s, File: %s, reason: (%s), will retry...\n",
                       objectPath.c_str(), objfname.c_str(), r.err.c_str()));
    }
    // Also runs after the last attempt: with 5 attempts and a bound of 30 seconds, a failing
    // upload pauses for 5 to 150 seconds in all.
    PauseAfterFailedUpload();
    last = r.err;
  }
  Add(stats_.num_cloud_write_errors, 1);
  // The line is followed by an empty line in the log.
  Log(StringPrintf("ERR: Object write failed, objectPath: %s, File: %s, reason: %s\n\n",
                   objectPath.c_str(), objfname.c_str(), last.c_str()));
  // The caller gets a text made from the endpoint and the last attempt's message, while the object
  // path and file name go to the log line above.
  return Error::New(UploadFailureText(endpoint_, last.message()));
}

std::unique_ptr<CloudioUtil> NewCloudioUtil(
    std::shared_ptr<const objectio::ObjectIOFactory> iofactory,
    cloudio::Options options, LineLogger* logger,
    abortCallbackFn abortCallback, std::string endpoint) {
  return std::make_unique<CloudioUtil>(std::move(iofactory), options, logger,
                                       std::move(abortCallback), std::move(endpoint));
}

}  // namespace ruxo::cloudio
