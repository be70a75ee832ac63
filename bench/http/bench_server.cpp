// A minimal server for load tests: GET /healthz answers {"status":"ok"} with
// the headers the gateway sends on every reply, behind the gateway's metrics
// layer. Runs until SIGINT or SIGTERM.
//
//   http_bench_server [addr] [threads] [metrics-addr]
//
// Defaults: 127.0.0.1:18080, one loop per core, no metrics. With a metrics
// address, counting is on and GET /metrics is served there, as in the gateway.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "server/metered.hpp"

namespace {

boost::asio::awaitable<void> Healthz(http::Request&, http::Response& res) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  res.headers.Set("X-Frame-Options", "DENY");
  res.headers.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.headers.Set("Cross-Origin-Opener-Policy", "same-origin");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Content-Type", "application/json");
  res.body = "{\"status\":\"ok\"}\n";
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:18080";
  http::ServerOptions opts;
  if (argc > 2) opts.threads = std::atoi(argv[2]);
  const std::string metrics_addr = argc > 3 ? argv[3] : "";

  // Block the stop signals before the loop threads start, so that only
  // sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::Server server(opts);
  http::Router router;
  router.Handle("GET /healthz", Healthz);
  if (auto r = server.Listen(addr); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::unique_ptr<http::Server> metrics_server;
  if (!metrics_addr.empty()) {
    metrics::Enable(true);
    metrics::RegisterProcessCollector();
    http::ServerOptions mopts;
    mopts.threads = 1;
    metrics_server = std::make_unique<http::Server>(mopts);
    if (auto r = metrics_server->Listen(metrics_addr); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    http::Router m;
    m.Handle("GET /metrics",
             [](http::Request&, http::Response& res) -> boost::asio::awaitable<void> {
               res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
               res.body = metrics::Render();
               co_return;
             });
    metrics_server->Start(m.AsHandler());
  }
  server.Start(server::Metered(router, router.AsHandler()));
  std::printf("listening on %s with %d loops\n", addr.c_str(), server.loops());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto done = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  server.Stop();
  if (metrics_server) metrics_server->Stop();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return 1;
  }
  return 0;
}
