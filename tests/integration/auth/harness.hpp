// The gateway's whole request handler (pipeline and route table) over the real
// PostgreSQL and Redis, called without sockets, with the helpers that the
// authentication tests share: unique addresses and names, invitations, a
// software authenticator driving the passkey ceremonies, authenticator-app
// codes, and the audit rows and log lines a request left.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"
#include "invite/store.hpp"
#include "logging/logging.hpp"
#include "postgres/pool.hpp"
#include "redis/client.hpp"
#include "server/server.hpp"
#include "support/log_sink.hpp"
#include "support/run.hpp"
#include "support/serve.hpp"
#include "support/softauthn.hpp"
#include "support/testenv.hpp"
#include "totp/validate.hpp"
#include "user/store.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

namespace authtest {

namespace json = boost::json;

inline constexpr std::string_view kOrigin = "http://localhost:8080";
inline const std::string kHMACKey = "auth-endpoint-test-key-0123456789abcdef";

// One auth_events row as "type ok detail", user id apart.
struct AuditRow {
  std::optional<std::int64_t> user_id;
  std::string text;
  std::string user_agent;
};

// A passkey held by the software authenticator and the account it belongs to.
struct Passkey {
  softauthn::Credential cred = softauthn::Credential::Make(softauthn::kES256);
  std::string user_handle;  // raw bytes
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = testenv::PostgresDSN();
    const std::string addr = testenv::RedisAddr();
    const std::string pass = testenv::RedisPassword();
    ASSERT_FALSE(dsn.empty() || addr.empty() || pass.empty());
    auto pool = loop_.Await(postgres::Pool::New({}, dsn));
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    pool_ = *pool;
    auto rdb = loop_.Await(redis::Client::New({}, addr, pass));
    ASSERT_TRUE(rdb.has_value()) << rdb.error().text();
    rdb_ = *rdb;
    users_ = std::make_shared<const user::Store>(pool_);
    invites_ = std::make_shared<const invite::Store>(pool_);
    log_ = logging::New("dev", [this](std::string_view l) { sink_.Write(l); });

    cfg_.env = config::Environment::kDev;
    cfg_.session_hmac_key = kHMACKey;
    cfg_.session_ttl = config::kSessionTTL;
    cfg_.webauthn_rp_id = "localhost";
    cfg_.webauthn_rp_display_name = "Tarnhold Test";
    cfg_.webauthn_rp_origins = {std::string(kOrigin)};
    cfg_.allowed_origins = {std::string(kOrigin)};
    cfg_.rate_limit.login_finish_per_hour = 6;
    cfg_.rate_limit.code_failures_per_hour = 10;
    cfg_.min_credentials_for_active = 1;
    Rebuild();
    // Every test speaks from its own address, so that its audit rows and its
    // failed-login windows are its own, also across runs.
    ip_ = RandomIP();
  }

  void TearDown() override {
    if (rdb_) rdb_->Close();
    if (pool_) pool_->Close();
  }

  // Builds the handler again from cfg_ (and another Redis client if given).
  void Rebuild(std::shared_ptr<redis::Client> rdb = nullptr) {
    auto h = server::New({cfg_, log_, pool_, rdb ? rdb : rdb_});
    ASSERT_TRUE(h.has_value()) << h.error().text();
    handler_ = *h;
  }

  // The same gateway over a pool that is already closed: every statement
  // fails as in a database outage, while Redis keeps working.
  http::Handler WithoutDatabase() {
    auto closed = loop_.Await(postgres::Pool::New({}, testenv::PostgresDSN()));
    EXPECT_TRUE(closed.has_value());
    (*closed)->Close();
    auto h = server::New({cfg_, log_, *closed, rdb_});
    EXPECT_TRUE(h.has_value());
    return h ? *h : http::Handler();
  }
  // The reply to a request that met a database outage.
  static void ExpectOutage(const http::Response& res, std::string_view what = "") {
    EXPECT_EQ(res.status, 503) << what << ": " << res.body;
    EXPECT_EQ(res.body, "service unavailable\n") << what;
    EXPECT_EQ(res.headers.Get("Retry-After"), "5") << what;
    EXPECT_FALSE(res.headers.Has("Set-Cookie")) << what;
  }

  static std::string Hex(std::size_t n) { return util::HexEncode(util::RandomBytes(n).value()); }
  static std::string RandomIP() {
    std::string b = util::RandomBytes(3).value();
    return "10." + std::to_string(std::uint8_t(b[0])) + "." + std::to_string(std::uint8_t(b[1])) +
           "." + std::to_string(std::uint8_t(b[2]));
  }
  static std::string NewEmail(std::string_view prefix = "at") {
    return std::string(prefix) + "-" + Hex(6) + "@example.test";
  }
  static std::string NewUsername() { return "at_" + Hex(6); }

  http::Request Post(std::string_view path, std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = std::string(path);
    req.raw_path = std::string(path);
    req.path = std::string(path);
    req.remote_addr = "127.0.0.1:50000";
    req.headers.Add("Origin", std::string(kOrigin));
    req.headers.Add("X-Forwarded-For", ip_);
    req.headers.Add("User-Agent", "auth-test/1.0");
    req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    return req;
  }

  http::Response Serve(http::Request req) { return Serve(handler_, std::move(req)); }
  http::Response Serve(const http::Handler& h, http::Request req) {
    return testsupport::Serve(loop_, h, std::move(req));
  }
  // Serves every request at once on the loop; the replies in request order.
  // With hold, a transaction of the test is let go (rolled back) `pause`
  // after the requests started.
  std::vector<http::Response> ServeAll(std::vector<http::Request> reqs,
                                       std::unique_ptr<postgres::Tx> hold = nullptr,
                                       std::chrono::milliseconds pause = {}) {
    return loop_.Await(
        [](http::Handler h, std::vector<http::Request> reqs, std::unique_ptr<postgres::Tx> hold,
           std::chrono::milliseconds pause) -> boost::asio::awaitable<std::vector<http::Response>> {
          auto ex = co_await boost::asio::this_coro::executor;
          std::vector<http::Response> out(reqs.size());
          std::size_t left = reqs.size();
          boost::asio::steady_timer done(ex, boost::asio::steady_timer::time_point::max());
          for (std::size_t i = 0; i < reqs.size(); ++i) {
            boost::asio::co_spawn(
                ex,
                [](http::Handler h, http::Request& req, http::Response& res)
                    -> boost::asio::awaitable<void> { co_await h(req, res); }(h, reqs[i], out[i]),
                [&](std::exception_ptr) {
                  if (--left == 0) done.cancel();
                });
          }
          if (hold) {
            boost::asio::steady_timer wait(ex, pause);
            co_await wait.async_wait(boost::asio::use_awaitable);
            hold.reset();
          }
          if (left > 0) {
            auto [ec] = co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
          }
          co_return out;
        }(handler_, std::move(reqs), std::move(hold), pause));
  }
  // Serves every request at once while a transaction of the test holds the
  // rows that lock_sql locks (FOR UPDATE, one parameter); lets them go after
  // `hold`, when the requests have had time to run into them. The replies in
  // request order.
  std::vector<http::Response> ServeAllHolding(
      std::string lock_sql, postgres::Param param, std::vector<http::Request> reqs,
      std::chrono::milliseconds hold = std::chrono::milliseconds(300)) {
    std::unique_ptr<postgres::Tx> tx;
    loop_.Await([](AuthTest* t, std::unique_ptr<postgres::Tx>* tx, std::string sql,
                   postgres::Param p) -> boost::asio::awaitable<void> {
      auto begun = co_await t->pool_->Begin();
      EXPECT_TRUE(begun.has_value());
      if (!begun) co_return;
      *tx = std::move(*begun);
      postgres::Params params{std::move(p)};
      postgres::QueryOptions in_tx;
      in_tx.tx = tx->get();
      auto locked = co_await t->pool_->Query(sql, std::move(params), in_tx);
      EXPECT_TRUE(locked.has_value()) << locked.error().text();
    }(this, &tx, std::move(lock_sql), std::move(param)));
    return ServeAll(std::move(reqs), std::move(tx), hold);
  }

  // What an attack on an account could leave behind.
  struct Rows {
    std::int64_t live_sessions = 0;
    std::int64_t verified_apps = 0;
    std::int64_t used_links = 0;
    bool operator==(const Rows&) const = default;
    friend void PrintTo(const Rows& r, std::ostream* os) {
      *os << "{live sessions " << r.live_sessions << ", verified apps " << r.verified_apps
          << ", used recovery links " << r.used_links << "}";
    }
  };
  Rows RowsOf(std::int64_t id) {
    auto rows = Query(
        "SELECT (SELECT count(*) FROM sessions WHERE user_id = $1 AND NOT revoked),"
        " (SELECT count(*) FROM totp_secrets WHERE user_id = $1 AND verified),"
        " (SELECT count(*) FROM recovery_tokens WHERE user_id = $1 AND used_at IS NOT NULL)",
        {postgres::Param::Int(id)});
    EXPECT_TRUE(rows && rows->size() == 1);
    if (!rows || rows->size() != 1) return {-1, -1, -1};
    auto r = (*rows)[0];
    return {r.Int(0).value(), r.Int(1).value(), r.Int(2).value()};
  }

  http::Response Call(std::string_view path, const json::object& body) {
    return Serve(Post(path, json::serialize(body)));
  }

  static json::object Body(const http::Response& res) {
    json::error_code ec;
    json::value v = json::parse(res.body, ec);
    EXPECT_FALSE(ec) << "reply is not JSON: " << res.body;
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }
  static std::string Str(const json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }
  // The text at a path of object members; "" when a step is missing.
  static std::string StrAt(const json::object& o, std::initializer_list<std::string_view> path) {
    const json::value* v = nullptr;
    const json::object* cur = &o;
    for (auto name : path) {
      if (cur == nullptr) return "";
      v = cur->if_contains(name);
      if (v == nullptr) return "";
      cur = v->if_object();
    }
    return v ? Str(*v) : "";
  }

  // --- database -----------------------------------------------------------

  util::Result<postgres::Rows> Query(std::string sql, postgres::Params params = {}) {
    return loop_.Await(
        [](std::shared_ptr<postgres::Pool> pool, std::string sql,
           postgres::Params params) -> boost::asio::awaitable<util::Result<postgres::Rows>> {
          co_return co_await pool->Query(sql, std::move(params));
        }(pool_, std::move(sql), std::move(params)));
  }

  // The audit rows written from this test's address, oldest first.
  std::vector<AuditRow> Audit() {
    auto rows = Query(
        "SELECT user_id, type, ok, detail, user_agent FROM auth_events "
        "WHERE ip = $1 ORDER BY id",
        {postgres::Param::Text(ip_)});
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    std::vector<AuditRow> out;
    if (!rows) return out;
    for (int i = 0; i < rows->size(); ++i) {
      auto r = (*rows)[i];
      out.push_back(
          {r.OptInt(0).value(),
           r.Text(1).value() + (r.Bool(2).value() ? " true " : " false ") + r.Text(3).value(),
           r.Text(4).value()});
    }
    return out;
  }
  // Only the "type ok detail" texts.
  std::vector<std::string> AuditTexts() {
    std::vector<std::string> out;
    for (const auto& r : Audit()) out.push_back(r.text);
    return out;
  }

  util::Result<user::User> UserByEmail(std::string email) {
    return loop_.Await(users_->GetByEmail(std::move(email)));
  }
  std::string Status(std::int64_t id) {
    auto rows = Query("SELECT status FROM users WHERE id = $1", {postgres::Param::Int(id)});
    return rows && rows->size() == 1 ? rows.value()[0].Text(0).value() : "<no account>";
  }
  std::vector<std::string> Roles(std::int64_t id) {
    return loop_.Await(users_->Roles(id)).value_or(std::vector<std::string>{"<error>"});
  }
  std::int64_t Passkeys(std::int64_t id) {
    return loop_.Await(users_->CountCredentials(id)).value_or(-1);
  }
  std::int64_t UserCount(std::string email) {
    auto rows =
        Query("SELECT count(*) FROM users WHERE email = $1", {postgres::Param::Text(email)});
    return rows ? rows.value()[0].Int(0).value() : -1;
  }

  // --- invitations and accounts -------------------------------------------

  std::string NewInvite(std::string email, std::string username,
                        std::chrono::nanoseconds validity = std::chrono::hours(1)) {
    auto t = loop_.Await(invites_->Create(std::move(email), std::move(username), {}, validity));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t ? t->token : "";
  }
  void ConsumeInvite(std::string token) {
    ASSERT_TRUE(loop_.Await(invites_->Consume(std::move(token))).has_value());
  }
  std::optional<util::Time> ConsumedAt(const std::string& token) {
    auto inv = loop_.Await(invites_->Lookup(token));
    EXPECT_TRUE(inv.has_value());
    return inv ? inv->consumed_at : std::nullopt;
  }
  // A pending account made directly in the store.
  user::User NewPendingUser() {
    auto u = loop_.Await(users_->Create(NewEmail("pend"), NewUsername()));
    EXPECT_TRUE(u.has_value()) << u.error().text();
    return u.value_or(user::User{});
  }

  // --- passkey ceremonies -------------------------------------------------

  static std::string Challenge(const json::object& begin_reply) {
    return StrAt(begin_reply, {"options", "publicKey", "challenge"});
  }

  http::Response RegisterBegin(std::string email, std::string invite = "", std::string grant = "") {
    json::object b{{"email", email}};
    if (!invite.empty()) b["invite_token"] = invite;
    if (!grant.empty()) b["enrolment_grant"] = grant;
    return Call("/auth/webauthn/register/begin", b);
  }
  http::Response RegisterFinish(std::string txn, std::string response, std::string invite = "") {
    std::string body =
        R"({"txn_id":)" + json::serialize(json::value(txn)) + R"(,"response":)" + response;
    if (!invite.empty()) body += R"(,"invite_token":)" + json::serialize(json::value(invite));
    return Serve(Post("/auth/webauthn/register/finish", body + "}"));
  }
  // Registration response of cred to the begin reply.
  static std::string Attest(const softauthn::Credential& cred, const json::object& begin_reply) {
    softauthn::RegistrationOptions o;
    o.challenge_b64url = Challenge(begin_reply);
    return softauthn::RegistrationResponseJSON(cred, o);
  }

  // Begins and finishes one registration; returns the finish reply. The
  // begin must succeed.
  http::Response Register(const std::string& email, const softauthn::Credential& cred,
                          const std::string& invite_begin, const std::string& invite_finish,
                          const std::string& grant = "") {
    http::Response begin = RegisterBegin(email, invite_begin, grant);
    EXPECT_EQ(begin.status, 200) << begin.body;
    json::object b = Body(begin);
    return RegisterFinish(Str(b["txn_id"]), Attest(cred, b), invite_finish);
  }

  // An active account with one passkey (threshold 1), through the endpoints.
  struct Account {
    std::int64_t id = 0;
    std::string email;
    std::string username;
    Passkey passkey;
  };
  Account NewActiveAccount() {
    Account a;
    a.email = NewEmail("act");
    a.username = NewUsername();
    std::string token = NewInvite(a.email, a.username);
    config::Config saved = cfg_;
    cfg_.min_credentials_for_active = 1;
    Rebuild();
    http::Response fin = Register(a.email, a.passkey.cred, token, token);
    cfg_ = saved;
    Rebuild();
    EXPECT_EQ(fin.status, 200) << fin.body;
    auto u = UserByEmail(a.email);
    EXPECT_TRUE(u.has_value());
    if (u) {
      a.id = u->id;
      a.passkey.user_handle = u->webauthn_handle;
      EXPECT_EQ(u->status, user::Status::kActive);
    }
    return a;
  }

  http::Response LoginBegin(std::string email) {
    return Call("/auth/webauthn/login/begin", json::object{{"email", email}});
  }
  // extra: further members, each starting with a comma.
  http::Request LoginFinishRequest(std::string txn, std::string response, std::string extra = "") {
    return Post("/auth/webauthn/login/finish", R"({"txn_id":)" + json::serialize(json::value(txn)) +
                                                   R"(,"response":)" + response + extra + "}");
  }
  http::Response LoginFinish(std::string txn, std::string response, std::string extra = "") {
    return Serve(LoginFinishRequest(std::move(txn), std::move(response), std::move(extra)));
  }
  // The finish answering a login begin reply with the assertion that opts
  // describes (its challenge and user handle filled in here).
  http::Request LoginFinishRequest(json::object& begin_reply, const Passkey& pk,
                                   softauthn::AssertionOptions opts = {}, std::string extra = "") {
    opts.challenge_b64url = Challenge(begin_reply);
    opts.user_handle = pk.user_handle;
    return LoginFinishRequest(Str(begin_reply["txn_id"]),
                              softauthn::AssertionResponseJSON(pk.cred, opts), std::move(extra));
  }
  // Begins a login and answers it with the assertion that opts describes.
  http::Response Login(const std::string& email, const Passkey& pk,
                       softauthn::AssertionOptions opts = {}, std::string extra = "") {
    http::Response begin = LoginBegin(email);
    EXPECT_EQ(begin.status, 200) << begin.body;
    json::object b = Body(begin);
    return Serve(LoginFinishRequest(b, pk, std::move(opts), std::move(extra)));
  }

  // --- authenticator-app codes --------------------------------------------

  // The code of the time step `offset` steps from now.
  static std::string Code(const std::string& secret, int offset = 0) {
    auto key = totp::DecodeSecret(secret);
    EXPECT_TRUE(key.has_value()) << secret;
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return totp::HOTP(key.value_or(""), std::uint64_t(totp::TimeStep(now) + offset));
  }
  // Six digits that no step near now accepts.
  static std::string WrongCode(const std::string& secret) {
    for (int n = 0;; ++n) {
      std::string c = std::to_string(100000 + n * 7919 % 900000);
      bool used = false;
      for (int off = -2; off <= 2; ++off) used = used || c == Code(secret, off);
      if (!used) return c;
    }
  }

  http::Response TotpBegin(std::string email, std::string invite = "", std::string grant = "",
                           std::string setup_token = "") {
    json::object b{{"email", email}};
    if (!invite.empty()) b["invite_token"] = invite;
    if (!grant.empty()) b["enrolment_grant"] = grant;
    if (!setup_token.empty()) b["setup_token"] = setup_token;
    return Call("/auth/totp/setup/begin", b);
  }
  http::Response TotpFinish(std::string email, std::string code, std::string invite = "",
                            std::string grant = "") {
    json::object b{{"email", email}, {"code", code}};
    if (!invite.empty()) b["invite_token"] = invite;
    if (!grant.empty()) b["enrolment_grant"] = grant;
    return Call("/auth/totp/setup/finish", b);
  }
  http::Response TotpLogin(std::string email, std::string code,
                           std::optional<std::string> return_to = std::nullopt) {
    json::object body{{"email", email}, {"code", code}};
    if (return_to) body["return_to"] = *return_to;
    return Call("/auth/totp/login", body);
  }

  // --- replies ------------------------------------------------------------

  static void ExpectRefusal(const http::Response& res, int status, std::string_view text,
                            std::string_view what = "") {
    EXPECT_EQ(res.status, status) << what << ": " << res.body;
    EXPECT_EQ(res.body, std::string(text) + "\n") << what;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  }

  // The session id in the sid cookie that res sets, checked for its
  // signature; "" when there is none.
  static std::string CookieSessionID(const http::Response& res) {
    std::string_view c = res.headers.Get("Set-Cookie");
    if (!c.starts_with("sid=")) return "";
    std::string_view value = c.substr(4, c.find(';') - 4);
    std::size_t dot = value.find('.');
    if (dot == std::string_view::npos) return "";
    return std::string(value.substr(0, dot));
  }

  // --- Redis ---------------------------------------------------------------

  redis::Reply Redis(std::vector<std::string> args) {
    auto r = loop_.Await(rdb_->Do(std::move(args)));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(redis::Reply{});
  }
  std::string WindowKey(const std::string& email) {
    return "login:finish:ip:" + ip_ + ":email:" + email;
  }
  // A client that is already closed: every command fails at once.
  std::shared_ptr<redis::Client> ClosedRedis() {
    auto c = loop_.Await(redis::Client::New({}, testenv::RedisAddr(), testenv::RedisPassword()));
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (*c)->Close();
    return *c;
  }

  testsupport::Loop loop_;
  std::shared_ptr<postgres::Pool> pool_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<const user::Store> users_;
  std::shared_ptr<const invite::Store> invites_;
  testsupport::LogSink sink_;
  std::shared_ptr<logging::Logger> log_;
  config::Config cfg_;
  http::Handler handler_;
  std::string ip_;
};

}  // namespace authtest
