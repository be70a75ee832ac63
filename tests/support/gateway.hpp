// The gateway's whole request handler (pipeline and route table) over the test
// database, called without sockets: the settings it is built with, accounts
// and session rows made directly in the stores, and the replies to requests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"
#include "logging/logging.hpp"
#include "redis/client.hpp"
#include "server/server.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "support/log_sink.hpp"
#include "support/postgres.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace testsupport {

// The origin the gateway under test is configured for.
inline constexpr std::string_view kOrigin = "http://localhost:8080";
// The key that signs its session cookies.
inline const std::string kSessionKey = "gateway-test-session-key-0123456789abcdef";
// The Set-Cookie header that clears the session cookie.
inline const std::string kClearing = "sid=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

class GatewayTest : public PostgresTest {
 protected:
  // A subclass's SetUp calls this first and returns when it failed.
  void SetUp() override {
    PostgresTest::SetUp();
    if (HasFatalFailure()) return;
    users_ = std::make_shared<const user::Store>(pool_);
    sessions_ = std::make_shared<const session::Store>(pool_);
    log_ = sink_.Logger();
    cfg_.env = "dev";
    cfg_.session_hmac_key = kSessionKey;
    cfg_.session_ttl = config::kSessionTTL;
    cfg_.webauthn_rp_id = "localhost";
    cfg_.webauthn_rp_display_name = "Tarnhold Test";
    cfg_.webauthn_rp_origins = {std::string(kOrigin)};
    cfg_.allowed_origins = {std::string(kOrigin)};
    handler_ = Gateway();
  }

  // The gateway's handler as configured by cfg_, with the sessions looked up
  // in sessions (the stores on the test database when null). Without Redis
  // only the routes that never reach it can be served.
  http::Handler Gateway(std::shared_ptr<redis::Client> redis = nullptr,
                        std::shared_ptr<const session::Store> sessions = nullptr) {
    auto h = server::New({.config = cfg_,
                          .log = log_,
                          .postgres = pool_,
                          .redis = std::move(redis),
                          .sessions = std::move(sessions),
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
    return loop_.Await(
        [](http::Handler h, http::Request req) -> boost::asio::awaitable<http::Response> {
          http::Response res;
          co_await h(req, res);
          co_return res;
        }(h, std::move(req)));
  }

  // A new pending account with a unique name.
  user::User NewUser(std::string prefix = "sess") {
    const std::string tag = util::HexEncode(util::RandomBytes(6).value());
    auto u = loop_.Await(users_->Create(prefix + "-" + tag + "@example.test", prefix + "_" + tag));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    return u.value_or(user::User{});
  }

  // A session of the account as the issuing handlers write it, not stored;
  // created now (whole microseconds, as the database keeps it).
  static session::Session SessionRecord(std::int64_t user_id,
                                        std::chrono::seconds ttl = config::kSessionTTL) {
    const util::Time now =
        std::chrono::floor<std::chrono::microseconds>(util::Time(util::Clock::now()));
    session::Session s;
    s.id = session::GenerateID().value();
    s.user_id = user_id;
    s.created_at = now;
    s.expires_at = now + ttl;
    s.ip = "192.0.2.7";
    s.user_agent = "harness";
    return s;
  }
  // Stores the session; returns its Cookie header.
  std::string StoreSession(const session::Session& s) {
    auto r = loop_.Await(sessions_->Create(s));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return "sid=" + session::CookieValue(s.id, cfg_.session_hmac_key);
  }
  std::string NewSession(std::int64_t user_id, std::chrono::seconds ttl = config::kSessionTTL) {
    return StoreSession(SessionRecord(user_id, ttl));
  }
  // The session id of a Cookie header made by StoreSession.
  static std::string IDOf(const std::string& cookie) { return cookie.substr(4, 64); }

  std::shared_ptr<const user::Store> users_;
  std::shared_ptr<const session::Store> sessions_;
  LogSink sink_;
  std::shared_ptr<logging::Logger> log_;
  config::Config cfg_;
  http::Handler handler_;
};

}  // namespace testsupport
