// HTTP/1.1 server: one event loop per core, each with its own acceptor on the
// shared port (SO_REUSEPORT); a connection stays on the loop that accepted it.
//
// Request headers must arrive within header_timeout of the connection being
// ready (from accept for the first request, from the first byte of each later
// one); the whole body within body_timeout of the header; an idle keep-alive
// connection is closed after idle_timeout. The handler itself has no time
// limit. Bodies are read up to max_body_bytes; a longer body is cut
// off, marked with Request::body_too_large, and the connection closed after
// the reply. Every reply carries Date and (except 1xx/204/304) Content-Length;
// HEAD replies have the headers of the GET reply and no body.
//
// At max_conns open connections a new one closes the keep-alive connection
// that has been idle longest (any loop's) to make room, so that clients that
// hold many idle connections cannot lock others out; only when none is idle
// is the new one closed at once. One client address may hold at most
// max_conns_per_ip connections (the addresses in per_ip_exempt, such as the
// proxies in front, excepted); further ones from it are closed at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "util/error.hpp"

namespace http {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{75000};
  int max_conns = 10000;     // per process, all loops together
  int max_conns_per_ip = 0;  // 0: no limit per address
  // Address ranges ("127.0.0.0/8", "::1/128") free of max_conns_per_ip.
  std::vector<std::string> per_ip_exempt = {};
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 1 << 20;
  int threads = 0;  // event loops; 0 = one per core
  // Told when accepting a connection fails (out of descriptors, for
  // example), at most once a second; called on a loop thread.
  std::function<void(const std::string& error)> on_accept_error = nullptr;
  // Told when a handler throws (the client gets a 500 and the connection
  // closes) or an event loop stops on an exception, with what happened;
  // called on a loop thread, inside the request's logging scope when there
  // is one. Unset, a plain line goes to standard error.
  std::function<void(const std::string& error)> on_failure = nullptr;
};

class Server {
 public:
  // Starts the event loops at once, so that start-up work can run on them
  // (RunBlocking) before any request is served.
  explicit Server(ServerOptions opts = {});
  // Stops the loops (see Stop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":8080" = every interface, port 0 = any free port).
  // Errors name the address: "listen tcp :8080: bind: Address already in use".
  util::Result<void> Listen(std::string_view addr);
  // The port bound by Listen.
  int port() const;

  // Starts accepting connections and serving them with h.
  void Start(Handler h);

  // Graceful shutdown: serves the connections already queued on the
  // listening socket and stops accepting; answers every request that has
  // arrived, with Connection: close; closes idle connections after a short
  // grace in which nothing arrived (a request already on the wire is still
  // answered); and waits for the last connection to end, until deadline. Returns an error when the
  // deadline passed first. The loops keep running for other work; call Stop
  // to end them.
  util::Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

  // Closes every connection, ends the loops and joins their threads.
  // Idempotent. Requests still suspended in a handler after a short grace are
  // abandoned. Objects driven by the loops (connection pools, clients) must
  // be closed and released before the Server is destroyed.
  void Stop();

  int loops() const;
  // Connections open now, all loops together.
  int connections() const;
  boost::asio::any_io_executor executor(int loop) const;

  // Runs a on loop 0 and blocks the calling thread (never a loop thread) for
  // its result; exceptions are rethrown here.
  template <class T>
  T RunBlocking(boost::asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
      RunBlockingImpl([&a]() -> boost::asio::awaitable<void> { co_await std::move(a); });
    } else {
      std::optional<T> out;
      RunBlockingImpl(
          [&a, &out]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); });
      return std::move(*out);
    }
  }

  struct Impl;

 private:
  void RunBlockingImpl(std::function<boost::asio::awaitable<void>()> f);

  std::unique_ptr<Impl> impl_;
};

}  // namespace http
