// What the S3 and Azure clients put on the wire, as a capture server sees
// it, and how they meet answers no real store gives: delays, stalls, a whole
// object for a ranged get, refused connections.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "cloudio/azure_object_io.h"
#include "cloudio/crypto_hash.h"
#include "cloudio/s3_object_io.h"
#include "cloudio/upload_failure.h"
#include "http_capture_server.h"
#include "http_test_files.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::CapturedRequest;
using ruxo::testing::HttpCaptureServer;
using ruxo::testing::ScriptedReply;
using ruxo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests search headers, logs and error messages for this text, so it must not occur in them by
// chance.
const std::string kSecret = "s3cr3t-K3y-Never-Shown";
const std::string kAzureKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The logger is a plain pointer that is not owned here: it must stay alive for as long as requests
// may write to it.
struct S3Options {
  int64_t write_timeout = 30;
  int64_t read_timeout = 30;
  bool log_debug = false;
  bool log_requests = false;
  LineLogger* logger = nullptr;
};

// Tests often write S3At(...)->New(...), where the factory dies at the end of the statement, so a
// handle has to work on without its factory. The check is an EXPECT because an ASSERT cannot be
// used in a function that returns a value.
std::unique_ptr<objectio::ObjectIOFactory> S3At(const std::string& host_port, S3Options o = {}) {
  auto f = NewAWSFactory({.endpoint = host_port,
                          .access_key = "AKID",
                          .secret_key = kSecret,
                          .bucket = "bkt",
                          .write_timeout = o.write_timeout,
                          .read_timeout = o.read_timeout,
                          .log_debug = o.log_debug,
                          .log_cloud_requests = o.log_requests,
                          .logger = o.logger});
  EXPECT_TRUE(f.ok());
  return std::move(f.value);
}

std::unique_ptr<objectio::ObjectIOFactory> AzureAt(const std::string& host_port, uint64_t write_timeout,
                                                   uint64_t read_timeout, HttpSettings http = {}) {
  // The endpoint carries the account name in its path, so request targets start with /acct/cont/
  // and the host stays the plain loopback address of the capture server.
  auto f = NewAzureFactoryFromConnectionString(
      "AccountName=acct;AccountKey=" + kAzureKey + ";BlobEndpoint=http://" + host_port + "/acct", "cont",
      write_timeout, read_timeout, std::move(http));
  EXPECT_TRUE(f.ok()) << f.err.message();
  return std::move(f.value);
}

// The span only views the string. In a call such as Write(Bytes("x")) the temporary string lives
// until the statement ends, which covers the call; storing the span for later would leave it
// dangling.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Answers every request like a store holding `object` would, but never
// applies a Range header.
ScriptedReply WholeObject(const std::string& object) {
  // The status stays at its default of 200, which tells the client that the body starts at byte 0
  // of the object, whatever range it asked for.
  ScriptedReply r;
  r.body = object;
  r.headers = {{"ETag", "\"abc\""}, {"Last-Modified", "Mon, 21 Dec 2026 10:00:00 GMT"},
               {"Content-Type", "application/octet-stream"}};
  return r;
}

// One handle makes a put, a ranged get, a head and a delete, and the recorded requests are then
// checked together for what they share and singly for what differs. The calls block, so the
// records stand in call order.
TEST(S3Wire, EveryRequestIsPathStyleSignedAndCarriesTheUserAgent) {
  HttpCaptureServer server([](const CapturedRequest& req) {
    if (req.method == "GET") {
      ScriptedReply r;
      r.status = 206;
      r.body = "56789";
      r.headers = {{"Content-Range", "bytes 5-9/100"}};
      return r;
    }
    if (req.method == "DELETE") return ScriptedReply{204, {}, "", {}, false};
    return WholeObject("");
  });
  auto factory = S3At(server.HostPort());
  // The space and the plus sign must be escaped, as %20 and %2B, while the slash stays a path
  // separator.
  auto h = factory->New("dir/key name+1");
  ASSERT_TRUE(h->Write(Bytes("hello")).ok());
  // Bytes 5 to 9, both included, are five bytes, which fits the buffer and the Content-Range of
  // the scripted answer.
  std::vector<uint8_t> buf(5);
  Result<int64_t> got = h->ReadPart(buf, 5, 9);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "56789");
  ASSERT_TRUE(h->Stat().ok());
  ASSERT_TRUE(h->Delete().ok());

  std::vector<CapturedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* methods[] = {"PUT", "GET", "HEAD", "DELETE"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    const CapturedRequest& r = reqs[i];
    EXPECT_EQ(r.method, methods[i]);
    EXPECT_EQ(r.target, "/bkt/dir/key%20name%2B1");
    EXPECT_EQ(r.Header("host"), server.HostPort());
    EXPECT_EQ(r.Header("user-agent"), "APN/1.0 Orvik/1.0 Lumenvault/10.1.3");
    // The scope begins with the day of the request, the first eight characters of x-amz-date:
    // 20261221T100000Z gives 20261221.
    EXPECT_THAT(r.Header("authorization"),
                StartsWith("AWS4-HMAC-SHA256 Credential=AKID/" + r.Header("x-amz-date").substr(0, 8) +
                           "/us-east-1/s3/aws4_request,SignedHeaders="));
    EXPECT_THAT(r.Header("authorization"), Not(HasSubstr(kSecret)));
  }
  // The put signs the hash of its body; never a streaming body.
  EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"), Sha256Hex(std::string_view("hello")));
  EXPECT_EQ(reqs[0].Header("content-length"), "5");
  // Header() returns an empty string for a name that is absent, so these two checks also pass when
  // the header was not sent at all, which is the expected case.
  EXPECT_EQ(reqs[0].Header("content-encoding"), "");
  EXPECT_EQ(reqs[0].Header("expect"), "");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].Header("range"), "bytes=5-9");
  // The range is among the signed headers, so it cannot be changed on the way without breaking the
  // signature.
  EXPECT_THAT(reqs[1].Header("authorization"), HasSubstr("SignedHeaders=host;range;x-amz-content-sha256;"));
}

TEST(S3Wire, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Each variable points at a port other than the server's. A client that obeyed one would send
  // its put there, and the capture server would not record it.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  HttpCaptureServer server([](const CapturedRequest&) { return WholeObject("x"); });
  auto h = S3At(server.HostPort())->New("k");
  EXPECT_TRUE(h->Write(Bytes("x")).ok());
  EXPECT_EQ(server.Requests().size(), 1u);
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that follow. The checks above are EXPECTs, which do not leave the function, so a failure still
  // reaches this line.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
}

// A log line ending in "<when> (Mon Jan  2 15:04:05 MST 2006): <op> : <tail>".
bool HasTraceLine(const std::string& log, const std::string& when, const std::string& op, const std::string& tail) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The log may put its own prefix in front, so the search is for the word with a space before
    // it and " (" behind it; the cut below makes the line start at that word.
    size_t at = line.find(" " + when + " (");
    if (at == std::string::npos) continue;
    line = line.substr(at + 1);
    size_t close = line.find("): ");
    if (close == std::string::npos || line.substr(close + 3) != op + " : " + tail) continue;
    // Skips the word, a space and the opening bracket: for "Start (" the date begins at index 7
    // and runs up to the closing bracket.
    std::string date = line.substr(when.size() + 2, close - when.size() - 2);
    char wday[8], mon[8], zone[16];
    int day, hh, mm, ss, year;
    // In "Mon Jan  2" index 8 is the padding space of a one-digit day, and in "Mon Jan 12" it is
    // the digit 1. sscanf skips any run of spaces, so the padding has to be checked here.
    bool day_aligned = date.size() > 9 && (date[8] == ' ' || std::isdigit(static_cast<unsigned char>(date[8])));
    // The widths leave room for the terminating zero in each array, and eight conversions mean
    // that every field was found.
    if (day_aligned && std::sscanf(date.c_str(), "%3s %3s %d %d:%d:%d %15s %d", wday, mon, &day, &hh, &mm, &ss,
                                   zone, &year) == 8 &&
        year > 2000) {
      return true;
    }
  }
  return false;
}

TEST(S3Wire, RequestTraceFramesEachRequest) {
  TempDir dir;
  // Declared before the handle that logs through it, so it is destroyed after that handle.
  auto logger = LineLogger::OpenFile(dir.File("device.log"), 0600, false);
  ASSERT_TRUE(logger.ok());
  HttpCaptureServer server([](const CapturedRequest&) { return WholeObject("abc"); });
  S3Options o;
  o.log_requests = true;
  o.logger = logger.value.get();
  auto h = S3At(server.HostPort(), o)->New("obj/1");
  ASSERT_TRUE(h->Write(Bytes("abc")).ok());
  std::vector<uint8_t> buf(3);
  ASSERT_TRUE(h->Read(buf).ok());
  ASSERT_TRUE(h->Stat().ok());
  ASSERT_TRUE(h->Delete().ok());
  // A local file that cannot be opened sends nothing and logs nothing.
  Result<int64_t> missing = h->FWrite(dir.File("absent"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, 0);
  // Still the four requests made above: the failed file upload added none.
  EXPECT_EQ(server.Requests().size(), 4u);

  std::string log = ruxo::testing::ReadFileText(dir.File("device.log"));
  for (const char* op : {"PutObjectWithContext", "GetObjectWithContext", "HeadObject", "DeleteObject"}) {
    for (const char* when : {"Start", "End"}) {
      EXPECT_TRUE(HasTraceLine(log, when, op, "Bucket = bkt, key = obj/1")) << when << " " << op << "\n" << log;
    }
  }
  // Four operations with a Start and an End line each make eight; a ninth would come from the file
  // that could not be opened.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

// The server answers after 3 seconds and the read may take 1, so the deadline must cut in while
// the client waits for the first byte. The put has a time-out of its own on the same handle.
TEST(S3Wire, DeadlinesBoundTheWholeRequest) {
  HttpCaptureServer server([](const CapturedRequest&) {
    ScriptedReply r = WholeObject("late");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  S3Options o;
  o.read_timeout = 1;
  o.write_timeout = 0;
  auto h = S3At(server.HostPort(), o)->New("k");
  std::vector<uint8_t> buf(4);
  auto t0 = std::chrono::steady_clock::now();
  Result<int64_t> got = h->ReadPart(buf, 0, 3);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.value, 0);
  EXPECT_EQ(got.err.message(), "Get \"http://" + server.HostPort() + "/bkt/k\": context deadline exceeded");
  // The window allows for timer slack around 1 second, yet ends well before the 3 seconds at which
  // the answer would arrive.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // A time-out of 0 has passed already: the put fails without being sent.
  Result<int64_t> put = h->Write(Bytes("data"));
  EXPECT_THAT(put.err.message(), HasSubstr("context deadline exceeded"));
  // The count is the size of the data handed in, even though none of it was sent; callers must go
  // by the error and not by the count.
  EXPECT_EQ(put.value, 4);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// However far below zero a time-out is, its deadline has passed: nothing is
// sent, and no overflow turns it into a deadline far in the future.
TEST(S3Wire, NegativeTimeoutsOfAnySizeHavePassed) {
  HttpCaptureServer server([](const CapturedRequest&) { return WholeObject("data"); });
  // The second value shows the overflow: -10,000,000,000 seconds are -10^19 nanoseconds, below the
  // 64-bit minimum of about -9.2 * 10^18. The third is one above the smallest value there is.
  for (int64_t timeout : {int64_t{-1}, int64_t{-10'000'000'000}, std::numeric_limits<int64_t>::min() + 1}) {
    SCOPED_TRACE(timeout);
    S3Options o;
    o.read_timeout = timeout;
    o.write_timeout = timeout;
    auto h = S3At(server.HostPort(), o)->New("k");
    EXPECT_THAT(h->Write(Bytes("data")).err.message(), HasSubstr("context deadline exceeded"));
    std::vector<uint8_t> buf(4);
    EXPECT_THAT(h->ReadPart(buf, 0, 3).err.message(), HasSubstr("context deadline exceeded"));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, StalledAnswerEndsAtTheLowSpeedLimit) {
  HttpCaptureServer server([](const CapturedRequest&) {
    ScriptedReply r = WholeObject("a");
    // The server announces 1001 bytes, sends the "a" and then keeps the connection open, so
    // neither an end of body nor a closed socket can finish the read.
    r.stall_body = true;
    return r;
  });
  HttpSettings http;
  http.low_speed_time = std::chrono::seconds(1);
  // Azure has no deadline of its own: only the low-speed limit ends this.
  auto h = AzureAt(server.HostPort(), 0, 0, http)->New("blob");
  std::vector<uint8_t> buf(16);
  auto t0 = std::chrono::steady_clock::now();
  Result<int64_t> got = h->Read(buf);
  EXPECT_FALSE(got.ok());
  // The limit is 1 second; the wide bound allows for a slow machine and still fails if the read
  // hangs on.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A kept-alive connection that the store closes just as a put reuses it:
// the client sends the put again on a fresh connection, which needs the body
// from its start once more, from memory and from a file alike.
TEST(HttpClient, PutOnAConnectionClosedUnderItIsSentAgainWhole) {
  // Atomic because the handler runs on a serving thread per connection, and a resent put arrives
  // on a new one.
  std::atomic<int> calls{0};
  HttpCaptureServer server([&](const CapturedRequest&) {
    ScriptedReply r = WholeObject("");
    // Counting from 0, calls 1 and 4 are hung up on: the first try of "again" and the first try of
    // "again-file". Calls 0 and 3 are the warm-up puts, and 2 and 5 are the resends that get an
    // answer.
    r.hang_up = calls++ % 3 == 1;
    return r;
  });
  TempDir dir;
  const std::string file_body(300000, 'f');
  ruxo::testing::WriteFile(dir.File("up"), std::vector<uint8_t>(file_body.begin(), file_body.end()));
  auto s3 = S3At(server.HostPort());
  // This put leaves an open connection behind for the next one. Both handles come from the same
  // factory, so that the connection can be shared between them.
  ASSERT_TRUE(s3->New("first")->Write(Bytes("warm")).ok());
  Result<int64_t> put = s3->New("again")->Write(Bytes("resent body"));
  ASSERT_TRUE(put.ok()) << put.err.message();
  ASSERT_TRUE(s3->New("warm2")->Write(Bytes("warm")).ok());
  put = s3->New("again-file")->FWrite(dir.File("up"));
  ASSERT_TRUE(put.ok()) << put.err.message();

  std::vector<CapturedRequest> reqs = server.Requests();
  // Four puts and two resends. The server also records a request that it hangs up on, so the
  // resends are at index 2 and 5.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[2].target, "/bkt/again");
  EXPECT_EQ(reqs[2].body, "resent body");
  EXPECT_EQ(reqs[5].target, "/bkt/again-file");
  EXPECT_EQ(reqs[5].body, file_body);
  EXPECT_EQ(reqs[5].Header("user-agent"), "APN/1.0 Orvik/1.0 Lumenvault/10.1.3");
}

// The answer has status 200 and starts at byte 0, so the client must skip to the start of the
// range itself and stop at its end. Copying from the front of the body would return the wrong
// bytes without an error.
TEST(HttpClient, WholeObjectAnswerToARangedGetYieldsOnlyTheRange) {
  const std::string object = "0123456789ABCDEF";
  HttpCaptureServer server([&](const CapturedRequest&) { return WholeObject(object); });
  TempDir dir;
  auto s3 = S3At(server.HostPort())->New("k");
  auto azure = AzureAt(server.HostPort(), 0, 0)->New("k");
  for (objectio::ObjectIO* h : {s3.get(), azure.get()}) {
    std::vector<uint8_t> buf(4, '.');
    Result<int64_t> got = h->ReadPart(buf, 4, 7);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "4567");
    // Past the end: the bytes there, then the end of file.
    std::vector<uint8_t> tail(8, '.');
    // Bytes 12 to 15 exist and 16 to 19 do not: the read returns 4 together with the end of file,
    // and the last four bytes of the buffer stay as they were.
    got = h->ReadPart(tail, 12, 19);
    EXPECT_TRUE(got.err.Is(ErrEOF()));
    EXPECT_EQ(got.value, 4);
    EXPECT_EQ(std::string(tail.begin(), tail.end()), "CDEF....");

    ASSERT_TRUE(h->FReadPart(dir.File("part"), 10, 11).ok());
    EXPECT_EQ(ruxo::testing::ReadFileText(dir.File("part")), "AB");
  }
}

// A range to the largest end there is: its length does not fit in 64 bits
// and must not wrap into a window that reads past the received bytes.
TEST(HttpClient, WholeObjectAnswerToARangeWithoutEnd) {
  const std::string object = "0123456789ABCDEF";
  HttpCaptureServer server([&](const CapturedRequest&) { return WholeObject(object); });
  TempDir dir;
  auto s3 = S3At(server.HostPort())->New("k");
  auto azure = AzureAt(server.HostPort(), 0, 0)->New("k");
  // From 0 to this value, both included, is 2^63 bytes, one more than int64_t can hold.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  for (objectio::ObjectIO* h : {s3.get(), azure.get()}) {
    std::vector<uint8_t> buf(64, '.');
    Result<int64_t> got = h->ReadPart(buf, 0, kLast);
    EXPECT_TRUE(got.err.Is(ErrEOF())) << got.err.message();
    EXPECT_EQ(got.value, 16);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), object + std::string(48, '.'));
    // The object has 16 bytes, so 6 are left from offset 10. The buffer is not reset, so only the
    // first 6 bytes mean anything here.
    got = h->ReadPart(buf, 10, kLast);
    EXPECT_EQ(got.value, 6);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "ABCDEF");

    // Unlike ReadPart, which reports the end of file for a short range, the read into a file
    // succeeds with what there is.
    ASSERT_TRUE(h->FReadPart(dir.File("part"), 0, kLast).ok());
    EXPECT_EQ(ruxo::testing::ReadFileText(dir.File("part")), object);
  }
}

// A partial answer that runs on past the range asked for: only the range
// reaches the local file.
TEST(HttpClient, PartialAnswerLongerThanTheRangeIsCut) {
  HttpCaptureServer server([](const CapturedRequest&) {
    ScriptedReply r;
    r.status = 206;
    r.body = "456789ABCDEF";
    r.headers = {{"Content-Range", "bytes 4-15/16"}};
    return r;
  });
  TempDir dir;
  auto s3 = S3At(server.HostPort())->New("k");
  auto azure = AzureAt(server.HostPort(), 0, 0)->New("k");
  for (objectio::ObjectIO* h : {s3.get(), azure.get()}) {
    // The range 4 to 7 is the first 4 of the 12 bytes sent. The file is removed after each round,
    // so the second back-end cannot pass on what the first one wrote.
    ASSERT_TRUE(h->FReadPart(dir.File("part"), 4, 7).ok());
    EXPECT_EQ(ruxo::testing::ReadFileText(dir.File("part")), "4567");
    ::unlink(dir.File("part").c_str());
  }
}

// The body has the four bytes asked for but from the wrong place, so its length gives nothing away
// and Content-Range alone reveals it. The error must differ from the end of file, which callers
// take as a normal short read, and the buffer must stay untouched.
TEST(HttpClient, PartialAnswerForAnotherRangeIsRefused) {
  HttpCaptureServer server([](const CapturedRequest&) {
    ScriptedReply r;
    r.status = 206;
    r.body = "0123";
    r.headers = {{"Content-Range", "bytes 0-3/16"}};
    return r;
  });
  auto h = S3At(server.HostPort())->New("k");
  std::vector<uint8_t> buf(4, '.');
  Result<int64_t> got = h->ReadPart(buf, 8, 11);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.err.Is(ErrEOF()));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "....");
}

// Bodies that end before what their headers announce, as a store or a proxy
// that dies in mid-answer leaves them: an error for every kind of read,
// never the end of a short object.
TEST(HttpClient, AnswerCutShortOfItsHeadersIsAnError) {
  // Each case leaves a different header to betray the missing half: a Content-Length on a partial
  // answer, Content-Range alone, and the Content-Length of a whole object.
  struct Cut {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t content_length;  // -1: none, the body ends with the connection
  };
  const std::vector<Cut> cuts = {
      {"Content-Length", 206, {{"Content-Range", "bytes 0-15/16"}}, 16},
      {"Content-Range", 206, {{"Content-Range", "bytes 0-15/16"}}, -1},
      {"whole object's Content-Length", 200, {}, 16},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    HttpCaptureServer server([&](const CapturedRequest&) {
      ScriptedReply r;
      r.status = c.status;
      r.headers = c.headers;
      r.body = "01234567";  // half of the 16 bytes asked for
      // Assigning a value, even -1, sets the optional, and that makes the server end the
      // connection after the body.
      r.content_length = c.content_length;
      return r;
    });
    TempDir dir;
    auto s3 = S3At(server.HostPort())->New("k");
    auto azure = AzureAt(server.HostPort(), 0, 0)->New("k");
    for (objectio::ObjectIO* h : {s3.get(), azure.get()}) {
      std::vector<uint8_t> buf(16, '.');
      Result<int64_t> got = h->ReadPart(buf, 0, 15);
      EXPECT_FALSE(got.ok());
      EXPECT_FALSE(got.err.Is(ErrEOF())) << got.err.message();

      // Two parts of 8 bytes cover the 16 asked for. The 8 bytes that arrive fill the first
      // exactly, so its index 0 is reported once and index 1 must not follow.
      std::vector<uint8_t> first(8), second(8);
      const std::vector<std::span<uint8_t>> parts = {first, second};
      std::vector<size_t> told;
      Error err = h->ReadParts(parts, 0, [&](size_t i, int64_t) { told.push_back(i); });
      EXPECT_FALSE(err.ok());
      EXPECT_EQ(told, std::vector<size_t>{0}) << "only the part that came whole is reported";

      EXPECT_FALSE(h->FReadPart(dir.File("part"), 0, 15).ok());
      ::unlink(dir.File("part").c_str());
    }
  }
}

TEST(HttpClient, RefusedConnectionQuotesTheRequestAddress) {
  // Filled from a server that is destroyed at the end of its own block, so the address is well
  // formed but the server behind it has gone.
  std::string host_port;
  { HttpCaptureServer gone([](const CapturedRequest&) { return ScriptedReply{}; }); host_port = gone.HostPort(); }
  auto h = S3At(host_port)->New("root/dir/obj");
  Result<int64_t> put = h->Write(Bytes("x"));
  ASSERT_FALSE(put.ok());
  const std::string url = "http://" + host_port + "/bkt/root/dir/obj";
  EXPECT_THAT(put.err.message(), StartsWith("Put \"" + url + "\": "));
  // The address is returned apart from the reason, whose quotation marks stay behind empty, so a
  // caller can name the address elsewhere in its message without repeating it.
  AddressInReason cut = CutAddressFromReason(put.err.message());
  EXPECT_EQ(cut.url, url);
  EXPECT_THAT(cut.reason, StartsWith("Put \"\": "));
}

TEST(HttpClient, ServiceErrorsAndDebugLogKeepSecretsOut) {
  TempDir dir;
  auto logger = LineLogger::OpenFile(dir.File("debug.log"), 0600, false);
  ASSERT_TRUE(logger.ok());
  HttpCaptureServer server([](const CapturedRequest&) {
    ScriptedReply r;
    r.status = 403;
    // The same reply serves both clients, so it carries a request id for each; the S3 message must
    // pick REQ1 and the Azure message REQ2.
    r.headers = {{"x-amz-request-id", "REQ1"}, {"x-ms-request-id", "REQ2"}};
    r.body =
        "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
        "calculated does not match the signature you provided.</Message></Error>";
    return r;
  });
  S3Options o;
  o.log_debug = true;
  o.logger = logger.value.get();
  Result<int64_t> put = S3At(server.HostPort(), o)->New("k")->Write(Bytes("x"));
  EXPECT_EQ(put.err.message(),
            "SignatureDoesNotMatch: The request signature we calculated does not match the signature you "
            "provided.\n\tstatus code: 403, request id: REQ1");
  Result<int64_t> az = AzureAt(server.HostPort(), 5, 5)->New("b")->Write(Bytes("x"));
  // A failed Azure write reports a count of 0, where the S3 put in the deadline test reports the
  // full size.
  EXPECT_EQ(az.value, 0);
  EXPECT_EQ(az.err.message(),
            "storage: service returned error: StatusCode=403, ErrorCode=SignatureDoesNotMatch, ErrorMessage=The "
            "request signature we calculated does not match the signature you provided., RequestId=REQ2");

  std::string log = ruxo::testing::ReadFileText(dir.File("debug.log"));
  EXPECT_THAT(log, HasSubstr("DEBUG: Request s3/PutObject failed"));
  // "Signature=" stands for the signed Authorization header. The service's own message speaks of a
  // signature as well, but without the equals sign, so it does not match.
  for (const std::string& secret : {kSecret, std::string("Signature="), kAzureKey}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(put.err.message(), Not(HasSubstr(secret)));
    EXPECT_THAT(az.err.message(), Not(HasSubstr(secret)));
  }
}

// An empty key would turn an object request into one on the bucket (a
// listing, or deleting the bucket): it fails without being sent.
TEST(HttpClient, EmptyAddressFailsWithoutARequest) {
  HttpCaptureServer server([](const CapturedRequest&) { return WholeObject("x"); });
  auto s3 = S3At(server.HostPort())->New("");
  auto azure = AzureAt(server.HostPort(), 1, 1)->New("");
  // Both back-ends must refuse all four operations on their own, since the server would answer
  // them with success.
  for (objectio::ObjectIO* h : {s3.get(), azure.get()}) {
    std::vector<uint8_t> buf(1);
    EXPECT_FALSE(h->Delete().ok());
    EXPECT_FALSE(h->Read(buf).ok());
    EXPECT_FALSE(h->Stat().ok());
    EXPECT_FALSE(h->Write(buf).ok());
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The factory has a write time-out of 7 and a read time-out of 0. The put and the delete carry
// timeout=7 in their query, while the gets and the head have no query at all.
TEST(AzureWire, TimeoutParameterRangeAndSharedKey) {
  HttpCaptureServer server([](const CapturedRequest& req) {
    if (req.method == "PUT") return ScriptedReply{201, {}, "", {}, false};
    if (req.method == "DELETE") return ScriptedReply{202, {}, "", {}, false};
    ScriptedReply r = WholeObject("");
    if (req.method == "GET") {
      r.status = 206;
      r.body = "ABCDEF";
      // Added to the headers that WholeObject has already set. Bytes 10 to 15 are the six letters
      // of the body.
      r.headers.emplace_back("Content-Range", "bytes 10-15/16");
    }
    return r;
  });
  auto factory = AzureAt(server.HostPort(), 7, 0);
  auto h = factory->New("dir/blob 1");
  ASSERT_TRUE(h->Write(Bytes("hello")).ok());
  std::vector<uint8_t> buf(6);
  // An end of 0, which lies before the start, asks for everything from byte 10 on and is sent as
  // "bytes=10-" with no end.
  ASSERT_TRUE(h->ReadPart(buf, 10, 0).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ABCDEF");
  ASSERT_TRUE(h->ReadPart(buf, 10, 15).ok());
  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok());
  // The quotation marks are part of the ETag and are passed on as the store sent them.
  EXPECT_EQ(st.value.ETag(), "\"abc\"");
  EXPECT_EQ(st.value.ContentType(), "application/octet-stream");
  ASSERT_TRUE(h->Delete().ok());

  std::vector<CapturedRequest> reqs = server.Requests();
  // One put, two gets, one head and one delete, in call order; the indexes below depend on it.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/acct/cont/dir/blob%201?timeout=7");
  EXPECT_EQ(reqs[0].Header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].target, "/acct/cont/dir/blob%201");
  EXPECT_EQ(reqs[1].Header("range"), "bytes=10-");
  EXPECT_EQ(reqs[2].Header("range"), "bytes=10-15");
  EXPECT_EQ(reqs[3].method, "HEAD");
  EXPECT_EQ(reqs[3].target, "/acct/cont/dir/blob%201");
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].target, "/acct/cont/dir/blob%201?timeout=7");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("x-ms-version"), "2021-12-02");
    EXPECT_THAT(r.Header("authorization"), StartsWith("SharedKey acct:"));
    EXPECT_FALSE(r.Header("x-ms-date").empty());
  }
}

}  // namespace
}  // namespace ruxo::cloudio
