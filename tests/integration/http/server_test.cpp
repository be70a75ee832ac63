/*
 * Drives a live Server over loopback TCP and checks what it sends back, from keep-alive and
 * pipelining to deadlines, connection caps, shutdown and request ids. The fixtures listen on port
 * 0, start the server with the routes from TestRoutes, and the tests then open RawClient
 * connections to port(). Listen comes before Start, and port() is read after Listen. Handler
 * failures reach the test through a callback into a list guarded by a mutex, while log records go
 * into one sink shared by the whole process. Many checks rest on wall-clock windows, so a time-out
 * in a fixture and the bounds in its tests have to change together.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/reply.hpp"
#include "http/request_id.hpp"
#include "http/router.hpp"
#include "logging/logging.hpp"
#include "raw_client.hpp"
#include "support/log_sink.hpp"

namespace http {
namespace {

using httptest::RawClient;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Suspends the calling coroutine without blocking its thread, so the loop can serve other
// connections meanwhile. The timer lives in the coroutine frame and so outlasts the wait.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One sink for the whole test process, built on first use. Tests that count lines have to clear it
// first, because earlier tests may have written to it.
testsupport::LogSink& Captured() {
  static testsupport::LogSink sink;
  return sink;
}
// The static keeps the logger alive, so the returned reference stays valid across calls and
// suspensions.
logging::Logger& TestLog() {
  static const auto log = Captured().Logger(logging::Level::Info);
  return *log;
}

// Builds a new router on each call. The handlers capture nothing: a coroutine lambda's captures
// live in the closure object and not in the coroutine frame, so they would dangle if the closure
// died during a suspension.
Handler TestRoutes() {
  Router r;
  r.Handle("GET /hello", [](Request&, Response& res) -> asio::awaitable<void> {
    res.headers.Set("Content-Type", "text/plain");
    res.body = "hello";
    co_return;
  });
  r.Handle("POST /echo", [](Request& req, Response& res) -> asio::awaitable<void> {
    // An oversized body still reaches the handler, flagged. The "invalid body" that BodyLimit
    // expects therefore comes from here, not from the server's own "Bad Request" reply.
    if (req.body_too_large) {
      WriteError(res, 400, "invalid body");
      co_return;
    }
    res.body = req.body;
    co_return;
  });
  r.Handle("GET /sleep", [](Request& req, Response& res) -> asio::awaitable<void> {
    // The whole query is the number of milliseconds: "/sleep?700" waits 0.7 s. std::stoi throws
    // when the query does not start with a number, which would count as a handler failure.
    co_await Sleep(std::chrono::milliseconds(std::stoi(req.raw_query)));
    res.body = "slept";
  });
  r.Handle("GET /throw", [](Request&, Response&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited result.
    co_return;
  });
  r.Handle("GET /logged", [](Request& req, Response& res) -> asio::awaitable<void> {
    // Logs before and after a suspension, as handlers that wait on PostgreSQL do.
    std::string want(req.headers.Get("X-Want"));
    // The handler passes only "want". The "request_id" that LogRecordsCarryTheirRequestsID finds
    // in the same record is added outside this handler.
    TestLog().Info("before", {{"want", want}});
    co_await Sleep(std::chrono::milliseconds(std::stoi(req.raw_query)));
    TestLog().Info("after", {{"want", want}});
    res.body = "logged";
  });
  r.Handle("GET /peer", [](Request& req, Response& res) -> asio::awaitable<void> {
    res.body = req.remote_addr;
    co_return;
  });
  return r.AsHandler();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.threads = 2;
    opts.header_timeout = 1s;  // short, to keep the time-out tests quick
    // Runs on the server's side while the test thread may be reading the list, hence the lock here
    // and in Failures.
    opts.on_failure = [this](const std::string& error) {
      std::lock_guard lock(mu_);
      failures_.push_back(error);
    };
    server_ = std::make_unique<Server>(opts);
    // Port 0 makes the system pick a free port, so concurrent runs do not collide.
    auto listened = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().text();
    server_->Start(TestRoutes());
  }

  int port() const { return server_->port(); }

  // Returns a copy taken under the lock, so the caller can compare it while the callback may still
  // append.
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  std::mutex mu_;
  std::vector<std::string> failures_;  // what the failure sink was told
  // Declared last and so destroyed first: the failure callback uses mu_ and failures_, which must
  // outlive the server.
  std::unique_ptr<Server> server_;
};

const std::string kGetHello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

// Builds a request with a Content-Length that matches the body. extra holds complete header lines,
// each with its own CRLF; the "\r\n" after it ends the header block.
std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

TEST_F(ServerTest, KeepAliveHeadAndPipelining) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(kGetHello));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("Content-Length"), "5");
  EXPECT_FALSE(r->Header("Server"));
  // HTTP/1.1 connections persist by default, so a reply that keeps the connection open carries no
  // Connection header.
  EXPECT_FALSE(r->Header("Connection"));
  ASSERT_TRUE(r->Header("Date"));
  // Checks the shape only; a made-up month name would pass.
  EXPECT_TRUE(std::regex_match(
      *r->Header("Date"),
      std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));

  // HEAD: same headers, no body bytes (the next reply parses cleanly).
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without head_only the client would wait for the 5 bytes that Content-Length announces and a
  // HEAD reply never sends.
  auto h = c.Read(/*head_only=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("Content-Length"), "5");
  EXPECT_EQ(h->Header("Content-Type"), "text/plain");

  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.Send(Post("first") + Post("second")));
  auto p1 = c.Read();
  auto p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->body, "first");
  EXPECT_EQ(p2->body, "second");

  ASSERT_TRUE(c.Send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto peer = c.Read();
  ASSERT_TRUE(peer);
  // Only the address can be predicted, since the client's port is picked by the system.
  EXPECT_TRUE(peer->body.starts_with("127.0.0.1:")) << peer->body;
}

// HTTP/1.1 has to ask for the close, while HTTP/1.0 closes unless told otherwise. The 1.0 request
// has no Host header and is still served; the same omission in 1.1 is a 400 in the next test.
TEST_F(ServerTest, ClientCloseAndHTTP10) {
  for (const char* req : {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                          "GET /hello HTTP/1.0\r\n\r\n"}) {
    RawClient c(port());
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(2s)) << req;
  }
  RawClient keep(port());
  ASSERT_TRUE(keep.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = keep.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  // WaitClosed gives nullopt when the connection stays open, so false is the good outcome here.
  EXPECT_FALSE(keep.WaitClosed(300ms));
}

// Each request breaks one thing: the request line, a percent escape, a header line without a
// colon, the Host header that HTTP/1.1 demands, and a chunk size that is not hexadecimal. After
// such an error the start of the next request is unknown, so the connection has to close.
TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  for (const char* req :
       {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    RawClient c(port());
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_EQ(r->body, "Bad Request\n");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.WaitClosed(2s)) << req;
  }
}

// The X-Big value alone is 1,048,576 bytes, so the names and line ends push the block over 1 MiB.
// In the second request the value is 1,048,476 bytes and the rest 41, which makes 1,048,517, or 59
// below the limit.
TEST_F(ServerTest, HeaderBlockOverOneMiBGets431) {
  RawClient c(port());
  std::string req =
      "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  c.Send(req);  // the server may stop reading midway
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "Request Header Fields Too Large\n");
  EXPECT_TRUE(c.WaitClosed(3s));

  // Just under the limit is served.
  RawClient ok(port());
  ASSERT_TRUE(ok.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " +
                      std::string((1 << 20) - 100, 'a') + "\r\n\r\n"));
  auto r2 = ok.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
}

TEST_F(ServerTest, HeaderDeadline) {
  // Half a header, or nothing at all: dropped after the time-out (1 s here).
  RawClient half(port());
  // Opened together with half, so its time-out is already running while the test waits for half to
  // close.
  RawClient silent(port());
  ASSERT_TRUE(half.Send("GET /hello HTTP/1.1\r\nHost:"));
  auto took = half.WaitClosed(5s);
  ASSERT_TRUE(took);
  // Slightly under 1 s, because the server's clock may start before WaitClosed begins to measure.
  EXPECT_GE(*took, 900ms);
  EXPECT_LE(*took, 2000ms);
  EXPECT_TRUE(silent.WaitClosed(2s));

  // An idle keep-alive connection outlives the header time-out (it has the
  // idle time-out); the next request's header has the full time-out from its
  // first byte.
  RawClient idle(port());
  ASSERT_TRUE(idle.Send(kGetHello));
  ASSERT_TRUE(idle.Read());
  // 1.5 s is beyond the 1 s header time-out, so a connection still open here is not being held to
  // it.
  EXPECT_FALSE(idle.WaitClosed(1500ms));
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\n"));
  // Some 2.1 s have now passed since the first reply, but only 0.6 s since the new request's first
  // byte, which is within the 1 s allowed.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(idle.Send("Host: t\r\n\r\n"));
  auto r = idle.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Exactly 1 MiB is echoed and the connection stays open; one byte more is refused and the
// connection closes, whether the length is declared up front or emerges from the chunks.
TEST_F(ServerTest, BodyLimit) {
  const std::string mib(1 << 20, 'x');
  RawClient exact(port());
  ASSERT_TRUE(exact.Send(Post(mib)));
  auto r = exact.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), mib.size());
  EXPECT_FALSE(r->Header("Connection"));

  // Hexadecimal 100000 is 1,048,576, the whole allowance in one chunk. The next chunk's single "y"
  // crosses the limit, which no header has announced.
  const std::string chunked_over =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
      "\r\n1\r\ny\r\n0\r\n\r\n";
  for (const std::string& req : {Post(mib + "y"), chunked_over}) {
    RawClient c(port());
    ASSERT_TRUE(c.Send(req));
    auto over = c.Read();
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400);
    EXPECT_EQ(over->body, "invalid body\n");
    EXPECT_EQ(over->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
}

// Chunks of 4 and 5 bytes join to "Wikipedia", and the extension ";ext=1" leaves no trace in the
// body. The same connection then serves a request with Expect, so the chunked body must have been
// consumed to its end.
TEST_F(ServerTest, ChunkedBodyAndExpectContinue) {
  RawClient c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Wikipedia");

  // The body follows only after the interim reply.
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // The status line has 21 characters and the two line ends 4. Reading exactly 25 bytes leaves
  // nothing behind that could be mistaken for part of the final reply.
  auto interim = c.ReadExactly(25);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  auto final_reply = c.Read();
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->status, 200);
  EXPECT_EQ(final_reply->body, "hello");

  // Too large for the limit: no 100 Continue, the final reply at once.
  RawClient big(port());
  ASSERT_TRUE(
      big.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n"
               "Expect: 100-continue\r\n\r\n"));
  // Reads the first reply on the wire, so an interim 100 would show up as the status here. The
  // declared 2,000,000 bytes exceed the 1,048,576 allowed.
  auto refused = big.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->Header("Connection"), "close");
}

TEST_F(ServerTest, HandlerExceptionGets500) {
  RawClient c(port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.WaitClosed(2s));
  // Comparing the whole list also checks that the failure was reported once.
  EXPECT_EQ(Failures(), std::vector<std::string>{"handler failed for GET /throw: boom"});
}

TEST_F(ServerTest, GracefulShutdownLetsRequestsFinish) {
  RawClient idle(port());
  ASSERT_TRUE(idle.Send(kGetHello));
  ASSERT_TRUE(idle.Read());
  RawClient busy(port());
  ASSERT_TRUE(busy.Send("GET /sleep?700 HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the request is in the handler

  const auto start = std::chrono::steady_clock::now();
  // Shutdown blocks until the connections have drained, so it runs on another thread while the
  // test watches the clients. The future's destructor waits for it, so a failed ASSERT cannot tear
  // the fixture down underneath it.
  auto shutdown = std::async(
      std::launch::async, [&] { return server_->Shutdown(std::chrono::steady_clock::now() + 5s); });
  EXPECT_TRUE(idle.WaitClosed(1000ms));  // idle connections close after a short grace
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slept");
  // The client did not ask for the close; the shutdown adds it to the reply.
  EXPECT_EQ(r->Header("Connection"), "close");
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().text();
  // Far below the 5 s deadline: Shutdown returns once the 700 ms request has ended instead of
  // waiting its time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(RawClient(port()).connected());  // no longer accepting
}

TEST_F(ServerTest, ShutdownDeadlinePassed) {
  RawClient busy(port());
  ASSERT_TRUE(busy.Send("GET /sleep?1500 HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // The handler needs 1500 ms and the deadline falls about 300 ms after the request was sent, so
  // the drain cannot finish in time. Missing the deadline does not cancel the request.
  auto result = server_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("deadline exceeded"), std::string::npos);
  // The request still completes; then the drain finishes.
  ASSERT_TRUE(busy.Read());
  // Shutdown can be called again after a missed deadline and then reports how the rest of the
  // drain went.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 2s));
}

// A request that reaches an idle connection just as shutdown begins is still
// answered (with Connection: close), not lost with the connection.
TEST_F(ServerTest, ShutdownAnswersARequestAlreadySent) {
  RawClient c(port());
  ASSERT_TRUE(c.Send(kGetHello));
  ASSERT_TRUE(c.Read());
  RawClient fresh(port());  // accepted, nothing sent yet
  std::this_thread::sleep_for(50ms);
  auto shutdown = std::async(
      std::launch::async, [&] { return server_->Shutdown(std::chrono::steady_clock::now() + 5s); });
  // Long enough for the shutdown to begin, yet within the short grace that idle connections get; a
  // longer pause would find them closed.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.Send(kGetHello));
  ASSERT_TRUE(fresh.Send(kGetHello));
  // Covers a connection idle after a reply and one that had not sent anything before the shutdown.
  for (RawClient* client : {&c, &fresh}) {
    auto r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed(1s));
  }
  EXPECT_TRUE(shutdown.get());
}

// One loop, a cap of three connections and sub-second idle and body time-outs, so that each limit
// can be reached quickly.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.threads = 1;
    opts.header_timeout = 1s;
    opts.idle_timeout = 700ms;
    opts.body_timeout = 700ms;
    opts.max_conns = 3;
    server_ = std::make_unique<Server>(opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start(TestRoutes());
  }
  int port() const { return server_->port(); }
  std::unique_ptr<Server> server_;
};

TEST_F(LimitsTest, IdleAndBodyDeadlines) {
  RawClient idle(port());
  ASSERT_TRUE(idle.Send(kGetHello));
  ASSERT_TRUE(idle.Read());
  // Most of the body, then nothing: the body deadline ends it, unanswered.
  RawClient stalled(port());
  // The header takes 52 bytes, so 60 bytes carry 8 of the 10 body bytes.
  ASSERT_TRUE(stalled.Send(Post("0123456789").substr(0, 60)));
  const auto since = std::chrono::steady_clock::now();
  for (RawClient* c : {&idle, &stalled}) {
    ASSERT_TRUE(c->WaitClosed(3s));
    // Measured from the common start and not from WaitClosed's own result: by the time the loop
    // reaches the second connection, it may already be closed.
    const auto took = std::chrono::steady_clock::now() - since;
    EXPECT_GE(took, 500ms);
    EXPECT_LE(took, 1500ms);
  }
  // A body that keeps coming in slowly is cut at the deadline too.
  RawClient trickle(port());
  // Here the header takes 53 bytes and 7 of 100 body bytes follow. At one byte per 100 ms the rest
  // would need over 9 s, so a deadline that restarted with every byte would not end it in time.
  ASSERT_TRUE(trickle.Send(Post(std::string(100, 'x')).substr(0, 60)));
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  while (open && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(100ms);
    // Sending can succeed after the peer has closed, so the short wait is what reliably notices
    // the close.
    open = trickle.Send("x") && !trickle.WaitClosed(1ms);
  }
  EXPECT_FALSE(open);
  EXPECT_LE(std::chrono::steady_clock::now() - start, 1500ms);
}

// At the cap a newcomer is served and the keep-alive connection idle
// longest makes room, so that idle connections cannot lock newcomers out.
// Connections that are not idle keep their place: with none idle, the
// newcomer is closed at once.
TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(held.back()->Send(kGetHello));
    ASSERT_TRUE(held.back()->Read());
  }
  EXPECT_EQ(server_->connections(), 3);
  // held[1] is used again, so held[2] becomes the one idle longest after held[0].
  ASSERT_TRUE(held[1]->Send(kGetHello));
  ASSERT_TRUE(held[1]->Read());
  std::vector<std::unique_ptr<RawClient>> extras;
  // The idle order is now 0, 2, 1. The first newcomer displaces 0 and the second displaces 2. The
  // extras stay open in their vector, since a freed place would let the second one in without any
  // eviction.
  for (int evicted : {0, 2}) {
    extras.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(extras.back()->Send(kGetHello));
    auto r = extras.back()->Read();
    ASSERT_TRUE(r) << evicted;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(held[evicted]->WaitClosed(1s)) << evicted;
  }
  EXPECT_FALSE(held[1]->WaitClosed(50ms));
  ASSERT_TRUE(held[1]->Send(kGetHello));
  EXPECT_TRUE(held[1]->Read());
  held.clear();
  extras.clear();

  // Connections still waiting for their first request are not idle.
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<RawClient>> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(std::make_unique<RawClient>(port()));
  std::this_thread::sleep_for(100ms);
  RawClient extra(port());
  // The system completes the handshake before the server decides, so a refusal shows as an early
  // close and not as a failed connect.
  ASSERT_TRUE(extra.connected());
  auto took = extra.WaitClosed(1s);
  ASSERT_TRUE(took);
  // Well below the 1 s header time-out, so the cap and not that deadline closed the connection.
  EXPECT_LT(*took, 300ms);
}

// One address may hold max_conns_per_ip connections; the exempt ranges (the
// proxies in front) are not counted.
TEST(ServerLimits, ConnectionsPerAddress) {
  for (bool exempt : {false, true}) {
    ServerOptions opts;
    opts.threads = 2;
    opts.max_conns_per_ip = 2;
    if (exempt) opts.per_ip_exempt = {"127.0.0.0/8"};
    // Declared before the clients, so they are destroyed first and the server outlives their
    // connections.
    Server server(opts);
    ASSERT_TRUE(server.Listen("127.0.0.1:0"));
    server.Start(TestRoutes());
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<RawClient>(server.port()));
      ASSERT_TRUE(held.back()->Send(kGetHello));
      ASSERT_TRUE(held.back()->Read());
    }
    RawClient third(server.port());
    if (exempt) {
      ASSERT_TRUE(third.Send(kGetHello));
      EXPECT_TRUE(third.Read());
      continue;
    }
    EXPECT_TRUE(third.WaitClosed(1s));
    held.pop_back();  // its place is free again once it has ended
    // Gives the server time to notice the close and release the place before the next client
    // connects.
    std::this_thread::sleep_for(100ms);
    RawClient next(server.port());
    ASSERT_TRUE(next.Send(kGetHello));
    EXPECT_TRUE(next.Read());
  }
}

TEST(RequestID, AcceptedOrReplaced) {
  const std::string max(64, 'a');
  struct Case {
    std::optional<std::string> header;
    bool kept;
  } cases[] = {
      {"abc-DEF_1.2", true}, {max, true},           {max + "a", false},     {"", false},
      {"a b", false},        {"a/b", false},        {"caf\xc3\xa9", false}, {"x;y", false},
      {"\"q\"", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The old content shows that the function replaces the string and does not append to it.
    std::string out = "stale";
    // An absent header is passed as an empty string, so both are replaced. Of the lengths, 64
    // characters are kept and 65 are not.
    TakeRequestID(c.header.value_or(""), out);
    if (c.kept) {
      EXPECT_EQ(out, *c.header);
    } else {
      EXPECT_TRUE(std::regex_match(out, std::regex("[0-9a-f]{16}"))) << out;
    }
  }
  std::string a, b;
  NewRequestID(a);
  NewRequestID(b);
  EXPECT_NE(a, b);
}

TEST_F(ServerTest, RequestIDEchoedOnRepliesAndRefusals) {
  RawClient c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Request-Id: trace-7\r\n\r\n"));
  auto kept = c.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("X-Request-Id"), "trace-7");
  // The space makes the id unacceptable. The request is still served, with a generated id in place
  // of the client's.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Request-Id: bad id\r\n\r\n"));
  auto replaced = c.Read();
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(std::regex_match(*replaced->Header("X-Request-Id"), std::regex("[0-9a-f]{16}")));
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: t\r\nX-Request-Id: boom-1\r\n\r\n"));
  auto failed = c.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("X-Request-Id"), "boom-1");

  RawClient bad(port());
  ASSERT_TRUE(bad.Send("GET /hello HTTP/1.1\r\nX-Request-Id: x\r\n\r\n"));  // no Host
  auto refused = bad.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The id "x" would have been acceptable, but this refusal carries a generated one.
  EXPECT_TRUE(std::regex_match(*refused->Header("X-Request-Id"), std::regex("[0-9a-f]{16}")));
}

// Requests on both loops that interleave their suspensions: every record
// carries the id of the request that wrote it, never a neighbour's.
TEST_F(ServerTest, LogRecordsCarryTheirRequestsID) {
  // Other tests share the sink, and the line count below must cover this test's records only.
  Captured().Clear();
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    std::string id = "req-" + std::to_string(i);
    // The delays are 10, 47, 34, 21, 58, 45, 32 and 19 ms for clients 0 to 7, so the requests
    // resume in another order than they started.
    ASSERT_TRUE(clients.back()->Send("GET /logged?" + std::to_string(10 + (i * 37) % 50) +
                                     " HTTP/1.1\r\nHost: t\r\nX-Request-Id: " + id +
                                     "\r\nX-Want: " + id + "\r\n\r\n"));
  }
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "logged");
  }
  const std::vector<std::string> lines = Captured().Lines();
  ASSERT_EQ(lines.size(), 2u * kClients);
  // Matches the whole line, so "request_id" must directly follow "want" and end the record.
  std::regex record(R"re(.*"want":"(req-\d+)","request_id":"(req-\d+)"\}\n)re");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    EXPECT_EQ(m[1], m[2]) << line;
  }
}

TEST(Server, ListenErrorsNameTheAddress) {
  Server a(ServerOptions{.threads = 1});
  // Listening is enough to occupy the port; this server is never started.
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b(ServerOptions{.threads = 1});
  const std::string taken = "127.0.0.1:" + std::to_string(a.port());
  auto r = b.Listen(taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listen tcp " + taken + ": bind: Address already in use");
  auto bad = b.Listen("no-port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "listen tcp no-port: invalid address");
}

// RunBlocking is used without Listen or Start. It holds the caller until the coroutine ends, hands
// back its value, and rethrows its exception in the calling thread.
TEST(Server, RunBlockingRunsOnALoop) {
  Server s(ServerOptions{.threads = 2});
  int v = s.RunBlocking([]() -> asio::awaitable<int> {
    co_await Sleep(10ms);
    co_return 42;
  }());
  EXPECT_EQ(v, 42);
  EXPECT_THROW(s.RunBlocking([]() -> asio::awaitable<void> {
    throw std::runtime_error("start-up failed");
    co_return;
  }()),
               std::runtime_error);
}

}  // namespace
}  // namespace http
