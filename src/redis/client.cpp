#include "redis/client.hpp"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "metrics/metrics.hpp"
#include "redis/connection.hpp"
#include "redis/resp.hpp"

namespace redis {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Client::Impl {
  std::vector<std::shared_ptr<Connection>> conns;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> closed{false};

  // Marks the client closed and fails whatever is queued with `why`.
  void Shut(const util::Error& why) {
    if (closed.exchange(true)) return;
    for (auto& c : conns) {
      asio::post(c->executor(), [c, why] { c->Close(why); });
    }
  }
};

namespace {

const util::Error kClosed("redis: client closed", kCodeUnavailable);

using Kind = metrics::Family::Kind;
metrics::Family commands(Kind::kCounter, "tarnhold_redis_commands_total", "Redis commands sent.");
metrics::Family errors(Kind::kCounter, "tarnhold_redis_errors_total",
                       "Redis commands that failed, time-outs and breaker refusals included.");

void CountCommand(const util::Result<Reply>& r) {
  commands.Inc();
  if (!r) errors.Inc();
}

// The plain executor of the loop that runs `ex`, without whatever the caller's
// executor wraps around it (such as a per-request logging scope): only that
// is handed to another loop's thread. Every loop is an io_context run by one
// thread (see the class comment).
asio::io_context::executor_type LoopOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

// Hands a formatted command to the connection's loop and waits on the
// caller's loop for the outcome. The connection's thread touches nothing of
// the calling coroutine: it posts the outcome to the caller's loop, where it is
// stored and a timer the coroutine waits on is cancelled. So the coroutine is
// only ever resumed, and its state only ever destroyed, by its own loop.
asio::awaitable<util::Result<Reply>> Submit(std::shared_ptr<Connection> conn, std::string cmd) {
  struct Done {
    explicit Done(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<util::Result<Reply>> result;
  };
  auto caller = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(caller);
  Completion complete = [done, home = LoopOf(caller)](util::Result<Reply> r) mutable {
    // The posted function takes this share of the state, so that the timer
    // is destroyed on its own loop.
    asio::post(home, [done = std::move(done), r = std::move(r)]() mutable {
      done->result.emplace(std::move(r));
      done->timer.cancel();
    });
  };
  auto ex = conn->executor();
  asio::post(
      ex, [conn = std::move(conn), cmd = std::move(cmd), complete = std::move(complete)]() mutable {
        conn->Submit(std::move(cmd), std::move(complete));
      });
  while (!done->result) {
    boost::system::error_code ignored;
    co_await done->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(*done->result);
}

util::Error Unexpected(const char* command, const Reply& r) {
  static constexpr const char* kKinds[] = {"nil", "status", "string", "integer", "array"};
  return util::Error(std::string("redis: unexpected reply to ") + command + ": " +
                     kKinds[static_cast<int>(r.kind)] +
                     (r.kind == Reply::Kind::Status ? " " + r.str : std::string()));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  if (impl_) impl_->Shut(kClosed);
}

void Client::Close() { impl_->Shut(kClosed); }

asio::awaitable<util::Result<std::shared_ptr<Client>>> Client::Open(std::string addr,
                                                                    std::string password,
                                                                    Options opts) {
  auto ep = ParseAddr(addr);
  if (!ep) co_return util::Fail(std::move(ep).error());

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>();
  int n = opts.connections > 0 ? opts.connections : 1;
  auto breaker = std::make_shared<Breaker>();
  for (int i = 0; i < n; ++i) {
    impl->conns.push_back(
        std::make_shared<Connection>(ex, *ep, password, opts.command_timeout, breaker));
  }
  co_return std::shared_ptr<Client>(new Client(std::move(impl)));
}

asio::awaitable<util::Result<std::shared_ptr<Client>>> Client::New(std::stop_token stop,
                                                                   std::string addr,
                                                                   std::string password,
                                                                   Options opts) {
  auto opened = co_await Open(std::move(addr), std::move(password), opts);
  if (!opened) co_return util::Fail(std::move(opened).error().Wrap("ping"));
  std::shared_ptr<Client> client = std::move(*opened);

  const util::Error cancelled("redis: start-up cancelled");
  util::Result<void> ping;
  {
    // A stop request fails the PING at once instead of waiting for its timeout.
    Impl* raw = client->impl_.get();
    std::stop_callback on_stop(stop, [raw, &cancelled] { raw->Shut(cancelled); });
    ping = co_await client->Ping();
  }
  if (stop.stop_requested()) ping = util::Fail(cancelled);
  if (!ping) {
    client->Close();
    co_return util::Fail(std::move(ping).error().Wrap("ping"));
  }
  co_return client;
}

asio::awaitable<util::Result<Reply>> Client::Do(std::vector<std::string> args) {
  if (impl_->closed.load(std::memory_order_relaxed)) co_return util::Fail(kClosed);
  if (args.empty()) co_return util::Fail("redis: empty command");
  // In turn, passing over connections that are backing off after a failure
  // while another one is usable.
  const std::size_t n = impl_->conns.size();
  const std::size_t first = impl_->next.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t i = first;
  for (std::size_t k = 0; k < n; ++k) {
    if (!impl_->conns[(first + k) % n]->Backing()) {
      i = (first + k) % n;
      break;
    }
  }
  auto r = co_await Submit(impl_->conns[i], FormatCommand(args));
  CountCommand(r);
  co_return r;
}

asio::awaitable<util::Result<void>> Client::Ping() {
  std::vector<std::string> cmd{"PING"};
  auto r = co_await Do(std::move(cmd));
  if (!r) co_return util::Fail(std::move(r).error());
  if (r->kind != Reply::Kind::Status || r->str != "PONG")
    co_return util::Fail(Unexpected("PING", *r));
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Client::SetEX(std::string key, std::string value,
                                                  std::chrono::seconds ttl) {
  std::vector<std::string> cmd{"SET", std::move(key), std::move(value), "EX",
                               std::to_string(ttl.count())};
  auto r = co_await Do(std::move(cmd));
  if (!r) co_return util::Fail(std::move(r).error());
  if (r->kind != Reply::Kind::Status) co_return util::Fail(Unexpected("SET", *r));
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<bool>> Client::SetNX(std::string key, std::string value,
                                                  std::chrono::seconds ttl) {
  std::vector<std::string> cmd{"SET", std::move(key), std::move(value),
                               "NX",  "EX",           std::to_string(ttl.count())};
  auto r = co_await Do(std::move(cmd));
  if (!r) co_return util::Fail(std::move(r).error());
  if (r->is_nil()) co_return false;
  if (r->kind != Reply::Kind::Status) co_return util::Fail(Unexpected("SET", *r));
  co_return true;
}

asio::awaitable<util::Result<std::optional<std::string>>> Client::GetDel(std::string key) {
  std::vector<std::string> cmd{"GETDEL", std::move(key)};
  auto r = co_await Do(std::move(cmd));
  if (!r) co_return util::Fail(std::move(r).error());
  if (r->is_nil()) co_return std::optional<std::string>();
  if (r->kind != Reply::Kind::String) co_return util::Fail(Unexpected("GETDEL", *r));
  co_return std::optional<std::string>(std::move(r->str));
}

bool IsUnavailable(const util::Error& e) {
  const std::string& c = e.code();
  return c == kCodeUnavailable || c == "READONLY" || c == "MASTERDOWN" || c == "LOADING";
}

asio::awaitable<util::Result<Reply>> Client::Eval(const Script& script,
                                                  std::vector<std::string> keys,
                                                  std::vector<std::string> args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(script.sha1());
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  auto r = co_await Do(cmd);
  // The server forgets scripts on restart or SCRIPT FLUSH: send the source.
  if (!r && r.error().text().starts_with("NOSCRIPT")) {
    cmd[0] = "EVAL";
    cmd[1] = script.source();
    r = co_await Do(std::move(cmd));
  }
  co_return r;
}

}  // namespace redis
