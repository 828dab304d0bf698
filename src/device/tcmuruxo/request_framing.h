// Requests whose body length could be read two ways. A proxy in front of
// the listener may take the length from another header than this server
// does, and then take the rest of the body for a request of its own
// (request smuggling); such a request is refused instead.
#pragma once

#include <httplib.h>

#include <string>

namespace ruxo::tcmuruxo {

// Why the request's body length is ambiguous, or "" when it is not:
// Content-Length values that differ or are no plain number, Content-Length
// beside Transfer-Encoding, or a transfer coding other than one "chunked".
std::string AmbiguousBodyLength(const httplib::Request& req);

}  // namespace ruxo::tcmuruxo
