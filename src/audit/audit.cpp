/*
 * Builds the auth_events insert and sends it directly under a deadline, or hands it out as a
 * statement for a caller's batch. Each path binds its values through EventParams, whose order must
 * match the column list of both SQL texts. A failed write ends in Recorded, which only logs it.
 */
#include "audit/audit.hpp"

#include "logging/logging.hpp"
#include "postgres/pool.hpp"

namespace audit {
namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// The casts stand in for the column types that VALUES would lend the
// parameters.
constexpr std::string_view kInsertEventIfSession =
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) "
    "SELECT $1::bigint, $2::text, $3::text, $4::text, $5::boolean, $6::text "
    "WHERE EXISTS (SELECT 1 FROM sessions WHERE id = $7)";

postgres::Params EventParams(const Event& e) {
  // Position decides the column: the first entry is $1, the last $6. A user_id of 0 is stored as
  // NULL, 42 as 42.
  return {
      e.user_id == 0 ? postgres::Param::Null() : postgres::Param::Int(e.user_id),
      postgres::Param::Text(e.type),
      postgres::Param::Text(e.ip),
      postgres::Param::Text(e.user_agent),
      postgres::Param::Bool(e.ok),
      postgres::Param::Text(e.detail),
  };
}

}  // namespace

postgres::Statement InsertStatement(const Event& e) { return {kInsertEvent, EventParams(e)}; }

postgres::Statement InsertIfSessionStatement(const Event& e, std::string session_id) {
  postgres::Statement s{kInsertEventIfSession, EventParams(e)};
  // Must be appended last: EventParams fills $1 to $6, so the session id becomes $7.
  s.params.push_back(postgres::Param::Text(std::move(session_id)));
  return s;
}

// Takes the event by value so that it lives in the coroutine frame and is still there for Recorded
// after the await.
boost::asio::awaitable<void> Logger::Record(Event e) const {
  postgres::QueryOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + writeTimeout;
  auto r = co_await pool_->Query(kInsertEvent, EventParams(e), opts);
  Recorded(r, e);
}

void Logger::Recorded(const util::Result<postgres::Rows>& r, const Event& e) const {
  if (!r) {
    log_->Warn("audit: write failed",
               {{"error", r.error()}, {"type", e.type}, {"user_id", e.user_id}, {"ip", e.ip}});
  }
}

}  // namespace audit
