// Requests meant to exhaust the host's memory or to be read two ways: bodies
// nested deeper than any specification, header floods, chunk framing that
// never ends, and bodies whose length two headers give. The listener answers
// each with a short refusal and closes the connection, and the host's peak
// memory grows by a small multiple of the body limit at most. The listener
// and its clients run in a child under a memory cap and a time limit.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "raw_http.h"
#include "service_fixture.h"
#include "support/limited_child.h"

namespace ruxo::tcmuruxo::testing {
namespace {

using namespace std::chrono_literals;
using ruxo::testing::ChildLimits;
using ruxo::testing::PeakResidentBytes;
using ruxo::testing::ResetPeakResident;
using ruxo::testing::RunLimitedChild;

constexpr size_t kMiB = size_t{1} << 20;
const size_t kBodyLimit = HttpLimits{}.max_body_bytes;

// Sends `request` in pieces, stopping once an answer arrives (a refused
// request is not read to its end), and gives back what the server sent
// until it closed, or why the exchange went wrong.
std::string Exchange(int port, const std::string& request) {
  UniqueFd fd(ConnectTo(port));
  if (!fd.valid()) return "cannot connect";
  constexpr size_t kPiece = 64 << 10;
  for (size_t sent = 0; sent < request.size(); sent += kPiece) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    if (!SendAll(fd.get(), std::string_view(request).substr(sent, kPiece))) break;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string got = ReadUntilClosed(fd.get(), 30s);
  if (std::chrono::steady_clock::now() - start >= 30s) return "the connection stayed open: " + got.substr(0, 200);
  return got;
}

// "" when `got` is one answer that starts with `status_line`, asks the
// client to close and carries `body`.
std::string CheckRefusal(const std::string& got, const std::string& status_line, const std::string& body) {
  const bool fits = got.rfind(status_line, 0) == 0 && got.find("\r\nConnection: close\r\n") != std::string::npos &&
                    got.size() >= body.size() && got.compare(got.size() - body.size(), body.size(), body) == 0 &&
                    got.find("HTTP/1.1", 1) == std::string::npos;
  return fits ? "" : "got \"" + got.substr(0, 300) + "\", wanted " + status_line + " with " + body;
}

std::string ErrorAnswer(const std::string& message) { return "{\"errormsg\":\"" + message + "\"}\n"; }

// Runs `requests` at once, each on a connection of its own; "" when every
// answer passes `check`.
std::string AllAtOnce(int port, const std::vector<const std::string*>& requests,
                      const std::function<std::string(const std::string&)>& check) {
  std::vector<std::string> failures(requests.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] { failures[i] = check(Exchange(port, *requests[i])); });
  }
  for (std::thread& t : clients) t.join();
  std::string all;
  for (const std::string& f : failures) all += f;
  return all;
}

// How much more than at its start the process held resident at its peak
// while `run` ran, in MiB; printed for the record.
double PeakGrowthMiB(const char* what, const std::function<void()>& run) {
  if (!ResetPeakResident()) return -1;
  const uint64_t before = PeakResidentBytes();
  run();
  const double growth = static_cast<double>(PeakResidentBytes() - before) / kMiB;
  std::cerr << "peak resident growth, " << what << ": " << growth << " MiB\n";
  return growth;
}

// The routes without a listener in the test process: the listener runs in
// the forked child, and a process forks soundly only while it runs one
// thread.
class HostileRequestTest : public ServiceFixture {
 protected:
  void SetUp() override { RegisterRestRoutes(router_); }

  // Runs `body` with a listener of the default limits in a child whose
  // memory beyond what it maps at the fork is capped well below what the
  // requests would take unbounded.
  std::string WithListenerInChild(const std::function<std::string(int port)>& body) {
    ChildLimits limits;
    limits.seconds = 180;
    limits.extra_memory = uint64_t{768} << 20;
    return RunLimitedChild(limits, [&] {
      TestListener listener(router_);
      std::string failure = body(listener.port());
      // The host still serves.
      const std::string state = Exchange(listener.port(), "GET /state HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      if (state.rfind("HTTP/1.1 200", 0) != 0) failure += "then GET /state answered " + state.substr(0, 100);
      return failure;
    });
  }
};

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /devices HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

TEST_F(HostileRequestTest, BodiesThatWouldBalloonAreRefusedWithinASmallMultipleOfTheBodyLimit) {
  const std::string brackets(kBodyLimit, '[');
  // Read whole, the body is refused and the connection could serve on.
  const std::string deep =
      Post("Content-Length: " + std::to_string(brackets.size()) + "\r\nConnection: close\r\n", brackets);
  const std::string too_deep = ErrorAnswer("ERR: JSON value nested deeper than 64 levels");
  // A chunk size line that never ends, and chunks so small that the framing
  // outgrows the body.
  const std::string endless_chunk_line = Post("Transfer-Encoding: chunked\r\n", "1;" + std::string(4 * kBodyLimit, 'a'));
  std::string tiny_chunks;
  for (size_t i = 0; i < kBodyLimit / 2; ++i) tiny_chunks += "1\r\n \r\n";
  const std::string framing = Post("Transfer-Encoding: chunked\r\n", tiny_chunks);
  const std::string too_large = ErrorAnswer("request body larger than " + std::to_string(kBodyLimit) + " bytes");

  EXPECT_EQ(WithListenerInChild([&](int port) -> std::string {
              std::string failures;
              const double one = PeakGrowthMiB("one body of 8 MiB of '['", [&] {
                failures += CheckRefusal(Exchange(port, deep), "HTTP/1.1 400", too_deep);
              });
              const double eight = PeakGrowthMiB("eight such bodies at once", [&] {
                failures += AllAtOnce(port, std::vector<const std::string*>(8, &deep), [&](const std::string& got) {
                  return CheckRefusal(got, "HTTP/1.1 400", too_deep);
                });
              });
              const double framed = PeakGrowthMiB("endless chunk line and tiny chunks", [&] {
                for (const std::string* request : {&endless_chunk_line, &framing}) {
                  failures += CheckRefusal(Exchange(port, *request), "HTTP/1.1 413", too_large);
                }
              });
              // Sanitizers hold freed memory back and pad what is live.
              if (ruxo::testing::kSanitizedBuild) return failures;
              const double limit_mib = static_cast<double>(kBodyLimit) / kMiB;
              if (one > 2 * limit_mib) failures += "one body grew the peak by " + std::to_string(one) + " MiB; ";
              if (eight > 8 * 2 * limit_mib) failures += "eight grew it by " + std::to_string(eight) + " MiB; ";
              if (framed > 3 * limit_mib) failures += "chunk framing grew it by " + std::to_string(framed) + " MiB; ";
              return failures;
            }),
            "");
}

TEST_F(HostileRequestTest, HeaderFloodsAnswer431OrWithoutHoldingTheirHead) {
  const std::string start = "GET /state HTTP/1.1\r\nHost: h\r\n";
  std::string many_lines = start;
  for (int i = 0; i < 200000; ++i) many_lines += "X-Flood: " + std::to_string(i) + "\r\n";
  std::string large_total = start;
  for (int i = 0; i < 20000; ++i) large_total += "X-Flood-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
    std::string answer;
  } floods[] = {
      {"many header lines", many_lines + "\r\n", "HTTP/1.1 431", ErrorAnswer("more than 100 request header lines")},
      {"one long header line", start + "X-Long: " + std::string(80 * kMiB, 'l') + "\r\n\r\n", "HTTP/1.1 431",
       ErrorAnswer("request header line longer than 8190 bytes")},
      {"a large head", large_total + "\r\n", "HTTP/1.1 431", ErrorAnswer("request headers larger than 65536 bytes")},
      {"one long request line", "GET /" + std::string(80 * kMiB, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414",
       ErrorAnswer("request line longer than 8190 bytes")},
  };
  // Just within the limits: served as ever.
  std::string full = start;
  for (int i = 0; i < 98; ++i) full += "X-" + std::to_string(i) + ": " + std::string(i == 0 ? 8190 - 5 : 400, 'f') + "\r\n";
  full += "Connection: close\r\n\r\n";
  EXPECT_EQ(WithListenerInChild([&](int port) -> std::string {
              std::string failures;
              const double each = PeakGrowthMiB("each header flood in turn", [&] {
                for (const auto& f : floods) {
                  if (std::string err = CheckRefusal(Exchange(port, f.request), f.status_line, f.answer); !err.empty()) {
                    failures += std::string(f.name) + ": " + err + "; ";
                  }
                }
              });
              const double at_once = PeakGrowthMiB("two of each header flood at once", [&] {
                std::vector<const std::string*> requests;
                for (const auto& f : floods) requests.insert(requests.end(), 2, &f.request);
                failures += AllAtOnce(port, requests, [](const std::string& got) {
                  const bool refused = got.rfind("HTTP/1.1 431", 0) == 0 || got.rfind("HTTP/1.1 414", 0) == 0;
                  return refused ? "" : "at once: " + got.substr(0, 200) + "; ";
                });
              });
              const std::string served = Exchange(port, full);
              if (served.rfind("HTTP/1.1 200", 0) != 0) failures += "a head within the limits: " + served.substr(0, 200);
              if (ruxo::testing::kSanitizedBuild) return failures;
              if (each > 16) failures += "one flood grew the peak by " + std::to_string(each) + " MiB; ";
              if (at_once > 32) failures += "eight grew it by " + std::to_string(at_once) + " MiB; ";
              return failures;
            }),
            "");
}

TEST_F(HostileRequestTest, ABodyLengthTwoHeadersGiveIsRefusedAndNothingIsTakenForTheNextRequest) {
  const std::string smuggled = "GET /state HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string body = "{\"comment\": \"x\"}";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } ambiguous[] = {
      {"Content-Length twice, differing", Post(length + "Content-Length: 0\r\n", body + smuggled),
       ErrorAnswer("request has Content-Length headers that differ")},
      {"Content-Length and chunked", Post(length + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       ErrorAnswer("request has both Content-Length and Transfer-Encoding")},
      {"Content-Length that is no number", Post("Content-Length: 0x10\r\n", smuggled),
       ErrorAnswer("request Content-Length is not a number")},
      {"a coding besides chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled),
       ErrorAnswer("request Transfer-Encoding is not chunked alone")},
      {"chunked twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled),
       ErrorAnswer("request Transfer-Encoding is not chunked alone")},
      {"a GET with both", "GET /state HTTP/1.1\r\nHost: h\r\n" + length + "Transfer-Encoding: chunked\r\n\r\n" + smuggled,
       ErrorAnswer("request has both Content-Length and Transfer-Encoding")},
  };
  // The same length twice is one length: read as ever.
  const std::string repeated = Post(length + length + "Connection: close\r\n", body);
  EXPECT_EQ(WithListenerInChild([&](int port) -> std::string {
              std::string failures;
              for (const auto& a : ambiguous) {
                if (std::string err = CheckRefusal(Exchange(port, a.request), "HTTP/1.1 400", a.answer); !err.empty()) {
                  failures += std::string(a.name) + ": " + err + "; ";
                }
              }
              failures += CheckRefusal(Exchange(port, repeated), "HTTP/1.1 500",
                                       ErrorAnswer("ERR: 'db_blockmap_file' is required in spec."));
              return failures;
            }),
            "");
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
