// The gateway's request handler (pipeline and route table) over the test
// database, called without sockets, for the session routes; a test may swap
// the session or account store for one that fails.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "http/message.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "support/log_sink.hpp"
#include "support/postgres.hpp"
#include "support/serve.hpp"
#include "support/testenv.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace sessiontest {

inline const std::string kKey = "integration-session-key-0123456789abcdef";

class SessionHarness : public testsupport::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (HasFatalFailure()) return;
    users_ = std::make_shared<const user::Store>(pool_);
    sessions_ = std::make_shared<const session::Store>(pool_);
    log_ = sink_.Logger();
    cfg_.env = config::Environment::kDev;
    cfg_.session_hmac_key = kKey;
    cfg_.session_ttl = config::kSessionTTL;
    cfg_.allowed_origins = {"http://gateway.test"};
    cfg_.webauthn_rp_id = "gateway.test";
    cfg_.webauthn_rp_display_name = "Gateway Test";
    cfg_.webauthn_rp_origins = {"http://gateway.test"};
    handler_ = Routes(sessions_);
  }

  // The gateway's handler with the sessions looked up in store and the
  // accounts in users_. No Redis: the session routes never reach it.
  http::Handler Routes(std::shared_ptr<const session::Store> store) {
    auto h = server::New({.config = cfg_,
                          .log = log_,
                          .postgres = pool_,
                          .redis = nullptr,
                          .sessions = std::move(store),
                          .users = users_});
    EXPECT_TRUE(h.has_value()) << h.error().text();
    return h.value_or(http::Handler());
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
    return testsupport::Serve(loop_, h, std::move(req));
  }

  // A new account with a unique name and the given status (only an active
  // account's sessions are served).
  user::User NewUser(std::string prefix = "sess", std::string status = "active") {
    const std::string tag = util::HexEncode(util::RandomBytes(6).value());
    auto u = loop_.Await(users_->Create(prefix + "-" + tag + "@example.test", prefix + "_" + tag));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    if (!u) return user::User{};
    EXPECT_TRUE(Query("UPDATE users SET status = $2 WHERE id = $1",
                      {postgres::Param::Int(u->id), postgres::Param::Text(status)}));
    u->status = user::ParseStatus(status);
    return *u;
  }

  // A session row as the issuing handlers write it; returns its cookie.
  std::string NewSession(std::int64_t user_id, std::chrono::seconds ttl = config::kSessionTTL) {
    const util::Time now =
        std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
    session::Session s;
    s.id = session::GenerateID().value();
    s.user_id = user_id;
    s.created_at = now;
    s.expires_at = now + ttl;
    s.ip = "192.0.2.7";
    s.user_agent = "harness";
    auto r = loop_.Await(sessions_->Create(s));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return "sid=" + session::CookieValue(s.id, kKey);
  }

  static std::string IDOf(const std::string& cookie) { return cookie.substr(4, 64); }

  std::shared_ptr<const user::Store> users_;
  std::shared_ptr<const session::Store> sessions_;
  testsupport::LogSink sink_;
  std::shared_ptr<logging::Logger> log_;
  config::Config cfg_;
  http::Handler handler_;
};

inline const std::string kClearing = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

}  // namespace sessiontest
