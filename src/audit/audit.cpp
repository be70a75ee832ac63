#include "audit/audit.hpp"

#include "logging/logging.hpp"
#include "postgres/pool.hpp"

namespace audit {
namespace {

constexpr std::string_view kInsertEvent =
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

}  // namespace

boost::asio::awaitable<void> Logger::Record(Event e) const {
  postgres::QueryOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + writeTimeout;
  postgres::Params params{
      e.UserID == 0 ? postgres::Param::Null() : postgres::Param::Int(e.UserID),
      postgres::Param::Text(e.Type),
      postgres::Param::Text(e.IP),
      postgres::Param::Text(e.UserAgent),
      postgres::Param::Bool(e.OK),
      postgres::Param::Text(e.Detail),
  };
  auto r = co_await pool_->Exec(kInsertEvent, std::move(params), opts);
  if (!r) {
    log_->Warn("audit: write failed",
               {{"error", r.error()}, {"type", e.Type}, {"user_id", e.UserID}, {"ip", e.IP}});
  }
}

}  // namespace audit
