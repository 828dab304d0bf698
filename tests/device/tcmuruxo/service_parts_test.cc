// The device service's parts that need no device: id texts, answer bodies,
// the router, device ids and the configuration file.
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/decimal_int.h"
#include "device/tcmuruxo/device_id.h"
#include "device/tcmuruxo/growing_task_queue.h"
#include "device/tcmuruxo/json_body.h"
#include "device/tcmuruxo/router.h"
#include "support/process_threads.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ruxo::tcmuruxo {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Rows with an error text must fail with exactly that message, in which quotes are escaped; the
// others must give the value. The range cases sit on both sides of each edge: 9223372036854775807
// is taken, one more is out of range. A leading zero does not mean octal, so "007" is 7.
TEST(ParseDecimalInt64Test, AcceptsSignedDecimalsOnly) {
  const struct {
    std::string text;
    int64_t value;
    std::string error;
  } cases[] = {
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"4x2", 0, "strconv.ParseInt: parsing \"4x2\": invalid syntax"},
      {" 42", 0, "strconv.ParseInt: parsing \" 42\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"a\"b", 0, "strconv.ParseInt: parsing \"a\\\"b\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseDecimalInt64(c.text);
    EXPECT_EQ(got.err.message(), c.error) << c.text;
    // Failing rows hold 0 only to fill the field, so the value is compared on success alone.
    if (c.error.empty()) {
      EXPECT_EQ(got.value, c.value) << c.text;
    }
  }
}

// The ordered JSON type keeps keys as inserted, so "b" stays ahead of "a".
TEST(JsonBodyTest, OneValueAndANewlineWithHtmlEscapes) {
  EXPECT_EQ(JsonBody(Json::array()), "[]\n");
  EXPECT_EQ(JsonBody(Json::object()), "{}\n");
  EXPECT_EQ(JsonBody(Json{{"b", 1}, {"a", "x"}}), "{\"b\":1,\"a\":\"x\"}\n");
  // The bytes e2 80 a8 are U+2028, which must come out as an escape just like the angle brackets
  // and the ampersand. In the next case the lone byte ff becomes U+FFFD, written as ef bf bd.
  EXPECT_EQ(ErrorBody("<a> & \xe2\x80\xa8"),
            "{\"errormsg\":\"\\u003ca\\u003e \\u0026 \\u2028\"}\n");
  // Invalid UTF-8 is repaired, not refused.
  EXPECT_EQ(ErrorBody("bad \xff byte"), "{\"errormsg\":\"bad \xef\xbf\xbd byte\"}\n");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Makes a handler that notes its own name and echoes the "id" variable, so a test sees both
    // which route ran and what the path gave it. The name is captured by value because the handler
    // outlives this call.
    auto named = [this](std::string name) {
      return [this, name](const HttpRequest& req, HttpResponse& res) {
        served_ = name;
        res.body = req.Var("id");
      };
    };
    // "shadowed" repeats the method and pattern of "get"; it would be served only if a later route
    // could win over an earlier one.
    router_.Handle("GET", "/devices", named("list"))
        .Handle("GET", "/devices/{id}", named("get"))
        .HandleQuery("POST", "/devices/{id}", "action", "close", named("close"))
        .HandleQuery("POST", "/devices/{id}", "action", "abort", named("abort"))
        .Handle("GET", "/devices/{id}", named("shadowed"))
        .HandlePrefix("/debug/", named("debug"));
  }

  HttpResponse Serve(std::string method, std::string path,
                     std::multimap<std::string, std::string> query = {}) {
    // Without this a name left by the previous request would hide that no handler ran.
    served_.clear();
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.query = std::move(query);
    HttpResponse res;
    router_.Serve(req, res);
    return res;
  }

  Router router_;
  std::string served_;
};

TEST_F(RouterTest, FirstMatchingRouteInRegistrationOrder) {
  EXPECT_EQ(Serve("GET", "/devices/12").body, "12");
  EXPECT_EQ(served_, "get");
  // The "close" route is tried first and fails on its query value, so the search must go on to
  // "abort".
  Serve("POST", "/devices/12", {{"action", "abort"}});
  EXPECT_EQ(served_, "abort");
  // The first value of a repeated query key decides.
  Serve("POST", "/devices/12", {{"action", "close"}, {"action", "abort"}});
  EXPECT_EQ(served_, "close");
  // A prefix route is registered without a method and takes a path of several segments below the
  // prefix.
  Serve("DELETE", "/debug/any/page");
  EXPECT_EQ(served_, "debug");
}

// The status tells how far a request got: 404 when no route takes the path, 405 when a route takes
// the path but not the method or the query. "/debug" gets 404 because the registered prefix ends
// in a slash.
TEST_F(RouterTest, UnmatchedRequestsAreAnsweredByTheRouter) {
  const struct {
    std::string method, path;
    std::multimap<std::string, std::string> query;
    int status;
  } cases[] = {
      {"GET", "/devices/", {}, 404},      // a variable is one non-empty segment
      {"GET", "/devices/1/x", {}, 404},
      {"GET", "/debug", {}, 404},
      {"GET", "/unknown", {}, 404},
      {"POST", "/devices", {}, 405},
      {"POST", "/devices/1", {}, 405},  // no action: only the GET route takes the path
      {"POST", "/devices/1", {{"action", "flush"}}, 405},
  };
  for (const auto& c : cases) {
    HttpResponse res = Serve(c.method, c.path, c.query);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_FALSE(res.body.empty());
    EXPECT_EQ(served_, "") << c.method << " " << c.path;
  }
}

TEST(DeviceIdTest, SumWrapsIntoTheSignedRange) {
  // With max63 = 2^63 - 1, adding 1 gives 2^63, which reads as the smallest signed value; adding
  // 10 gives 2^63 + 9, nine above it.
  const uint64_t max63 = (uint64_t{1} << 63) - 1;
  EXPECT_EQ(FormDeviceId(1700000000, 5), 1700000005);
  EXPECT_EQ(FormDeviceId(1, max63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(FormDeviceId(10, max63), std::numeric_limits<int64_t>::min() + 9);
  EXPECT_NE(NewDeviceId(), NewDeviceId());
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // The port a configuration file of `text` gives, and the process log.
  std::pair<int64_t, std::string> PortOf(const std::string* text) {
    const std::string path = dir_.File("ruxo.json");
    // Clears what an earlier case wrote, so that a null `text` really means a missing file. A
    // pointer to an empty string is different: it leaves an empty file, which counts as a parse
    // error.
    std::remove(path.c_str());
    if (text != nullptr) {
      FILE* f = std::fopen(path.c_str(), "w");
      std::fputs(text->c_str(), f);
      std::fclose(f);
    }
    ::testing::internal::CaptureStderr();
    // Only this call runs while stderr is captured, so the returned log holds nothing from
    // preparing the file.
    int64_t port = ReadRestPort(path);
    return {port, ::testing::internal::GetCapturedStderr()};
  }
  ruxo::testing::TempDir dir_;
};

// A port that is absent, null, zero or negative gives 8901 silently, while a wrong type or broken
// JSON gives 8901 with a logged error. The key matches in any letter case. For nesting, the outer
// object counts as a level: 63 arrays make 64 levels and pass, 64 arrays make 65 and cost the file
// its otherwise valid port.
TEST_F(ConfigFileTest, PortCases) {
  const struct {
    std::string text;
    int64_t port;
    std::string log;
  } cases[] = {
      {"{\"port\": 9000}", 9000, ""},
      {"{\"PoRt\": 9100, \"other\": [1, 2]}", 9100, ""},
      {"{\"port\": 0}", 8901, ""},
      {"{\"port\": -3}", 8901, ""},
      {"{}", 8901, ""},
      {"{\"port\": null}", 8901, ""},
      {"{\"port\": \"9000\"}", 8901, "ERR: Parsing of config file ("},
      {"{\"port\": 90.5}", 8901, "ERR: Parsing of config file ("},
      {"{\"port\": 9000} trailing", 8901, "ERR: Parsing of config file ("},
      {"[9000]", 8901, "ERR: Parsing of config file ("},
      {"", 8901, "ERR: Parsing of config file ("},
      // Nested as deep as a value may be, and one level deeper.
      {"{\"port\": 9000, \"x\": " + std::string(63, '[') + std::string(63, ']') + "}", 9000, ""},
      {"{\"port\": 9000, \"x\": " + std::string(64, '[') + std::string(64, ']') + "}", 8901,
       "ERR: Parsing of config file ("},
  };
  for (const auto& c : cases) {
    auto [port, log] = PortOf(&c.text);
    EXPECT_EQ(port, c.port) << c.text;
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.text;
    } else {
      // Pins the message up to the path and leaves the parser's reason open.
      EXPECT_THAT(log, HasSubstr(c.log + dir_.File("ruxo.json") + ") failed, reason: (")) << c.text;
    }
  }
}

// The path is expected twice, once from the config reader and once inside the open error; the
// system's own wording after the colon is not checked.
TEST_F(ConfigFileTest, MissingFileGivesTheDefault) {
  auto [port, log] = PortOf(nullptr);
  EXPECT_EQ(port, 8901);
  EXPECT_THAT(log, HasSubstr("ERR: Could not read config file (" + dir_.File("ruxo.json") +
                             "), error: (open " + dir_.File("ruxo.json") + ": "));
}

TEST(ConfigPathTest, DefaultsToTheSystemPath) {
  EXPECT_EQ(ConfigFilePath(), "/etc/ruxo/ruxo.json");
}

// Bytes of address space the process has mapped.
uint64_t MappedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel reports this value in KiB, hence the shift: "VmSize: 2048 kB" gives 2097152. The
    // offset 7 skips the label, and strtoull skips the blanks after it.
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  return 0;
}

// A connection whose serving throws costs that connection only: the worker
// lives on and takes the next one.
TEST(GrowingTaskQueueTest, AThrowingJobLeavesTheQueueServing) {
  GrowingTaskQueue queue(16, std::chrono::seconds(10), nullptr);
  std::promise<void> first_done;
  std::promise<std::thread::id> second_ran;
  queue.enqueue([&] {
    // Signalled before the throw, so the wait below shows only that the job began; the second
    // enqueue may come while the exception is still being handled.
    first_done.set_value();
    throw std::runtime_error("request broke");
  });
  first_done.get_future().wait();
  queue.enqueue([&] { second_ran.set_value(std::this_thread::get_id()); });
  auto ran = second_ran.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The job must run on a worker, not on the enqueuing thread as it does when no thread can be
  // started.
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  // The promises are declared after the queue and so are destroyed before it; ending the workers
  // here keeps them from touching a dead promise.
  queue.shutdown();
}

size_t HttpWorkerThreads() { return ruxo::testing::ThreadsNamed("ruxo-http"); }

// At the bound, enqueue waits until a job ends (the accept loop stops
// accepting); after the burst the idle workers end again.
TEST(GrowingTaskQueueTest, WaitsAtTheBoundAndShrinksAfterABurst) {
  constexpr size_t kBound = 4;
  const size_t before = HttpWorkerThreads();
  GrowingTaskQueue queue(kBound, std::chrono::milliseconds(200), nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (size_t i = 0; i < kBound; ++i) {
    // Holds a worker until the release, so that four such jobs fill the bound.
    queue.enqueue([&, released] {
      started.fetch_add(1);
      released.wait();
    });
  }
  std::atomic<bool> fifth_enqueued{false};
  // The fifth enqueue should block, so it needs its own thread; this one must stay free to release
  // the jobs.
  std::thread accepting([&] {
    queue.enqueue([] {});
    fifth_enqueued.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A non-fatal check on purpose: returning here would destroy a joinable std::thread, which
  // terminates the process, and leave the jobs waiting.
  EXPECT_FALSE(fifth_enqueued.load()) << "enqueue went past the bound";
  EXPECT_LE(HttpWorkerThreads(), before + kBound);
  release.set_value();
  accepting.join();
  EXPECT_TRUE(fifth_enqueued.load());
  // The next enqueue joins the workers that ended; wait for them to end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Workers end only after idling for 200 ms, so the count is polled; the deadline turns a worker
  // that never ends into a failure instead of a hang.
  while (HttpWorkerThreads() > before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(HttpWorkerThreads(), before);
  std::promise<void> ran;
  // With the idle workers gone, the queue has to start a new one for this job.
  queue.enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  queue.shutdown();
  EXPECT_EQ(HttpWorkerThreads(), before);
}

// Exits with 0 when a job enqueued while no thread can be started ran on
// the enqueuing thread.
[[noreturn]] void EnqueueWithoutAddressSpace() {
  GrowingTaskQueue queue(16, std::chrono::seconds(10), nullptr);
  const auto self = std::this_thread::get_id();
  bool ran_here = false;
  // Too little address space left for a thread's stack.
  const rlimit tight{MappedBytes() + (1 << 20), RLIM_INFINITY};
  // Exit code 2 tells a limit that could not be set from a job that ran on the wrong thread, which
  // gives 1. _Exit skips the destructors, so the queue is not torn down under the limit.
  if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(2);
  queue.enqueue([&] { ran_here = std::this_thread::get_id() == self; });
  std::_Exit(ran_here ? 0 : 1);
}

// When no thread can be started, a connection is served on the thread that
// accepted it; the failure must not escape into the accept loop, which would
// end the host process.
TEST(GrowingTaskQueueTest, WithoutThreadsTheJobRunsOnTheEnqueuingThread) {
  if (ruxo::testing::kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizers need the address space the limit takes away";
  }
  // This style runs the test binary anew for the child instead of only forking, so no threads of
  // earlier tests are involved, and the limit binds the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EnqueueWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ruxo::tcmuruxo
