/*
 * Turns an unsuccessful HTTP answer into a single error text for either store. The error code is
 * looked for in the XML body first and derived from the numeric status last, so a text can be
 * built even when the body is empty. XML is read by plain substring search, and a missing or
 * cut-off element reads as empty, which is what triggers the fallbacks.
 */
#include "cloudio/service_error.h"

#include "common/logger.h"

namespace ruxo::cloudio {

namespace {

// An unlisted status gives an empty text, by which CodeOfStatus tells that it has to build a
// numeric code instead.
std::string_view StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// "Not Found" -> "NotFound".
std::string CodeOfStatus(int status) {
  std::string code;
  for (char c : StatusText(status)) {
    if (c != ' ') code.push_back(c);
  }
  // For example 418, which is not in the table, gives "StatusCode418", so the code is never empty.
  return code.empty() ? StringPrintf("StatusCode%d", status) : code;
}

// Decodes in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Numeric references and a lone '&' match no entry and are copied unchanged.
std::string DecodeEntities(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  while (!s.empty()) {
    bool matched = false;
    if (s.front() == '&') {
      for (auto [entity, ch] : kEntities) {
        if (s.starts_with(entity)) {
          out.push_back(ch);
          s.remove_prefix(entity.size());
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      out.push_back(s.front());
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string FirstLine(std::string s) {
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

std::string HeaderOr(const HttpResponse& r, std::string_view name) {
  const std::string* v = r.Header(name);
  return v ? *v : std::string();
}

}  // namespace

std::string XmlElementText(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  // The match is on the bare tag, so an opening tag with attributes is not found. The closing tag
  // is searched for only after the opening one.
  size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return {};
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == std::string_view::npos) return {};
  return DecodeEntities(xml.substr(begin, end - begin));
}

Error S3ServiceError(const HttpResponse& r) {
  std::string code = XmlElementText(r.error_body, "Code");
  std::string message = XmlElementText(r.error_body, "Message");
  std::string request_id = XmlElementText(r.error_body, "RequestId");
  // Code and message are replaced together so that they describe the same thing: a body message
  // without a code is dropped. A body code without a message leaves the message empty.
  if (code.empty()) {
    code = CodeOfStatus(r.status);
    message = std::string(StatusText(r.status));
  }
  if (request_id.empty()) request_id = HeaderOr(r, "x-amz-request-id");
  return Error::New(StringPrintf("%s: %s\n\tstatus code: %d, request id: %s", code.c_str(), message.c_str(),
                                 r.status, request_id.c_str()));
}

Error AzureServiceError(const HttpResponse& r) {
  std::string code = XmlElementText(r.error_body, "Code");
  std::string message = FirstLine(XmlElementText(r.error_body, "Message"));
  // An answer without a body can still name the precise error in this header, so it is tried
  // before the general code of the status. The message falls back separately.
  if (code.empty()) code = HeaderOr(r, "x-ms-error-code");
  if (code.empty()) code = CodeOfStatus(r.status);
  if (message.empty()) message = std::string(StatusText(r.status));
  return Error::New(StringPrintf(
      "storage: service returned error: StatusCode=%d, ErrorCode=%s, ErrorMessage=%s, RequestId=%s", r.status,
      code.c_str(), message.c_str(), HeaderOr(r, "x-ms-request-id").c_str()));
}

}  // namespace ruxo::cloudio
