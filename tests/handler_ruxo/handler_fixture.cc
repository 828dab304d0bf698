#include "handler_fixture.h"

#include <algorithm>

namespace ruxo::tcmu::testing {

std::unique_ptr<Host> HandlerTest::host_;
int HandlerTest::init_calls_ = 0;

void HandlerTest::SetUpTestSuite() {
  // Suites that alias HandlerTest share its static members, and this runs once for each suite.
  if (host_ != nullptr) return;
  standin::Reset();
  auto loaded = Host::Load(RUXO_PLUGIN_PATH, RUXO_STANDIN_PATH);
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  host_ = std::move(loaded.value);
  // Taken now because SetUp clears the recording before each test.
  init_calls_ = static_cast<int>(standin::CallsOf("GoInit").size());
}

std::unique_ptr<Device> HandlerTest::CreateRecorded(DeviceConfig config) {
  config.record_messages = true;
  return host().CreateDevice(std::move(config));
}

std::unique_ptr<Device> HandlerTest::OpenDevice(int64_t id, const std::string& depth,
                                                const std::string& name) {
  // Registered first, so that the plug-in finds the id when it opens the device.
  standin::RegisterDevice(id, kDeviceBytes);
  auto dev = CreateRecorded({.name = name,
                             .cfgstring = "ruxo/x@" + std::to_string(id) + "@y@" + depth,
                             .size = kDeviceBytes,
                             .block_size = kBlock});
  EXPECT_EQ(dev->open_result(), 0);
  return dev;
}

// Compares whole messages, so `text` needs the trailing newline too.
bool HandlerTest::Logged(const Device& dev, const std::string& text) {
  return std::any_of(dev.log().begin(), dev.log().end(),
                     [&](const LogLine& l) { return l.text == text; });
}

std::vector<Completion> HandlerTest::RunAll(Device& dev) { return dev.Run(); }

// 7 * 4096 is a multiple of 256, so without the block number all blocks would be alike. With seed
// 3, block 0 starts with 3 and block 1 with 4.
std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
  return v;
}

}  // namespace ruxo::tcmu::testing
