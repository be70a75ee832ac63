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
      e.user_id == 0 ? postgres::Param::Null() : postgres::Param::Int(e.user_id),
      postgres::Param::Text(e.type),
      postgres::Param::Text(e.ip),
      postgres::Param::Text(e.user_agent),
      postgres::Param::Bool(e.ok),
      postgres::Param::Text(e.detail),
  };
  auto r = co_await pool_->Exec(kInsertEvent, std::move(params), opts);
  if (!r) {
    log_->Warn("audit: write failed",
               {{"error", r.error()}, {"type", e.type}, {"user_id", e.user_id}, {"ip", e.ip}});
  }
}

}  // namespace audit
