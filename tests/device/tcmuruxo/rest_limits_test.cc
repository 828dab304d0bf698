// The REST listener's limits over real sockets: a bound on connections that
// keeps descriptors for the devices, a time limit for a request to arrive
// while idle keep-alive stays, HTTP threads that end after a burst, and a
// cap on request bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "support/process_threads.h"
#include "support/resource_limit.h"
#include "support/wait.h"

namespace ruxo::tcmuruxo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using ruxo::testing::OpenDescriptors;

size_t HttpWorkerThreads() { return ruxo::testing::ThreadsNamed("ruxo-http"); }

// A child process that holds `count` connections, each with a request
// sent only in part, until the returned pipe is closed; reports readiness
// by closing its end of `ready`.
class HalfSentFlood {
 public:
  HalfSentFlood(int port, int count) {
    // Built before the fork: the child of a threaded process may not
    // allocate.
    const std::string parts[] = {
        "POST /devices HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n{\"metadata\":",
        "GET /state HTTP/1.1\r\nHost: h\r\nX-Unfinished: ",
        "",  // connected, nothing sent
    };
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(count) + 64);
      ::setrlimit(RLIMIT_NOFILE, &files);
      for (int i = 0; i < count; ++i) {
        const int fd = ConnectTo(port);
        if (fd < 0) ::_exit(2);
        const std::string& part = parts[i % 3];
        if (!part.empty() && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
      }
      ::close(ready[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    ready_ = ::read(ready[0], &c, 1) == 0;
    ::close(ready[0]);
  }
  ~HalfSentFlood() { Stop(); }

  bool ready() const { return ready_; }
  // Ends the child; its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

class RestLimitsTest : public ServiceFixture {
 protected:
  void Listen(const HttpLimits& limits) {
    listener_.reset();
    listener_ = std::make_unique<TestListener>(router_, limits);
    WriteTextFile(config_, "{\"port\": " + std::to_string(listener_->port()) + "}");
  }
};

TEST_F(RestLimitsTest, ThousandsOfHalfSentRequestsLeaveTheHostServingAndItsDevicesWriting) {
  constexpr rlim_t kFiles = 1024;
  constexpr int kHalfSent = 3000;
  ruxo::testing::ResourceLimit files(RLIMIT_NOFILE, kFiles);
  ASSERT_TRUE(files.ok());
  HttpLimits limits = DefaultHttpLimits();
  ASSERT_EQ(limits.max_connections, kFiles / 4);
  limits.request_arrival = 1s;
  limits.idle_thread_linger = 300ms;
  Listen(limits);

  HalfSentFlood flood(listener_->port(), kHalfSent);
  ASSERT_TRUE(flood.ready());
  std::this_thread::sleep_for(200ms);
  // The listener holds no more connections than its bound.
  EXPECT_LE(HttpWorkerThreads(), limits.max_connections);
  EXPECT_LT(OpenDescriptors(), limits.max_connections + 128);

  // A device made now still gets its files and writes.
  DriverPtr dev = NewDevice();
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> data(64 * kBlockSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / kBlockSize);
  ASSERT_TRUE(dev->Pwrite(SharedBytes::CopyOf(data.data(), data.size()),
                          static_cast<uint32_t>(data.size()), 0)
                  .ok());
  Result<MallocBuffer> back = dev->Pread(static_cast<uint32_t>(data.size()), 0);
  ASSERT_TRUE(back.ok()) << back.err.message();
  ASSERT_EQ(std::memcmp(back.value.data(), data.data(), data.size()), 0);

  // A new client is served once the half-sent requests' time is up.
  const auto asked = Clock::now();
  httplib::Client client = listener_->Client();
  client.set_read_timeout(120);
  client.set_connection_timeout(120);
  httplib::Result state = client.Get("/state");
  ASSERT_TRUE(state) << httplib::to_string(state.error());
  EXPECT_EQ(state->status, 200);
  std::cerr << "new client served after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
            << " ms behind " << kHalfSent << " half-sent requests\n";

  Error closed = dev->Close(false);
  EXPECT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(flood.Stop(), 0);
  // The pool shrinks again after the burst.
  EXPECT_TRUE(ruxo::testing::WaitFor([] { return HttpWorkerThreads() <= 1; }, 30s)) << HttpWorkerThreads();
}

TEST_F(RestLimitsTest, AnUnfinishedRequestIsCutOffWhileAnIdleKeptAliveConnectionStays) {
  HttpLimits limits = DefaultHttpLimits();
  limits.request_arrival = 500ms;
  limits.idle_keep_alive = 30s;
  Listen(limits);
  const struct {
    const char* what;
    std::string sent;
    std::string answer;  // how the answer starts; "" for none
  } unfinished[] = {
      {"nothing sent", "", ""},
      // The request parser's own answer.
      {"headers in part", "GET /state HTTP/1.1\r\nHost: h\r\nX-A: ", "HTTP/1.1 400"},
      {"body in part", "POST /devices HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{",
       "HTTP/1.1 408"},
  };
  for (const auto& c : unfinished) {
    UniqueFd fd(ConnectTo(listener_->port()));
    ASSERT_TRUE(fd.valid());
    const auto start = Clock::now();
    ASSERT_TRUE(SendAll(fd.get(), c.sent));
    const std::string got = ReadUntilClosed(fd.get(), 20s);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms) << c.what;
    EXPECT_LT(took, 15s) << c.what;
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.what << ": " << got;
    if (c.answer.empty()) {
      EXPECT_EQ(got, "") << c.what;
    }
    if (c.answer == "HTTP/1.1 408") {
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
  }
  const std::string late =
      "{\"errormsg\":\"request body did not arrive in time\"}\n";
  {
    UniqueFd fd(ConnectTo(listener_->port()));
    ASSERT_TRUE(SendAll(fd.get(), "PUT /devices HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"));
    EXPECT_NE(ReadUntilClosed(fd.get(), 20s).find(late), std::string::npos);
  }
  // Idle between whole requests for three times the arrival limit: still
  // served on the same connection.
  UniqueFd fd(ConnectTo(listener_->port()));
  ASSERT_TRUE(fd.valid());
  const std::string get = "GET /state HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(SendAll(fd.get(), get));
  EXPECT_EQ(ReadAnswer(fd.get(), 10s).rfind("HTTP/1.1 200", 0), 0u);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(SendAll(fd.get(), get));
  const std::string second = ReadAnswer(fd.get(), 10s);
  EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << second;
}

// Idle kept-alive connections do not hold the connection bound against new
// clients: while others wait for a place, an idle one gives its place up.
TEST_F(RestLimitsTest, IdleKeptAliveConnectionsGiveWayToNewClientsAtTheBound) {
  HttpLimits limits = DefaultHttpLimits();
  limits.max_connections = 2;
  limits.idle_keep_alive = 300s;
  Listen(limits);
  const std::string get = "GET /state HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<UniqueFd> idle;
  for (size_t i = 0; i < limits.max_connections; ++i) {
    idle.emplace_back(ConnectTo(listener_->port()));
    ASSERT_TRUE(idle.back().valid());
    ASSERT_TRUE(SendAll(idle.back().get(), get));
    ASSERT_EQ(ReadAnswer(idle.back().get(), 10s).rfind("HTTP/1.1 200", 0), 0u);
  }
  // Far less than the idle time; without giving way it would wait for it.
  httplib::Client client = listener_->Client();
  client.set_read_timeout(60);
  client.set_connection_timeout(60);
  httplib::Result state = client.Get("/state");
  ASSERT_TRUE(state) << httplib::to_string(state.error());
  EXPECT_EQ(state->status, 200);
}

// The answer tells a kept-alive client the idle time the listener keeps it
// for, not the HTTP library's default.
TEST_F(RestLimitsTest, AKeptAliveAnswerNamesTheIdleTimeTheListenerKeeps) {
  HttpLimits limits = DefaultHttpLimits();
  limits.idle_keep_alive = 42s;
  Listen(limits);
  UniqueFd fd(ConnectTo(listener_->port()));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(SendAll(fd.get(), "GET /state HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string got = ReadAnswer(fd.get(), 10s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nKeep-Alive: timeout=42,"), std::string::npos) << got;
}

TEST_F(RestLimitsTest, ABodyAboveTheCapAnswers413WithoutBeingReadWhole) {
  HttpLimits limits = DefaultHttpLimits();
  limits.max_body_bytes = 1 << 20;
  Listen(limits);
  const std::string too_large =
      "{\"errormsg\":\"request body larger than " + std::to_string(limits.max_body_bytes) + " bytes\"}\n";

  // Declared: refused before the body is read.
  {
    UniqueFd fd(ConnectTo(listener_->port()));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), "POST /devices HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n"));
    const std::string got = ReadUntilClosed(fd.get(), 20s);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_NE(got.find(too_large), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // Chunked: cut off at the cap while the client keeps sending.
  {
    UniqueFd fd(ConnectTo(listener_->port()));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), "POST /devices HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    size_t sent = 0;
    std::string got;
    // Up to 1 GiB, unless the server answers and closes first.
    while (sent < (size_t{1} << 30)) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      if (!SendAll(fd.get(), chunk)) break;
      sent += chunk.size();
    }
    got = ReadUntilClosed(fd.get(), 20s);
    EXPECT_LT(sent, size_t{64} << 20) << "the server read on past the cap";
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find(too_large), std::string::npos) << got.substr(0, 200);
  }
  // A GET's body is not read: the connection closes after the answer
  // rather than take the body for the next request.
  {
    UniqueFd fd(ConnectTo(listener_->port()));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(SendAll(fd.get(), "GET /state HTTP/1.1\r\nHost: h\r\nContent-Length: 32\r\n\r\n"
                                  "GET /state HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string got = ReadUntilClosed(fd.get(), 20s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // At the cap: the body reaches the device builder.
  httplib::Client client = listener_->Client();
  httplib::Result at_cap = client.Post("/devices", std::string(limits.max_body_bytes, ' '), "application/json");
  ASSERT_TRUE(at_cap) << httplib::to_string(at_cap.error());
  EXPECT_EQ(at_cap->status, 500);
  EXPECT_EQ(at_cap->body, "{\"errormsg\":\"ERR: 'db_blockmap_file' is required in spec.\"}\n");
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
