/*
 * Picks a handler by path and then by method, from a table that holds exact paths in a map and
 * subtree prefixes in a list sorted by length. Registration checks a pattern and files it under
 * one of the two; lookup walks the matching entries once to choose a handler and, if only the
 * method failed, again to build the Allow header. Direct serving and the handler adapter share
 * that lookup, where null means the reply is already written. The table has no lock, so
 * registration must end before requests run.
 */
#include "http/router.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/cookie.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"

namespace http {

namespace {

struct Route {
  std::string method;  // "" = every method
  Handler handler;
};

// How well a route's method fits the request's: higher is better, 0 = no fit.
int MethodFit(const std::string& route_method, std::string_view method) {
  // A HEAD request thus prefers its own HEAD route, then a GET route, then one without a method.
  if (route_method == method) return 3;
  if (route_method == "GET" && method == "HEAD") return 2;
  if (route_method.empty()) return 1;
  return 0;
}

}  // namespace

struct Router::Table {
  std::map<std::string, std::vector<Route>, std::less<>> exact;
  // Subtree patterns (ending in '/'), longest first.
  std::vector<std::pair<std::string, std::vector<Route>>> subtrees;

  // Calls f with each route list whose path matches, most specific first,
  // until f returns true.
  template <class F>
  void ForEachMatch(std::string_view path, F&& f) const {
    if (auto it = exact.find(path); it != exact.end() && f(it->second)) return;
    for (const auto& [prefix, routes] : subtrees) {
      if (path.starts_with(prefix) && f(routes)) return;
    }
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view pattern, Handler h) {
  std::string method;
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (path.starts_with(' ')) path.remove_prefix(1);
    if (!IsToken(method))
      throw std::invalid_argument("router: bad method in pattern " + std::string(pattern));
  }
  if (path.empty() || path[0] != '/' || CleanPath(path) != path) {
    throw std::invalid_argument("router: bad path in pattern " + std::string(pattern));
  }
  if (!h) throw std::invalid_argument("router: nil handler for " + std::string(pattern));

  std::vector<Route>* routes = nullptr;
  if (path.back() == '/') {
    auto& subtrees = table_->subtrees;
    auto it = std::find_if(subtrees.begin(), subtrees.end(),
                           [&](const auto& e) { return e.first == path; });
    if (it == subtrees.end()) {
      subtrees.emplace_back(std::string(path), std::vector<Route>{});
      // Lookups take the first prefix that fits, so "/a/b/" must stand before "/a/".
      std::stable_sort(subtrees.begin(), subtrees.end(), [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
      });
      // Growing and sorting the vector make the earlier iterator useless, so the entry is searched
      // for again.
      it = std::find_if(subtrees.begin(), subtrees.end(),
                        [&](const auto& e) { return e.first == path; });
    }
    routes = &it->second;
  } else {
    routes = &table_->exact[std::string(path)];
  }
  for (const Route& r : *routes) {
    if (r.method == method) {
      throw std::invalid_argument("router: pattern registered twice: " + std::string(pattern));
    }
  }
  routes->push_back(Route{std::move(method), std::move(h)});
}

// The returned pointer refers into the table and can dangle once another route is added.
const Handler* Router::Find(const Request& req, Response& res) const {
  if (!IsCleanPath(req.raw_path)) {
    std::string clean = CleanPath(req.raw_path);
    if (!req.raw_query.empty()) clean += "?" + req.raw_query;
    Redirect(req, res, clean, 301);
    return nullptr;
  }

  const Handler* found = nullptr;
  bool path_matched = false;
  table_->ForEachMatch(req.path, [&](const std::vector<Route>& routes) {
    path_matched = true;
    int best_fit = 0;
    for (const Route& r : routes) {
      int fit = MethodFit(r.method, req.method);
      if (fit > best_fit) {
        best_fit = fit;
        found = &r.handler;
      }
    }
    // False moves on to a less specific path: with "GET /a/b" and "POST /a/", a POST to /a/b runs
    // the handler of "/a/".
    return found != nullptr;
  });
  if (found != nullptr) return found;
  if (!path_matched) {
    NotFound(res);
    return nullptr;
  }

  std::vector<std::string_view> allowed;
  table_->ForEachMatch(req.path, [&](const std::vector<Route>& routes) {
    for (const Route& r : routes) {
      allowed.emplace_back(r.method);
      if (r.method == "GET") allowed.emplace_back("HEAD");
    }
    // Visits every matching list, so with "GET /a/b" and "PUT /a/" a DELETE of /a/b gets "GET,
    // HEAD, PUT". A route without a method would have been found above, so no empty name gets in.
    return false;
  });
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.headers.Set("Allow", std::move(allow));
  WriteError(res, 405, "Method Not Allowed");
  return nullptr;
}

boost::asio::awaitable<void> Router::Serve(Request& req, Response& res) const {
  if (const Handler* h = Find(req, res)) co_await (*h)(req, res);
}

namespace {

boost::asio::awaitable<void> Answered() { co_return; }

}  // namespace

std::vector<std::string> Router::PathPatterns() const {
  std::vector<std::string> out;
  for (const auto& [path, routes] : table_->exact) out.push_back(path);
  for (const auto& [prefix, routes] : table_->subtrees) out.push_back(prefix);
  return out;
}

// Ignores methods, so the result can be a longer pattern than that of the route Find picks.
std::string_view Router::PathPattern(std::string_view path) const {
  if (auto it = table_->exact.find(path); it != table_->exact.end()) return it->first;
  for (const auto& [prefix, routes] : table_->subtrees) {
    if (path.starts_with(prefix)) return prefix;
  }
  return {};
}

Handler Router::AsHandler() const {
  // Calls the route's handler directly, without a coroutine frame of its own.
  return [router = *this](Request& req, Response& res) -> boost::asio::awaitable<void> {
    if (const Handler* h = router.Find(req, res)) return (*h)(req, res);
    return Answered();
  };
}

}  // namespace http
