/*
 * Matches requests against a list of routes, first fit wins. Registration splits a pattern into
 * segments once; Serve splits the request path the same way, compares the two, stores the path
 * variables in the request and calls the handler. Serve reads the list without a lock, so
 * registration must be finished before requests are served.
 */
#include "device/tcmuruxo/router.h"

namespace ruxo::tcmuruxo {

namespace {

// Keeps empty pieces: "/devices/7" gives "", "devices", "7", and "/devices/" gives "", "devices",
// "", so a trailing slash makes a different path.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsVariable(const std::string& segment) {
  // "{}" has no name and is therefore compared as literal text.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::optional<std::string> HttpRequest::QueryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string HttpRequest::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

Router& Router::Handle(std::string method, std::string_view path_pattern, HttpHandler handler) {
  return HandleQuery(std::move(method), path_pattern, {}, {}, std::move(handler));
}

Router& Router::HandleQuery(std::string method, std::string_view path_pattern, std::string key,
                            std::string value, HttpHandler handler) {
  routes_.push_back(Route{std::move(method), SplitPath(path_pattern), {}, std::move(key),
                          std::move(value), std::move(handler)});
  return *this;
}

Router& Router::HandlePrefix(std::string prefix, HttpHandler handler) {
  // The prefix must not be empty: the route would then be matched by its segments, and having none
  // it would fit no path.
  routes_.push_back(Route{{}, {}, std::move(prefix), {}, {}, std::move(handler)});
  return *this;
}

bool Router::MatchesPathAndQuery(const Route& route, HttpRequest& request) {
  if (!route.prefix.empty()) return request.path.starts_with(route.prefix);
  std::vector<std::string> segments = SplitPath(request.path);
  if (segments.size() != route.segments.size()) return false;
  // Collected apart from the request, so that a route failing halfway leaves no variables behind.
  std::map<std::string, std::string, std::less<>> vars;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsVariable(want)) {
      if (segments[i].empty()) return false;
      vars[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  // A missing key yields nullopt, which differs from every string, even an empty wanted value.
  if (!route.query_key.empty() && request.QueryValue(route.query_key) != route.query_value) {
    return false;
  }
  request.vars = std::move(vars);
  return true;
}

void Router::Serve(HttpRequest& request, HttpResponse& response) const {
  bool other_method = false;
  for (const Route& route : routes_) {
    if (!MatchesPathAndQuery(route, request)) continue;
    if (!route.method.empty() && route.method != request.method) {
      // Keep looking, as a later route may accept the method. POST to "/devices/7" without an
      // action still fits the path of the GET route and so sets this.
      other_method = true;
      continue;
    }
    route.handler(request, response);
    return;
  }
  // A route that fitted except for its method has already stored its variables.
  request.vars.clear();
  if (other_method) {
    response.status = 405;
    response.body = "405 method not allowed\n";
  } else {
    response.status = 404;
    response.body = "404 page not found\n";
  }
}

}  // namespace ruxo::tcmuruxo
