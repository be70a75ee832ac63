#include "http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/reply.hpp"
#include "http/request_id.hpp"
#include "http/scoped_executor.hpp"
#include "http/wire.hpp"
#include "metrics/metrics.hpp"
#include "util/netaddr.hpp"
#include "util/timefmt.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// How often each loop looks for connections past their deadline.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// After an error reply, unread input is drained this long before closing, so
// that the client sees the reply rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Read buffers above this size are released while a connection is idle.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// At shutdown, an idle connection is closed once this long has passed with
// nothing arriving, so that a request already on its way is still answered.
constexpr auto kShutdownGrace = std::chrono::milliseconds(300);
// Accept failures are reported at most this often.
constexpr auto kAcceptWarnInterval = std::chrono::seconds(1);

struct AllTag;
struct ArmedTag;
struct KeptTag;
using AllHook = bi::list_base_hook<bi::tag<AllTag>, bi::link_mode<bi::auto_unlink>>;
using ArmedHook = bi::list_base_hook<bi::tag<ArmedTag>, bi::link_mode<bi::auto_unlink>>;
using KeptHook = bi::list_base_hook<bi::tag<KeptTag>, bi::link_mode<bi::auto_unlink>>;

// One connection; lives in the frame of the coroutine that serves it.
struct Conn : AllHook, ArmedHook, KeptHook {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Waiting for the first byte of a request. When the deadline passes the
  // read is cancelled rather than the socket closed, so that the connection can
  // still answer a request whose bytes arrived at that moment.
  bool idle = false;
  SteadyClock::time_point deadline;
  // The first request's header is due by this time from accept, whenever its
  // first byte comes.
  std::optional<SteadyClock::time_point> first_header_due;

  void Close() {
    beast::error_code ec;
    socket.close(ec);
  }
};

using ConnList = bi::list<Conn, bi::base_hook<AllHook>, bi::constant_time_size<false>>;
using ArmedList = bi::list<Conn, bi::base_hook<ArmedHook>, bi::constant_time_size<false>>;
using KeptList = bi::list<Conn, bi::base_hook<KeptHook>, bi::constant_time_size<false>>;

metrics::Family connections_open(metrics::Family::Kind::kGauge, "tarnhold_http_connections_open",
                                 "Client connections open.");
metrics::Family refused(metrics::Family::Kind::kCounter, "tarnhold_http_requests_refused_total",
                        "Requests answered by the server before routing, by status.",
                        {{"status", {"400", "417", "431", "501", "other"}}});

metrics::Family cap_closures(metrics::Family::Kind::kCounter,
                             "tarnhold_http_connections_capped_total",
                             "Connections closed by the connection caps, by which cap and whom.",
                             {{"reason", {"idle_evicted", "cap_refused", "per_ip_refused"}}});

void CountRefusal(int status) {
  std::size_t i = status == 400 ? 0 : status == 417 ? 1 : status == 431 ? 2 : status == 501 ? 3 : 4;
  refused.Add({i});
}

// A request that stands in for one that could not be parsed when the refusal
// is written.
const Request kRefusedRequest = [] {
  Request r;
  r.method = "GET";
  return r;
}();

void LogError(const ServerOptions& opts, const std::string& what) {
  if (opts.on_failure) {
    opts.on_failure(what);
    return;
  }
  std::string line = util::FormatLogPrefix(util::Time(util::Clock::now())) + " http: ";
  line += what;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string PeerAddress(const tcp::socket& s) {
  beast::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return out + ":" + std::to_string(ep.port());
}

}  // namespace

struct Loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> sweep;
  ConnList all;
  ArmedList armed;
  // Idle keep-alive connections, longest idle first, and how many (read by
  // other loops looking for one to close at the cap).
  KeptList kept;
  std::atomic<int> kept_count{0};
  bool shutting_down = false;
  std::int64_t date_second = -1;
  std::string date;

  void Arm(Conn& c, SteadyClock::duration d) { ArmAt(c, SteadyClock::now() + d); }
  void ArmAt(Conn& c, SteadyClock::time_point t) {
    c.deadline = t;
    c.ArmedHook::unlink();
    armed.push_back(c);
  }
  static void Disarm(Conn& c) { c.ArmedHook::unlink(); }

  void Keep(Conn& c) {
    if (c.KeptHook::is_linked()) return;
    kept.push_back(c);
    kept_count.fetch_add(1, std::memory_order_relaxed);
  }
  void Unkeep(Conn& c) {
    if (!c.KeptHook::is_linked()) return;
    c.KeptHook::unlink();
    kept_count.fetch_sub(1, std::memory_order_relaxed);
  }
  // Ends the longest-idle keep-alive connection as its idle time-out would
  // (a request that arrives meanwhile is still answered). False if none.
  bool EvictOldest() {
    if (kept.empty()) return false;
    Conn& c = kept.front();
    Unkeep(c);
    Disarm(c);
    beast::error_code ignored;
    c.socket.cancel(ignored);
    return true;
  }

  std::string_view Date() {
    auto now = util::Clock::now();
    auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != date_second) {
      date = util::FormatHTTPDate(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
      date_second = second;
    }
    return date;
  }
};

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;
  int port = 0;
  bool started = false;
  bool stopped = false;

  std::atomic<int> conns{0};
  std::atomic<std::int64_t> last_accept_warn{0};  // steady clock, nanoseconds
  util::AddrRanges per_ip_exempt;
  std::mutex per_ip_mu;
  std::unordered_map<std::string, int> per_ip;  // connections per client address

  // Counts a connection against its address's cap: the address to release
  // when it ends (empty when not counted), or nullopt when the cap is full.
  std::optional<std::string> TakePerIP(const tcp::socket& s);
  void ReleasePerIP(const std::string& ip);
  // Makes room at the cap: closes the longest-idle keep-alive connection of
  // this loop, or asks another loop that has one to.
  bool MakeRoom(Loop& loop);
  std::mutex mu;
  std::condition_variable cv;
  int loops_closed = 0;  // loops that have closed their acceptor (guarded by mu)

  void ConnEnded() {
    if (conns.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  asio::awaitable<void> Accept(Loop& loop);
  // Serves an accepted socket, or closes it at once beyond the cap.
  void Serve(Loop& loop, tcp::socket socket);
  void AcceptFailed(const beast::error_code& ec);
  asio::awaitable<void> Sweep(Loop& loop);
  asio::awaitable<void> ServeConnection(Loop& loop, tcp::socket socket,
                                        std::shared_ptr<detail::ConnScope> scope,
                                        std::string counted_ip);
  asio::awaitable<void> Linger(Loop& loop, Conn& c);
  SteadyClock::time_point HeaderDue(const Conn& c) const {
    return c.first_header_due ? *c.first_header_due : SteadyClock::now() + opts.header_timeout;
  }
  asio::awaitable<beast::error_code> Read(Loop& loop, Conn& c, beast::flat_buffer& buffer,
                                          wire::RequestParser& parser, bool whole_message);
  asio::awaitable<beast::error_code> Write(Loop& loop, Conn& c, const Request& req,
                                           const Response& res, bool close, std::string& head);
};

std::optional<std::string> Server::Impl::TakePerIP(const tcp::socket& s) {
  if (opts.max_conns_per_ip <= 0) return std::string();
  beast::error_code ec;
  asio::ip::address a = s.remote_endpoint(ec).address();
  if (ec) return std::string();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string ip = a.to_string();
  if (auto parsed = util::IPAddr::Parse(ip); parsed && per_ip_exempt.Contains(*parsed)) {
    return std::string();
  }
  std::lock_guard lock(per_ip_mu);
  int& n = per_ip[ip];
  if (n >= opts.max_conns_per_ip) return std::nullopt;
  ++n;
  return ip;
}

void Server::Impl::ReleasePerIP(const std::string& ip) {
  if (ip.empty()) return;
  std::lock_guard lock(per_ip_mu);
  auto it = per_ip.find(ip);
  if (it != per_ip.end() && --it->second <= 0) per_ip.erase(it);
}

bool Server::Impl::MakeRoom(Loop& loop) {
  if (loop.EvictOldest()) return true;
  for (auto& other : loops) {
    if (other.get() == &loop || other->kept_count.load(std::memory_order_relaxed) == 0) continue;
    // Served meanwhile, it may have none left by then: the newcomer then
    // stays over the cap until some connection ends.
    asio::post(other->ctx, [l = other.get()] { l->EvictOldest(); });
    return true;
  }
  return false;
}

void Server::Impl::Serve(Loop& loop, tcp::socket socket) {
  beast::error_code ignored;
  auto counted_ip = TakePerIP(socket);
  if (!counted_ip) {
    cap_closures.Add({2});
    socket.close(ignored);
    return;
  }
  if (conns.load(std::memory_order_relaxed) >= opts.max_conns) {
    if (MakeRoom(loop)) {
      cap_closures.Add({0});
    } else {
      // Closed rather than left in the backlog, where it would hold a
      // descriptor and the client would wait for nothing.
      cap_closures.Add({1});
      ReleasePerIP(*counted_ip);
      socket.close(ignored);
      return;
    }
  }
  socket.set_option(tcp::no_delay(true), ignored);
  conns.fetch_add(1);
  // The connection's coroutine runs on an executor that puts its current
  // request id in scope for the logger on every resumption.
  auto scope = std::make_shared<detail::ConnScope>();
  detail::ScopedExecutor<asio::io_context::executor_type> ex(loop.ctx.get_executor(), scope);
  asio::co_spawn(ex,
                 ServeConnection(loop, std::move(socket), std::move(scope), std::move(*counted_ip)),
                 asio::detached);
}

void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  if (!opts.on_accept_error) return;
  const std::int64_t now = SteadyClock::now().time_since_epoch().count();
  std::int64_t last = last_accept_warn.load();
  const std::int64_t gap = std::chrono::nanoseconds(kAcceptWarnInterval).count();
  if (last != 0 && now - last < gap) return;
  if (!last_accept_warn.compare_exchange_strong(last, now)) return;
  opts.on_accept_error(ec.message());
}

asio::awaitable<void> Server::Impl::Accept(Loop& loop) {
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor->async_accept(kNothrow);
    // A connection accepted just as shutdown began is still served.
    if (!ec) Serve(loop, std::move(socket));
    if (loop.shutting_down || !loop.acceptor->is_open()) co_return;
    if (ec) {
      AcceptFailed(ec);
      // Out of descriptors or memory: back off instead of spinning.
      asio::steady_timer pause(loop.ctx, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNothrow);
    }
  }
}

asio::awaitable<void> Server::Impl::Sweep(Loop& loop) {
  for (;;) {
    loop.sweep->expires_after(kSweepInterval);
    auto [ec] = co_await loop.sweep->async_wait(kNothrow);
    if (ec) co_return;
    const auto now = SteadyClock::now();
    for (auto it = loop.armed.begin(); it != loop.armed.end();) {
      Conn& c = *it++;
      if (c.deadline <= now) {
        Loop::Disarm(c);
        if (c.idle) {
          beast::error_code ignored;
          c.socket.cancel(ignored);
        } else {
          c.Close();
        }
      }
    }
  }
}

asio::awaitable<beast::error_code> Server::Impl::Write(Loop& loop, Conn& c, const Request& req,
                                                       const Response& res, bool close,
                                                       std::string& head) {
  std::string_view body = wire::WriteHead(req, res, loop.Date(), close, head);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(c.socket, buffers, kNothrow);
  co_return ec;
}

asio::awaitable<void> Server::Impl::Linger(Loop& loop, Conn& c) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  loop.Arm(c, kLingerTime);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [err, n] = co_await c.socket.async_read_some(asio::buffer(scratch), kNothrow);
    if (err) break;
  }
  Loop::Disarm(c);
}

// Feeds buffered bytes to the parser and reads more from the socket until the
// header (or, with whole_message, the whole request) is parsed. A connection
// marked idle gets its header deadline armed when the first byte arrives.
asio::awaitable<beast::error_code> Server::Impl::Read(Loop& loop, Conn& c,
                                                      beast::flat_buffer& buffer,
                                                      wire::RequestParser& parser,
                                                      bool whole_message) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (whole_message ? parser.is_done() : parser.is_header_done()) co_return beast::error_code{};
      if (!ec && n > 0 && buffer.size() > 0) continue;
    }
    auto [err, n] = co_await c.socket.async_read_some(
        buffer.prepare(beast::read_size(buffer, 65536)), kNothrow);
    if (c.idle && err == asio::error::operation_aborted) {
      // The idle deadline (or the shutdown grace) passed. Bytes that arrived
      // meanwhile are a request the client already sent: answer it.
      beast::error_code aec;
      if (c.socket.available(aec) > 0 && !aec) {
        loop.ArmAt(c, HeaderDue(c));
        c.idle = false;
        loop.Unkeep(c);
        continue;
      }
      co_return bhttp::error::end_of_stream;
    }
    if (c.idle) {
      c.idle = false;
      loop.Unkeep(c);
      if (!err) loop.ArmAt(c, HeaderDue(c));
    }
    if (err == asio::error::eof) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (err) co_return err;
    buffer.commit(n);
  }
}

asio::awaitable<void> Server::Impl::ServeConnection(Loop& loop, tcp::socket socket,
                                                    std::shared_ptr<detail::ConnScope> scope,
                                                    std::string counted_ip) {
  struct Ended {
    Impl* impl;
    std::string ip;
    bool counted = metrics::Enabled();
    ~Ended() {
      if (counted) connections_open.Add({}, -1);
      impl->ReleasePerIP(ip);
      impl->ConnEnded();
    }
  } ended{this, std::move(counted_ip)};
  if (ended.counted) connections_open.Add({}, 1);
  Conn c(std::move(socket));
  loop.all.push_back(c);
  struct Unkept {
    Loop& loop;
    Conn& c;
    ~Unkept() { loop.Unkeep(c); }
  } unkept{loop, c};

  beast::flat_buffer buffer;
  Request req;
  Response res;
  std::string head;
  req.remote_addr = PeerAddress(c.socket);
  // The first request's header is due within the time-out from accept (or,
  // during shutdown, its first byte within the grace).
  c.first_header_due = SteadyClock::now() + opts.header_timeout;
  loop.ArmAt(c, loop.shutting_down
                    ? std::min(*c.first_header_due, SteadyClock::now() + kShutdownGrace)
                    : *c.first_header_due);
  c.idle = true;

  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        // Idle keep-alive: closed after the idle time-out (or the shutdown
        // grace); the header deadline starts with the next request's first byte.
        if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
        c.idle = true;
        loop.Keep(c);
        loop.Arm(c, loop.shutting_down ? kShutdownGrace : opts.idle_timeout);
      } else {
        loop.Arm(c, opts.header_timeout);  // a pipelined request has begun
      }
    }
    req.Reset();
    res.Reset();
    scope->request_id.clear();

    // Read the header, answer "100 Continue" if asked, then read the body.
    wire::RequestParser parser(req, opts.max_header_bytes, opts.max_body_bytes);
    beast::error_code ec = co_await Read(loop, c, buffer, parser, false);
    c.idle = false;
    loop.Unkeep(c);
    c.first_header_due.reset();
    Loop::Disarm(c);
    if (!ec && !parser.is_done()) {
      if (parser.expects_continue()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [werr, wn] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kNothrow);
        if (werr) break;
      }
      parser.eager(true);
      loop.Arm(c, opts.body_timeout);
      ec = co_await Read(loop, c, buffer, parser, true);
      Loop::Disarm(c);
    }
    if (ec == bhttp::error::body_limit) {
      req.body_too_large = true;
      ec = {};
    }
    if (ec) {
      wire::Refusal refusal = parser.RefusalFor(ec);
      if (refusal.status == 0) break;
      res.Reset();
      WriteError(res, refusal.status, refusal.message);
      CountRefusal(refusal.status);
      NewRequestID(scope->request_id);
      res.headers.Set("X-Request-Id", scope->request_id);
      if (!co_await Write(loop, c, kRefusedRequest, res, true, head)) co_await Linger(loop, c);
      break;
    }

    TakeRequestID(req.headers.Get("X-Request-Id"), scope->request_id);
    try {
      co_await handler(req, res);
    } catch (const std::exception& e) {
      LogError(opts, "handler failed for " + req.method + " " + req.target + ": " + e.what());
      res.Reset();
      WriteError(res, 500, "Internal Server Error");
      res.close = true;
    }
    res.headers.Set("X-Request-Id", scope->request_id);

    const bool close =
        req.body_too_large || !parser.keep_alive() || wire::WantsClose(res) || loop.shutting_down;
    if (co_await Write(loop, c, req, res, close, head)) break;
    if (close) {
      beast::error_code aec;
      if (req.body_too_large || buffer.size() > 0 || c.socket.available(aec) > 0) {
        // Unread input would turn the close into a reset, which can destroy
        // the reply before the client reads it.
        co_await Linger(loop, c);
      } else {
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
  }
  c.Close();
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  // Ranges that do not parse exempt nothing (the configuration checks them).
  if (auto ranges = util::AddrRanges::Parse(opts.per_ip_exempt)) impl_->per_ip_exempt = *ranges;
  int n = opts.threads > 0 ? opts.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 1;
  for (int i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    Loop* l = loop.get();
    loop->thread = std::thread([l, &opts = impl_->opts] {
      for (;;) {
        try {
          l->ctx.run();
          return;
        } catch (const std::exception& e) {
          LogError(opts, std::string("event loop: ") + e.what());
        }
      }
    });
    impl_->loops.push_back(std::move(loop));
  }
}

Server::~Server() { Stop(); }

int Server::loops() const { return static_cast<int>(impl_->loops.size()); }

int Server::connections() const { return impl_->conns.load(); }

asio::any_io_executor Server::executor(int loop) const {
  return impl_->loops.at(static_cast<std::size_t>(loop))->ctx.get_executor();
}

int Server::port() const { return impl_->port; }

namespace {

// Splits "host:port"; the host may be empty or an IPv6 address in brackets.
bool SplitHostPort(std::string_view addr, std::string& host, int& port) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || err != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return false;
  }
  host.assign(h);
  return true;
}

}  // namespace

util::Result<void> Server::Listen(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  std::string host;
  int port = 0;
  if (!SplitHostPort(addr, host, port)) return util::Fail(prefix + "invalid address");

  tcp::endpoint endpoint;
  beast::error_code ec;
  if (host.empty()) {
    // Every interface: dual-stack when IPv6 is available.
    tcp::socket probe(impl_->loops[0]->ctx);
    probe.open(tcp::v6(), ec);
    endpoint = ec ? tcp::endpoint(tcp::v4(), 0) : tcp::endpoint(tcp::v6(), 0);
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->loops[0]->ctx);
      auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
      if (ec || results.empty()) return util::Fail(prefix + "lookup " + host + ": " + ec.message());
      a = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(a, 0);
  }
  endpoint.port(static_cast<unsigned short>(port));

  auto open = [&](tcp::acceptor& acc, bool reuse_port) -> util::Result<void> {
    acc.open(endpoint.protocol(), ec);
    if (ec) return util::Fail(prefix + "socket: " + ec.message());
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    if (reuse_port) {
      int one = 1;
      if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return util::Fail(prefix + "setsockopt: " + std::strerror(errno));
      }
    }
    acc.bind(endpoint, ec);
    if (ec) return util::Fail(prefix + "bind: " + ec.message());
    return {};
  };

  // The loops share the port through SO_REUSEPORT, which would also let a
  // second process with the same option share it silently; a plain bind first
  // reports a port that is already taken.
  if (port != 0) {
    tcp::acceptor probe(impl_->loops[0]->ctx);
    if (auto r = open(probe, false); !r) return r;
  }
  std::vector<tcp::acceptor> acceptors;
  for (auto& loop : impl_->loops) {
    tcp::acceptor acc(loop->ctx);
    if (auto r = open(acc, true); !r) return r;
    if (endpoint.port() == 0) endpoint.port(acc.local_endpoint().port());
    acceptors.push_back(std::move(acc));
  }
  for (auto& acc : acceptors) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Fail(prefix + "listen: " + ec.message());
  }
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    impl_->loops[i]->acceptor.emplace(std::move(acceptors[i]));
  }
  impl_->port = endpoint.port();
  return {};
}

void Server::Start(Handler h) {
  Impl& s = *impl_;
  if (s.started) return;
  s.started = true;
  s.handler = std::move(h);
  for (auto& loop : s.loops) {
    Loop& l = *loop;
    asio::post(l.ctx, [&s, &l] {
      l.sweep.emplace(l.ctx);
      asio::co_spawn(l.ctx, s.Sweep(l), asio::detached);
      if (l.acceptor) asio::co_spawn(l.ctx, s.Accept(l), asio::detached);
    });
  }
}

util::Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  for (auto& loop : s.loops) {
    Loop& l = *loop;
    asio::post(l.ctx, [&s, &l] {
      l.shutting_down = true;
      beast::error_code ignored;
      if (l.acceptor && l.acceptor->is_open()) {
        // Connections the kernel has completed but nobody accepted yet would
        // be reset by the close: take them in and answer them first.
        l.acceptor->non_blocking(true, ignored);
        for (;;) {
          tcp::socket socket(l.ctx);
          beast::error_code aec;
          l.acceptor->accept(socket, aec);
          if (aec) break;
          s.Serve(l, std::move(socket));
        }
        l.acceptor->close(ignored);
      }
      for (Conn& c : l.all) {
        if (c.idle) l.Arm(c, kShutdownGrace);
      }
      std::lock_guard lock(s.mu);
      ++s.loops_closed;
      s.cv.notify_all();
    });
  }
  std::unique_lock lock(s.mu);
  const int n = static_cast<int>(s.loops.size());
  bool done =
      s.cv.wait_until(lock, deadline, [&] { return s.loops_closed >= n && s.conns.load() == 0; });
  if (!done) return util::Fail("shutdown: context deadline exceeded");
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  // Close every socket so that the connections unwind, and give them a moment.
  for (auto& loop : s.loops) {
    Loop& l = *loop;
    asio::post(l.ctx, [&l] {
      l.shutting_down = true;
      beast::error_code ignored;
      if (l.acceptor) l.acceptor->close(ignored);
      if (l.sweep) l.sweep->cancel();
      for (Conn& c : l.all) c.Close();
    });
  }
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.conns.load() == 0; });
  }
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ctx.stop();
  }
  for (auto& loop : s.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  if (s.conns.load() != 0) {
    // Requests still suspended in their handlers may hold objects of other
    // loops; destroying their frames could touch a loop already gone. The
    // process is ending, so leave them.
    for (auto& loop : s.loops) (void)loop.release();
    return;
  }
  for (auto& loop : s.loops) {
    loop->acceptor.reset();
    loop->sweep.reset();
  }
}

void Server::RunBlockingImpl(std::function<asio::awaitable<void>()> f) {
  auto done = asio::co_spawn(impl_->loops[0]->ctx, f(), asio::use_future);
  done.get();
}

}  // namespace http
