/*
 * Picks where block map files are opened: local files when the endpoint is empty, otherwise a
 * cloud store whose secret key is first read from a descriptor and trimmed.
 */
#include "korbel/get_factory.h"

#include <cerrno>

#include "cloudio/cloud_factory.h"
#include "objectio/file_io.h"

namespace ruxo::korbel {

namespace {

// Returns only once the input ends, so a writer must close its end of a pipe first. A failed read
// drops what was gathered, unless a signal interrupted it, which is retried.
Result<std::string> ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read standard input", errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Spelled out because std::isspace depends on the locale and is undefined for a negative char.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows a range from both ends; the begin < end tests stop text of nothing but white space at an
// empty range.
std::string Trimmed(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsSpace(s[begin])) ++begin;
  while (end > begin && IsSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

Result<std::unique_ptr<objectio::ObjectIOFactory>> GetFactory(
    const std::string& cloudEndpoint, const std::string& cloudKey, bool cloudSecure,
    const std::string& cloudBucket, int64_t cloudTimeout, const std::string& cloudProvider,
    int secretInput) {
  if (cloudEndpoint.empty()) {
    return std::unique_ptr<objectio::ObjectIOFactory>(
        std::make_unique<objectio::FileIOFactoryType>());
  }
  Result<std::string> input = ReadToEnd(secretInput);
  if (!input.ok()) return input.err;
  // Neither debug nor request logging: korbel has no device log.
  return cloudio::NewCloudIOFactory({
      .endpoint = cloudEndpoint,
      .access_key = cloudKey,
      .secret_key = Trimmed(input.value),
      .use_ssl = cloudSecure,
      .bucket = cloudBucket,
      .write_timeout = cloudTimeout,
      .read_timeout = cloudTimeout,
      .provider = cloudProvider,
  });
}

}  // namespace ruxo::korbel
