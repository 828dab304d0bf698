// The REST API over real sockets and real "fileobjects" devices.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/ruxo_entry.h"
#include "service_fixture.h"
#include "support/resource_limit.h"
#include "support/wait.h"

namespace ruxo::tcmuruxo::testing {
namespace {

using Json = nlohmann::ordered_json;

// Every test talks to the listener that SetUp started, over a real connection, and reaches the
// same registry directly through Devices(). TearDown clears that registry, so ids inserted by one
// test do not show up in the next.
class RestApiTest : public ServiceFixture {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
  };

  // Uses a new client for each call. A method other than GET, DELETE and PUT goes out as POST, and
  // the body is sent for PUT and POST only. A transport failure is recorded as a test failure and
  // gives an Answer with status 0, so callers can compare fields without checking for a missing
  // response.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client = listener_->Client();
    httplib::Result res = method == "GET"      ? client.Get(path)
                          : method == "DELETE" ? client.Delete(path)
                          : method == "PUT"    ? client.Put(path, body, "application/json")
                                               : client.Post(path, body, "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }

  // Returns the new device's id, or 0 if the answer has none. DeviceSpecJson numbers the devices
  // of a test from 1, so the first one created carries the comment "device 1".
  int64_t Create() {
    Answer a = Call("POST", "/devices", DeviceSpecJson());
    EXPECT_EQ(a.status, 201) << a.body;
    return Json::parse(a.body).value("id", int64_t{0});
  }

  // The exact body of an error answer, newline included. dump() escapes the quotes inside the
  // message but not <, > or &, so this fits only messages without those three characters.
  static std::string ErrorText(const std::string& message) {
    return Json{{"errormsg", message}}.dump() + "\n";
  }
};

TEST_F(RestApiTest, EmptyRegistryListsNothing) {
  Answer state = Call("GET", "/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "[]\n");
  EXPECT_EQ(state.content_type, "text/plain; charset=utf-8");
  Answer devices = Call("GET", "/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body, "{}\n");
}

TEST_F(RestApiTest, MalformedOrUnregisteredIdsAnswer400) {
  // Two kinds of refusal share status 400: text that does not parse as a 64-bit decimal, and a
  // number no device is registered under. "-7" parses, so it belongs to the second kind.
  const struct {
    std::string method, path, errormsg;
  } cases[] = {
      {"GET", "/devices/abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"GET", "/devices/99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"GET", "/devices/99", "Invalid device ID: 99"},
      {"GET", "/devices/-7", "Invalid device ID: -7"},
      {"POST", "/devices/99?action=close", "Invalid device ID: 99"},
      {"POST", "/devices/x?action=abort", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"DELETE", "/devices/99", "Invalid device ID: 99"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path;
    EXPECT_EQ(a.body, ErrorText(c.errormsg)) << c.method << " " << c.path;
  }
}

TEST_F(RestApiTest, CreationFailureAnswers500WithTheBuilderText) {
  // A body that is not JSON gets the same answer as a specification without its first required
  // field. The empty /state afterwards shows that the failed creation registered nothing.
  Answer a = Call("POST", "/devices", "this is not JSON");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, ErrorText("ERR: 'db_blockmap_file' is required in spec."));
  EXPECT_EQ(Call("GET", "/state").body, "[]\n");
}

TEST_F(RestApiTest, DeviceLifecycleThroughTheApi) {
  // The id must be no smaller than the clock's seconds, so the clock is read before the device is
  // created.
  const auto before = static_cast<int64_t>(std::time(nullptr));
  const int64_t id = Create();
  EXPECT_GE(id, before);
  const std::string path = "/devices/" + std::to_string(id);

  Answer status = Call("GET", path);
  ASSERT_EQ(status.status, 200);
  // ordered_json keeps keys in the order they were written, so begin().key() below checks which
  // field the service puts first, not which sorts first.
  Json doc = Json::parse(status.body);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "state");
  EXPECT_EQ(doc["state"], "");
  EXPECT_EQ(doc["cache"].begin().key(), "comment");
  EXPECT_EQ(doc["cache"]["comment"], "device 1");

  // The status document must be identical in all three places: alone under its id, as an element
  // of the /state array, and as the value under the id's text in /devices.
  Json state = Json::parse(Call("GET", "/state").body);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0], doc);
  Json listed = Json::parse(Call("GET", "/devices").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[std::to_string(id)], doc);

  // Without the action query, or with another one, no handler takes it.
  EXPECT_EQ(Call("POST", path).status, 405);
  EXPECT_EQ(Call("POST", path + "?action=flush").status, 405);
  EXPECT_EQ(Call("PUT", path).status, 405);

  // The second round closes a device that is already closed. It must answer just like the first
  // and leaves the log line searched for below.
  for (int i = 0; i < 2; ++i) {
    Answer closed = Call("POST", path + "?action=close");
    EXPECT_EQ(closed.status, 200);
    EXPECT_EQ(closed.body, "");
  }
  EXPECT_NE(DeviceLogs().find("INFO: Driver is already closed\n"), std::string::npos);
  // Closed, but still registered and answering.
  EXPECT_EQ(Call("GET", path).status, 200);
  // A weak pointer watches the driver without keeping it alive; a shared one here would make the
  // expiry check at the end fail.
  std::weak_ptr<brevon::Driver> driver = Devices().Get(id);

  Answer deleted = Call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(Call("GET", path).body, ErrorText("Invalid device ID: " + std::to_string(id)));
  // The second '@'-separated field is the device id. GoString only points at the characters, so
  // the text needs a variable that outlives the call.
  const std::string config = "a@" + std::to_string(id) + "@b@4";
  EXPECT_EQ(GoOpen(GoString{config.data(), static_cast<ptrdiff_t>(config.size())}), -1);
  // Closed for good, its threads ended: removal released it.
  EXPECT_TRUE(driver.expired());
}

// Removed while open, a device could never be closed: what it held would
// never reach an object and its index would stay locked. So the delete is
// refused, and the device stays registered and usable until its close.
TEST_F(RestApiTest, DeletingAnOpenDeviceIsRefusedAndItStaysUsable) {
  const int64_t id = Create();
  const std::string path = "/devices/" + std::to_string(id);
  Answer refused = Call("DELETE", path);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorText("Device ID " + std::to_string(id) +
                                    " is open: close or abort it before deleting it"));
  EXPECT_EQ(Call("GET", path).status, 200);
  DriverPtr dev = Devices().Get(id);
  ASSERT_NE(dev, nullptr);
  const std::vector<uint8_t> block(kBlockSize, 0x42);
  ASSERT_TRUE(dev->Pwrite(SharedBytes::CopyOf(block.data(), block.size()), kBlockSize, 0).ok());
  Result<MallocBuffer> back = dev->Pread(kBlockSize, 0);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(std::vector<uint8_t>(back.value.data(), back.value.data() + back.value.size()), block);

  EXPECT_EQ(Call("POST", path + "?action=close").status, 200);
  EXPECT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(Call("GET", path).status, 400);
  EXPECT_EQ(Json::parse(Call("GET", "/state").body).size(), 0u);
}

TEST_F(RestApiTest, AbortClosesWithoutUploads) {
  const int64_t id = Create();
  Answer a = Call("POST", "/devices/" + std::to_string(id) + "?action=abort");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // Aborted counts as closed.
  EXPECT_EQ(Call("DELETE", "/devices/" + std::to_string(id)).status, 200);
}

TEST_F(RestApiTest, ACloseThatLostAnObjectAnswers500NamingTheFailure) {
  const int64_t id = Create();
  DriverPtr dev = Devices().Get(id);
  ASSERT_NE(dev, nullptr);
  {
    // Object data lies past the first MiB of its file: writing the first
    // full object fails, and its blocks never reach an object file.
    ruxo::testing::FileSizeLimit small_files(1 << 20);
    ASSERT_TRUE(small_files.ok());
    std::vector<uint8_t> block(kBlockSize, 0x5A);
    for (uint64_t b = 0; b < 4096; ++b) {
      ASSERT_TRUE(dev->Pwrite(SharedBytes::CopyOf(block.data(), block.size()), kBlockSize, b * kBlockSize).ok());
    }
    ruxo::testing::WaitFor([&] { return dev->GetCacheState().flush_errors != 0; },
                           std::chrono::seconds(60));
  }
  const std::string path = "/devices/" + std::to_string(id) + "?action=close";
  Answer a = Call("POST", path);
  EXPECT_EQ(a.status, 500);
  const std::string errormsg = Json::parse(a.body).value("errormsg", "");
  EXPECT_EQ(errormsg.rfind("Close() failed: ERR: 1 failures of the offload pipeline were counted (first: ", 0), 0u)
      << errormsg;
  EXPECT_NE(errormsg.find("; the object files are kept in " + dir_.File("objects/dir1")), std::string::npos)
      << errormsg;
  // Asked again, the close gives the same answer.
  EXPECT_EQ(Call("POST", path).body, a.body);
  // Its threads have ended and its files are closed: it may be deleted, and
  // the delete releases it.
  std::weak_ptr<brevon::Driver> driver = dev;
  dev.reset();
  EXPECT_EQ(Call("DELETE", "/devices/" + std::to_string(id)).status, 200);
  EXPECT_TRUE(driver.expired());
}

TEST_F(RestApiTest, ListingKeysAreInTextOrder) {
  // As text "10" sorts before "9".
  DriverPtr nine = NewDevice();
  DriverPtr ten = NewDevice();
  // Inserted directly, since ids given out by the API cannot be chosen. 9 goes in before 10, so
  // neither insertion order nor numeric order would list "10" first.
  Devices().Insert(9, nine);
  Devices().Insert(10, ten);
  Json listed = Json::parse(Call("GET", "/devices").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.begin().key(), "10");
  EXPECT_EQ(listed["9"]["cache"]["comment"], "device 1");
  EXPECT_EQ(Json::parse(Call("GET", "/state").body).size(), 2u);
  EXPECT_TRUE(nine->Close(false).ok());
  EXPECT_TRUE(ten->Close(false).ok());
}

TEST_F(RestApiTest, ReplacedDriverStaysUsable) {
  // An equal id replaces the entry; the earlier driver is not destroyed.
  DriverPtr first = NewDevice();
  // The shared pointer is moved into the registry, so this raw pointer is the test's only way back
  // to the first driver. Closing through it later relies on the replaced driver still existing.
  brevon::Driver* raw = first.get();
  Devices().Insert(5, std::move(first));
  Devices().Insert(5, NewDevice());
  // The second device built has the comment "device 2", which shows that the id now leads to the
  // replacement.
  EXPECT_EQ(Json::parse(Call("GET", "/devices/5").body)["cache"]["comment"], "device 2");
  EXPECT_TRUE(raw->Close(false).ok());
  EXPECT_TRUE(Devices().Get(5)->Close(false).ok());
}

TEST_F(RestApiTest, RouterAnswersUnknownPaths) {
  // 404 means that no route has this path, 405 that the path is known but not with this method.
  EXPECT_EQ(Call("GET", "/nothing").status, 404);
  EXPECT_EQ(Call("GET", "/devices/").status, 404);
  EXPECT_EQ(Call("DELETE", "/state").status, 405);
}

TEST_F(RestApiTest, DiagnosticsPagesUnderDebug) {
  Answer index = Call("GET", "/debug/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/debug/threads"), std::string::npos);
  // The page must answer both methods alike.
  for (const char* method : {"GET", "POST"}) {
    Answer threads = Call(method, "/debug/threads");
    EXPECT_EQ(threads.status, 200) << method;
    EXPECT_EQ(threads.content_type, "text/plain; charset=utf-8");
    EXPECT_NE(threads.body.find("[ruxo-http]:"), std::string::npos) << threads.body;
  }
  EXPECT_EQ(Call("GET", "/debug/none").status, 404);
}

TEST_F(RestApiTest, ThreadInfoReadsTheStackDumpBack) {
  // The handler sends a request of its own to the port in the configuration file. SetUp wrote this
  // listener's port there, so the listener has to serve the inner request while the outer one
  // waits.
  Answer a = Call("GET", "/diag/thinfo");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("threads of process"), std::string::npos);
  EXPECT_EQ(a.body.back(), '\n');
}

TEST_F(RestApiTest, ThreadInfoFetchFailureAnswers400) {
  // A port nobody listens on: bind one, then let it go.
  int free_port = 0;
  {
    Router none;
    HttpListener probe(none);
    free_port = probe.Bind(0).value;
  }
  // Redirects only the handler's inner request. Call() takes the port from the listener object and
  // still reaches the running service.
  WriteTextFile(config_, "{\"port\": " + std::to_string(free_port) + "}");
  Answer a = Call("GET", "/diag/thinfo");
  EXPECT_EQ(a.status, 400);
  // Only the start is compared; the text after the port is left open. The quote before the URL
  // appears escaped because the message sits inside a JSON string.
  const std::string prefix = "{\"errormsg\":\"Get \\\"http://127.0.0.1:" + std::to_string(free_port);
  EXPECT_EQ(a.body.rfind(prefix, 0), 0u) << a.body;
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
