/*
 * Builds a small router of plain-text diagnostics pages and makes it reachable in two ways.
 * RouteDebugPages mounts it in an existing router by forwarding requests under the prefix, and
 * DebugOnlyRouter wraps it in a router of its own. Both share the single page set that DebugPages
 * creates on first use.
 */
#include "device/tcmuruxo/debug_pages.h"

#include <fstream>
#include <sstream>

#include "device/tcmuruxo/thread_dump.h"

namespace ruxo::tcmuruxo {

namespace {

void IndexPage(const HttpRequest&, HttpResponse& res) {
  res.body =
      "Diagnostics pages:\n"
      "  /debug/threads  the stack of every thread of the process\n"
      "  /debug/status   the process's status from /proc/self/status\n";
}

void ThreadStacksPage(const HttpRequest&, HttpResponse& res) { res.body = DumpAllThreadStacks(); }

void StatusPage(const HttpRequest&, HttpResponse& res) {
  std::ifstream in("/proc/self/status");
  std::ostringstream text;
  // Streams to the end of the file, since files in /proc do not report a useful size beforehand.
  text << in.rdbuf();
  res.body = text.str();
}

Router* BuildDebugPages() {
  auto* pages = new Router;  // never destroyed: listener threads use it
  pages->Handle("", "/debug/", IndexPage);
  pages->Handle("", kThreadStacksPage, ThreadStacksPage);
  pages->Handle("", "/debug/status", StatusPage);
  return pages;
}

}  // namespace

const Router& DebugPages() {
  static const Router* pages = BuildDebugPages();
  return *pages;
}

void RouteDebugPages(Router& router) {
  const Router* pages = &DebugPages();
  // The handler may keep the bare pointer because the page set is never destroyed.
  router.HandlePrefix("/debug/", [pages](const HttpRequest& req, HttpResponse& res) {
    HttpRequest inner = req;
    pages->Serve(inner, res);
  });
}

const Router& DebugOnlyRouter() {
  static const Router* router = [] {
    auto* r = new Router;
    RouteDebugPages(*r);
    return r;
  }();
  return *router;
}

}  // namespace ruxo::tcmuruxo
