// The request router of the REST API and the diagnostics pages, independent
// of the HTTP server: routes match method, path (with "{name}" variables of
// one path segment), an optional query value, or a path prefix, and are
// tried in registration order. A request no route takes is answered by the
// router: 405 when some route takes its path and query with another method,
// else 404.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruxo::tcmuruxo {

struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string body;
  std::map<std::string, std::string, std::less<>> vars;  // filled by the router

  // The first value of a query key.
  std::optional<std::string> QueryValue(std::string_view key) const;
  // A path variable of the matched route; empty when absent.
  std::string Var(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;  // empty: the answer has no body
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class Router {
 public:
  // `method` empty: any method.
  Router& Handle(std::string method, std::string_view path_pattern, HttpHandler handler);
  // Only requests whose first value of `key` is `value`.
  Router& HandleQuery(std::string method, std::string_view path_pattern, std::string key,
                      std::string value, HttpHandler handler);
  // Any method, every path that begins with `prefix`.
  Router& HandlePrefix(std::string prefix, HttpHandler handler);

  void Serve(HttpRequest& request, HttpResponse& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a variable
    std::string prefix;                 // set for a prefix route
    std::string query_key;
    std::string query_value;
    HttpHandler handler;
  };
  // True when path (and query) fit; fills vars.
  static bool MatchesPathAndQuery(const Route& route, HttpRequest& request);

  std::vector<Route> routes_;
};

}  // namespace ruxo::tcmuruxo
