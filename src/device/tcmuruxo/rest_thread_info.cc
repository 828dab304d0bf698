/*
 * Answers with the thread stack page, fetched by an HTTP request to the configured port on
 * loopback. When this process serves that port itself, the inner request needs a second worker
 * while this handler waits.
 */
#include <httplib.h>

#include <string>

#include "common/logger.h"
#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/debug_pages.h"
#include "device/tcmuruxo/http_listener.h"
#include "device/tcmuruxo/json_body.h"
#include "device/tcmuruxo/rest_api.h"

namespace ruxo::tcmuruxo {

void GetThreadInfo(const HttpRequest&, HttpResponse& res) {
  const int64_t port = ReadRestPort(ConfigFilePath());
  const std::string url = StringPrintf("http://127.0.0.1:%lld%s", static_cast<long long>(port),
                                       kThreadStacksPage);
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  client.set_connection_timeout(kHttpNoTimeLimitSeconds);
  client.set_read_timeout(kHttpNoTimeLimitSeconds);
  client.set_write_timeout(kHttpNoTimeLimitSeconds);

  bool answered = false;
  std::string page;
  auto result = client.Get(
      kThreadStacksPage,
      [&](const httplib::Response&) {
        // Set once response headers arrive; it separates a request that got no answer from one
        // whose body broke off.
        answered = true;
        return true;
      },
      [&](const char* data, size_t length) {
        page.append(data, length);
        return true;
      });
  // Without headers there is nothing to show, so the answer is 400; a partial page still goes out
  // with 200.
  if (!result && !answered) {
    res.status = 400;
    res.body = ErrorBody("Get \"" + url + "\": " + httplib::to_string(result.error()));
    return;
  }
  res.status = 200;
  if (!result) {
    // The body broke off: the error first, then what arrived.
    res.body = "Get \"" + url + "\": " + httplib::to_string(result.error()) + "\n";
  }
  res.body += page;
  res.body += '\n';
}

}  // namespace ruxo::tcmuruxo
