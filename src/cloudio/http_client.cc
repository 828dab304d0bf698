/*
 * Runs one blocking libcurl transfer per Send on a pooled handle and turns the result into an
 * HttpOutcome. Send keeps an Exchange on its stack and hands its address to libcurl, whose
 * callbacks fill in the status and headers, pass a 2xx body to the sink and supply the body of a
 * PUT. A callback that fails stores its own error in the Exchange and makes libcurl abort, and
 * Send then prefers that error to libcurl's code. The pool of idle handles is the state that
 * concurrent calls share, and the mutex guards it.
 */
#include "cloudio/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace ruxo::cloudio {

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;

// curl_global_init has to run before other libcurl use; call_once lets several clients be built at
// the same time while one of them does the work.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 becomes
// where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Also strips the CR LF that libcurl leaves at the end of each header line, so the blank line that
// closes the headers comes out empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one exchange, reached from the libcurl callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  BodySink* sink = nullptr;
  HttpResponse response;
  bool headers_done = false;
  Error sink_err;
  // Offset in the request body of the next byte to send; OnUpload advances it and OnSeek sets it
  // back.
  int64_t sent = 0;
  Error body_err;
};

// libcurl calls this once per header line. Returning anything but size * n aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer may come before the final one.
    ex->response.status = 0;
    // Headers of an interim answer must not mix with those of the final one.
    ex->response.headers.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 206 Partial Content" has its first space at 8, so the three characters from 9 on
      // give 206. The copy supplies the terminating NUL that atoi needs and the line from libcurl
      // lacks.
      ex->response.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    return size * n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // The blank line after a 1xx answer ends only that interim answer. With headers_done this
    // ensures that Begin runs at most once per exchange, and before any Append.
    bool final_answer = ex->response.status >= 200;
    if (final_answer && !ex->headers_done) {
      ex->headers_done = true;
      if (ex->response.Success() && ex->sink != nullptr) {
        ex->sink_err = ex->sink->Begin(ex->response);
        if (ex->sink_err) return 0;
      }
    }
    return size * n;
  }
  // Splits at the first colon, as a value may contain more of them. Names are stored in lower case
  // because HttpResponse::Header compares them exactly.
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(Lower(trimmed.substr(0, colon)),
                                      std::string(Trim(trimmed.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (!ex->response.Success()) {
    std::string& body = ex->response.error_body;
    // Keeps no more than kMaxErrorBody bytes: with 65000 stored and 1000 arriving, 536 are added.
    // The inner min keeps the unsigned subtraction from wrapping. The full length is still
    // returned below, since a smaller count would make libcurl abort and hide the store's answer
    // behind a transport error.
    body.append(data, std::min(len, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
    return len;
  }
  if (ex->sink != nullptr) {
    ex->sink_err = ex->sink->Append(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(data), len));
    if (ex->sink_err) return 0;
  }
  return len;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const RequestBody& body = ex->request->body;
  // Never offers more than the declared size. For a body of 600000 bytes and a buffer of 524288,
  // the calls supply 524288 and then 75712; after that, zero tells libcurl that the body has
  // ended.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * n), body.size - ex->sent));
  if (want == 0) return 0;
  if (body.fd < 0) {
    std::memcpy(buf, body.bytes.data() + ex->sent, want);
    ex->sent += static_cast<int64_t>(want);
    return want;
  }
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so starting over
    // needs no more than a new value of `sent`. A short read is fine: libcurl asks again for the
    // rest.
    ssize_t got = ::pread(body.fd, buf, want, ex->sent);
    if (got > 0) {
      ex->sent += got;
      return static_cast<size_t>(got);
    }
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes here means that the file ended before body.size, the length already announced to
    // the server, so the request cannot be completed.
    ex->body_err = got < 0 ? Error::FromErrno("read request body", errno)
                           : Error::New("read request body: file shorter than its size");
    return CURL_READFUNC_ABORT;
  }
}

// libcurl sends a request again on a fresh connection when a kept-alive one
// turns out closed; the body then starts over.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > ex->request->body.size) return CURL_SEEKFUNC_FAIL;
  ex->sent = static_cast<int64_t>(offset);
  // An error from the abandoned attempt must not be reported for the one that starts now.
  ex->body_err = Error();
  return CURL_SEEKFUNC_OK;
}

// Upper-case first letter, the rest lower: the shape Go gives URL errors.
std::string TransportErrorText(const HttpRequest& r, std::string_view reason) {
  std::string text = MethodOpName(r.method);
  text += " \"";
  text += r.url;
  text += "\": ";
  text += reason;
  return text;
}

}  // namespace

std::string MethodOpName(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

const std::string* HttpResponse::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) { GlobalInit(); }

// Frees idle handles only, so no Send may still be running.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last. The caller owns it alone until Release, as a libcurl handle must
// not be used by two threads at once. Null means that libcurl could not create one.
void* HttpClient::Acquire() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::Release(void* handle) const {
  // Reset drops the options but keeps the handle's live connections.
  curl_easy_reset(static_cast<CURL*>(handle));
  // The pool has no upper limit; it grows to the largest number of requests that ran at the same
  // time.
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(handle);
}

HttpOutcome HttpClient::Send(const HttpRequest& request, BodySink* sink) const {
  HttpOutcome out;
  // Zero means no overall limit to libcurl. The time left is positive once the check below has
  // passed, and rounding up turns 0.4 ms into 1, not into a 0 that would lift the limit.
  long timeout_ms = 0;
  if (request.deadline) {
    auto left = *request.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      out.err = Error::New(TransportErrorText(request, kDeadlineExceeded));
      return out;
    }
    // Rounded up, so that libcurl gives up at the deadline, not just before.
    timeout_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  CURL* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) {
    out.err = Error::New(TransportErrorText(request, "cannot create a transfer handle"));
    return out;
  }
  Exchange ex;
  ex.request = &request;
  ex.sink = sink;

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&headers](const std::string& line) {
    // The append returns the head of the list, which is the old head unless the list was empty.
    // Ownership is therefore released before the reset; resetting to the same pointer would free
    // the list still in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }

  // libcurl writes to this buffer through a stored pointer, so it must live until the handle is
  // reset. The empty first byte shows later whether a message was written.
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals for time-outs, which does not work in a program with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty string, unlike an unset option, also overrides the proxy variables of the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer comes back to the caller with its status, like any other non-2xx answer.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  // GET needs no branch, being the default of a new or reset handle. HEAD needs NOBODY: with only
  // a custom method name, libcurl would wait for a body that never comes.
  if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &ex);
    // No wait for "100 Continue": the body follows the headers at once.
    add_header("Expect:");
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set after the last add_header, when the head is final. libcurl does not copy the list, so
  // `headers` must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(curl);
  // The reset in Release drops the handle's pointers to `ex`, `errbuf` and the header list before
  // these go out of scope. Their contents stay readable below.
  Release(curl);

  // Callback errors come first: they caused the abort, and `rc` would only say that a callback
  // failed.
  if (ex.sink_err) {
    out.err = ex.sink_err;
  } else if (ex.body_err) {
    out.err = ex.body_err;
  } else if (rc != CURLE_OK) {
    // A low-speed abort gives the same code; only the deadline's own expiry
    // reads as a deadline.
    bool past_deadline = request.deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >=
                                                 *request.deadline;
    std::string reason;
    // The 5 ms of slack above cover a timer that fires slightly early: with a deadline at 100 ms,
    // a time-out at 96 ms still counts as the deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && past_deadline) {
      reason = kDeadlineExceeded;
    } else {
      reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    out.err = Error::New(TransportErrorText(request, reason));
    // A status line may have arrived before the transfer broke; clearing it keeps a partial answer
    // from passing for a complete one.
    ex.response.status = 0;
  }
  out.response = std::move(ex.response);
  return out;
}

}  // namespace ruxo::cloudio
