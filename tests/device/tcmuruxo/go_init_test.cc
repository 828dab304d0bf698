// GoInit: the REST listener at the configured port, the diagnostics
// listener at 6060, and a second start-up. These cases bind the fixed
// diagnostics port, so ctest never runs them alongside others that do.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "device/tcmuruxo/ruxo_entry.h"
#include "service_fixture.h"

namespace ruxo::tcmuruxo::testing {
namespace {

// The answer to GET `path` on 127.0.0.1:`port`, retried while the listener
// starts.
httplib::Result GetWhenUp(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0;; ++i) {
    auto res = client.Get(path);
    if (res || i == 500) return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether a socket that allows port sharing can still bind `port`.
bool SharingSocketBinds(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return bound;
}

class GoInitTest : public ServiceFixture {};

TEST_F(GoInitTest, ServesRestAndDiagnosticsAndRestartsEmpty) {
  // The fixture's own listener is not the one under test: take a new port.
  int port = 0;
  {
    Router none;
    HttpListener probe(none);
    port = probe.Bind(0).value;
  }
  WriteTextFile(config_, "{\"port\": " + std::to_string(port) + "}");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GoInit(), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("INFO: Initializing tcmuruxo...\n"), std::string::npos);
  EXPECT_NE(log.find("INFO: tcmuruxo: listening on port " + std::to_string(port) + "...\n"),
            std::string::npos);

  auto state = GetWhenUp(port, "/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "[]\n");
  auto thinfo = GetWhenUp(port, "/diag/thinfo");
  ASSERT_TRUE(thinfo);
  EXPECT_EQ(thinfo->status, 200);
  EXPECT_NE(thinfo->body.find("[ruxo-rest]:"), std::string::npos);

  auto diag = GetWhenUp(6060, "/debug/threads");
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->status, 200);
  EXPECT_NE(diag->body.find("[ruxo-diag]:"), std::string::npos);
  EXPECT_EQ(GetWhenUp(6060, "/state")->status, 404);  // only the pages there

  // Neither listener shares its port.
  EXPECT_FALSE(SharingSocketBinds(port));
  EXPECT_FALSE(SharingSocketBinds(6060));

  // A second start-up empties the registry; its listeners cannot bind and
  // say nothing, and the first ones keep serving.
  DriverPtr device = NewDevice();
  Devices().Insert(77, device);
  EXPECT_EQ(GoOpen(GoString{"a@77@b@1", 8}), 77);
  EXPECT_EQ(GoInit(), 0);
  EXPECT_EQ(GoOpen(GoString{"a@77@b@1", 8}), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(GetWhenUp(port, "/state")->body, "[]\n");
  EXPECT_TRUE(device->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
