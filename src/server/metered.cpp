/*
 * Wraps a handler so that its replies are counted and timed under a small, fixed set of labels.
 * Metered registers the router's patterns once, when the layer is built; each request then needs
 * only a map lookup to find its label index. Labelling by pattern instead of by raw path keeps
 * clients from creating new series with made-up paths.
 */
#include "server/metered.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "metrics/metrics.hpp"
#include "server/outcomes.hpp"

namespace server {
namespace {

using Kind = metrics::Family::Kind;

// Room for every path pattern of the route table and "none".
constexpr std::size_t kRoutes = 32;
// Defined ahead of the family that copies it, since objects in one source file are initialised in
// order. "other" must stay last: MethodIndex falls back to the last index.
const std::vector<std::string> kMethods = {"GET",   "HEAD",   "POST",    "PUT",
                                           "PATCH", "DELETE", "OPTIONS", "other"};

metrics::Family requests(Kind::kCounter, "tarnhold_http_requests_total",
                         "Requests answered, by route pattern, method and status class.",
                         {{"route", {"none"}, kRoutes},
                          {"method", kMethods},
                          {"status_class", {"1xx", "2xx", "3xx", "4xx", "5xx"}}});
metrics::Histogram duration("tarnhold_http_request_duration_seconds",
                            "Time from a request's header to its reply, by route pattern.",
                            {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                             2.5, 5, 10},
                            {{"route", {"none"}, kRoutes}});

std::size_t MethodIndex(std::string_view m) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == m) return i;
  }
  return kMethods.size() - 1;
}

// Gives the index into the status_class labels: 404 / 100 - 1 is 3, "4xx". A status outside 100 to
// 599 counts as "5xx".
std::size_t StatusClass(int status) {
  if (status < 100 || status > 599) return 4;
  return static_cast<std::size_t>(status / 100 - 1);
}

struct Routes {
  http::Router router;
  // Label index of each path pattern, by the pattern's text in the router.
  std::unordered_map<std::string_view, std::size_t> index;
};

}  // namespace

http::Handler Metered(const http::Router& router, http::Handler next) {
  auto routes = std::make_shared<Routes>(Routes{router, {}});
  for (const std::string& p : router.PathPatterns()) {
    std::string_view key = router.PathPattern(p);
    // Both metrics start with "none" and receive the patterns in the same order, so the index
    // taken from the counter also names the route in the histogram.
    std::size_t i = requests.Value(0, key);
    duration.Value(0, key);
    routes->index.emplace(key, i);
  }
  return [routes, next = std::move(next)](http::Request& req,
                                          http::Response& res) -> boost::asio::awaitable<void> {
    if (!metrics::Enabled()) {
      co_await next(req, res);
      co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Index 0 is "none", the label of a path that matches no pattern.
    std::size_t route = 0;
    if (auto it = routes->index.find(routes->router.PathPattern(req.path));
        it != routes->index.end()) {
      route = it->second;
    }
    int status = 500;
    try {
      co_await next(req, res);
      status = res.status;
    } catch (...) {
      // A handler that throws is counted as a 5xx but is neither timed nor given an outcome; the
      // exception goes on to the caller.
      requests.Add({route, MethodIndex(req.method), StatusClass(500)});
      throw;
    }
    requests.Add({route, MethodIndex(req.method), StatusClass(status)});
    duration.Observe({route}, std::chrono::steady_clock::now() - start);
    CountOutcome(req, status);
  };
}

}  // namespace server
