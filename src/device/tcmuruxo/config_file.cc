#include "device/tcmuruxo/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "common/error.h"
#include "common/fileio.h"
#include "common/lenient_json.h"
#include "common/logger.h"

namespace ruxo::tcmuruxo {

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd.ok()) return fd.err;
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd.value.get(), chunk, sizeof chunk);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + path, errno);
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Null would come out as "object", so DecodePort deals with null before it asks for a kind.
const char* JsonKind(const lenient::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

// The configured port, 0 when the document has none. The whole text must be
// one JSON value; a "port" that is not a whole number of 64 bits is an error.
Result<int64_t> DecodePort(const std::string& text) {
  Result<lenient::Json> parsed = lenient::ParseWholeValue(text);
  if (!parsed.ok()) return parsed.err;
  const lenient::Json& doc = parsed.value;
  if (doc.is_null()) return int64_t{0};
  if (!doc.is_object()) {
    return Error::Format("cannot decode %s into the configuration object", JsonKind(doc));
  }
  const lenient::Json* port = lenient::ObjectReader(doc).Find("port");
  if (port == nullptr || port->is_null()) return int64_t{0};
  int64_t value = 0;
  if (port->is_number_integer() && !port->is_number_unsigned()) {
    value = port->get<int64_t>();
  } else if (port->is_number_unsigned() && port->get<uint64_t>() <= INT64_MAX) {
    value = static_cast<int64_t>(port->get<uint64_t>());
  } else {
    return Error::Format("cannot decode %s %s into \"port\", a 64-bit integer", JsonKind(*port),
                         port->dump().c_str());
  }
  return value;
}

std::mutex& PathMutex() {
  static auto* mu = new std::mutex;  // never destroyed: REST threads read it
  return *mu;
}

std::string& PathValue() {
  static auto* path = new std::string(kDefaultConfigPath);
  return *path;
}

}  // namespace

int64_t ReadRestPort(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    RUXO_PLOG("ERR: Could not read config file (%s), error: (%s)\n", path.c_str(),
              text.err.c_str());
    return kDefaultRestPort;
  }
  auto port = DecodePort(text.value);
  if (!port.ok()) {
    RUXO_PLOG("ERR: Parsing of config file (%s) failed, reason: (%s)\n", path.c_str(),
              port.err.c_str());
    return kDefaultRestPort;
  }
  // An absent port arrives as 0 and a negative one as itself; both become the default without a
  // log line.
  return port.value < 1 ? kDefaultRestPort : port.value;
}

std::string ConfigFilePath() {
  std::lock_guard<std::mutex> lock(PathMutex());
  // The copy is made while the lock is held, so a later SetConfigFilePath cannot change the
  // caller's string.
  return PathValue();
}

void SetConfigFilePath(std::string path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  PathValue() = std::move(path);
}

}  // namespace ruxo::tcmuruxo
