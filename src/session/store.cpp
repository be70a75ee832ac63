#include "session/store.hpp"

#include <string_view>

#include "metrics/metrics.hpp"

namespace session {
namespace {

metrics::Family issued(metrics::Family::Kind::kCounter, "tarnhold_sessions_issued_total",
                       "Sessions created (sign-ins and development sessions).");

constexpr std::string_view kInsert =
    "INSERT INTO sessions (id, user_id, created_at, expires_at, ip, user_agent, revoked) "
    "VALUES ($1, $2, $3, $4, $5, $6, false)";
// Expiry is judged by the database clock, so gateways with drifting clocks
// agree on which sessions are live.
constexpr std::string_view kGetLive =
    "SELECT id, user_id, created_at, expires_at, ip, user_agent, revoked FROM sessions "
    "WHERE id = $1 AND revoked = false AND expires_at > now()";

// Forward authentication runs on every request of every protected
// application, so the session, its account and the role names come back in
// one round trip.
constexpr std::string_view kGetHolder =
    "SELECT u.id, u.username, u.email, u.status, "
    "ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
    "WHERE ur.user_id = u.id ORDER BY r.name) "
    "FROM sessions s LEFT JOIN users u ON u.id = s.user_id "
    "WHERE s.id = $1 AND s.revoked = false AND s.expires_at > now()";

util::Result<Holder> ScanHolder(const postgres::Row& row) {
  Holder h;
  if (row.IsNull(0)) return h;  // the account is gone; the session row is live
  auto id = row.Int(0);
  if (!id) return util::Fail(std::move(id.error()));
  h.UserID = *id;
  auto username = row.Text(1);
  if (!username) return util::Fail(std::move(username.error()));
  h.Username = std::move(*username);
  auto email = row.Text(2);
  if (!email) return util::Fail(std::move(email.error()));
  h.Email = std::move(*email);
  auto status = row.Text(3);
  if (!status) return util::Fail(std::move(status.error()));
  h.Status = std::move(*status);
  auto roles = row.TextArray(4);
  if (!roles) return util::Fail(std::move(roles.error()));
  h.Roles = std::move(*roles);
  return h;
}

util::Result<Session> ScanSession(const postgres::Row& row) {
  Session s;
  auto id = row.Text(0);
  if (!id) return util::Fail(std::move(id.error()));
  s.ID = std::move(*id);
  auto user_id = row.Int(1);
  if (!user_id) return util::Fail(std::move(user_id.error()));
  s.UserID = *user_id;
  auto created = row.Time(2);
  if (!created) return util::Fail(std::move(created.error()));
  s.CreatedAt = *created;
  auto expires = row.Time(3);
  if (!expires) return util::Fail(std::move(expires.error()));
  s.ExpiresAt = *expires;
  auto ip = row.OptText(4);
  if (!ip) return util::Fail(std::move(ip.error()));
  s.IP = ip->value_or("");
  auto ua = row.OptText(5);
  if (!ua) return util::Fail(std::move(ua.error()));
  s.UserAgent = ua->value_or("");
  auto revoked = row.Bool(6);
  if (!revoked) return util::Fail(std::move(revoked.error()));
  s.Revoked = *revoked;
  return s;
}

}  // namespace

boost::asio::awaitable<util::Result<void>> Store::Create(Session s,
                                                         postgres::QueryOptions opts) const {
  // Parameters are built outside the co_await expression: g++ 12 miscompiles
  // braced initialiser lists inside it.
  postgres::Params params{
      postgres::Param::Text(std::move(s.ID)), postgres::Param::Int(s.UserID),
      postgres::Param::Time(s.CreatedAt),     postgres::Param::Time(s.ExpiresAt),
      postgres::Param::Text(std::move(s.IP)), postgres::Param::Text(std::move(s.UserAgent))};
  auto r = co_await pool_->Exec(kInsert, std::move(params), opts);
  if (!r) co_return util::Fail(std::move(r.error()).Wrap("insert session"));
  issued.Inc();
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<Session>> Store::Get(std::string id,
                                                         postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id))};
  auto rows = co_await pool_->Query(kGetLive, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("get session"));
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto s = ScanSession((*rows)[0]);
  if (!s) co_return util::Fail(std::move(s.error()).Wrap("get session"));
  co_return std::move(*s);
}

boost::asio::awaitable<util::Result<Holder>> Store::GetHolder(std::string id,
                                                              postgres::QueryOptions opts) const {
  postgres::Params params{postgres::Param::Text(std::move(id))};
  auto rows = co_await pool_->Query(kGetHolder, std::move(params), opts);
  if (!rows) co_return util::Fail(std::move(rows.error()).Wrap("get session holder"));
  if (rows->empty()) co_return util::Fail(ErrNotFound);
  auto h = ScanHolder((*rows)[0]);
  if (!h) co_return util::Fail(std::move(h.error()).Wrap("get session holder"));
  co_return std::move(*h);
}

}  // namespace session
