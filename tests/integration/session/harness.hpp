// A PostgreSQL-backed stand-in for the gateway's session routes: the stores,
// the session middleware and the handlers wired as the route table wires
// them, inside the common pipeline, called without sockets.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/debug.hpp"
#include "server/pages.hpp"
#include "server/pipeline.hpp"
#include "server/session_handlers.hpp"
#include "session/middleware.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "support/testenv.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace sessiontest {

namespace asio = boost::asio;

// An event loop on its own thread, like one of the server's loops.
class Loop {
 public:
  Loop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  template <class T>
  T Run(asio::awaitable<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Log lines written by the handlers under test.
class LogSink {
 public:
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The one line holding every fragment; fails the test unless exactly one does.
  std::string Find(std::initializer_list<std::string_view> fragments) {
    std::vector<std::string> found;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) found.push_back(l);
    }
    EXPECT_EQ(found.size(), 1u) << "log lines: " << Joined();
    return found.empty() ? std::string() : found[0];
  }
  std::string Joined() {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline const std::string kKey = "integration-session-key-0123456789abcdef";

class SessionHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = testenv::PostgresDSN();
    ASSERT_FALSE(dsn.empty());
    auto pool = loop_.Run(postgres::Pool::New({}, dsn));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    pool_ = *pool;
    users_ = std::make_shared<const user::Store>(pool_);
    sessions_ = std::make_shared<const session::Store>(pool_);
    log_ = std::make_shared<logging::Logger>(logging::Level::Debug,
                                             [this](std::string_view l) { sink_.Write(l); });
    cfg_.Env = "dev";
    cfg_.SessionHMACKey = kKey;
    cfg_.SessionTTL = config::kSessionTTL;
    cfg_.AllowedOrigins = {"http://gateway.test"};
    handler_ = Routes(sessions_);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // The session routes of the gateway, with the sessions looked up in store.
  http::Handler Routes(std::shared_ptr<const session::Store> store) {
    auto mw = session::Middleware(store, cfg_.SessionHMACKey, log_);
    http::Router r;
    r.Handle("GET /", mw(server::index(users_, log_)));
    r.Handle("GET /whoami", session::Middleware(store, cfg_.SessionHMACKey, log_, "", true)(
                                server::requireSession(server::whoami(users_, log_))));
    r.Handle("GET /hello.wasm",
             mw(server::requireSession(server::serveAppAsset("hello.wasm", "application/wasm"))));
    r.Handle("GET /odin.js", mw(server::requireSession(server::serveAppAsset(
                                 "odin.js", "text/javascript; charset=utf-8"))));
    r.Handle("GET /login", server::servePage("login.html"));
    r.Handle("GET /register", server::servePage("register.html"));
    r.Handle("POST /debug/session",
             mw(server::createSessionHandler(std::make_shared<const server::debugHandler>(
                 server::debugHandler{store, users_, cfg_, log_}))));
    http::Handler h = r.AsHandler();
    h = server::maxBodySize(std::move(h));
    h = server::csrfCheck(cfg_.AllowedOrigins, std::move(h));
    return server::securityHeaders(std::move(h));
  }

  static http::Request Get(std::string path, std::string cookie = "") {
    http::Request req;
    req.method = "GET";
    req.target = path;
    req.raw_path = path;
    req.path = path;
    req.remote_addr = "192.0.2.7:4711";
    if (!cookie.empty()) req.headers.Add("Cookie", std::move(cookie));
    return req;
  }

  http::Response Serve(http::Request req) { return Serve(handler_, std::move(req)); }
  http::Response Serve(const http::Handler& h, http::Request req) {
    return loop_.Run([](http::Handler h, http::Request req) -> asio::awaitable<http::Response> {
      http::Response res;
      co_await h(req, res);
      co_return res;
    }(h, std::move(req)));
  }

  // A new pending account with a unique name.
  user::User NewUser(std::string prefix = "sess") {
    const std::string tag = util::HexEncode(util::RandomBytes(6).value());
    auto u = loop_.Run(users_->Create(prefix + "-" + tag + "@example.test", prefix + "_" + tag));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    return u.value_or(user::User{});
  }

  util::Result<postgres::Rows> Query(std::string sql, postgres::Params params = {}) {
    return loop_.Run([](std::shared_ptr<postgres::Pool> pool, std::string sql,
                        postgres::Params params) -> asio::awaitable<util::Result<postgres::Rows>> {
      co_return co_await pool->Query(sql, std::move(params));
    }(pool_, std::move(sql), std::move(params)));
  }

  // A session row as the issuing handlers write it; returns its cookie.
  std::string NewSession(std::int64_t user_id, std::chrono::seconds ttl = config::kSessionTTL) {
    const util::Time now =
        std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
    session::Session s;
    s.ID = session::GenerateID().value();
    s.UserID = user_id;
    s.CreatedAt = now;
    s.ExpiresAt = now + ttl;
    s.IP = "192.0.2.7";
    s.UserAgent = "harness";
    auto r = loop_.Run(sessions_->Create(s));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return "sid=" + session::CookieValue(s.ID, kKey);
  }

  static std::string IDOf(const std::string& cookie) { return cookie.substr(4, 64); }

  Loop loop_;
  std::shared_ptr<postgres::Pool> pool_;
  std::shared_ptr<const user::Store> users_;
  std::shared_ptr<const session::Store> sessions_;
  LogSink sink_;
  std::shared_ptr<logging::Logger> log_;
  config::Config cfg_;
  http::Handler handler_;
};

inline const std::string kClearing = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

}  // namespace sessiontest
