// The audit trail: one auth_events row per decisive step of registration and
// sign-in. A failed write is logged and forgotten; it never changes a reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "postgres/pool.hpp"
#include "util/error.hpp"

namespace logging {
class Logger;
}

namespace audit {

struct Event {
  std::int64_t user_id = 0;  // 0: no account
  std::string type;
  bool ok = false;
  std::string detail;
  std::string ip;
  std::string user_agent;
};

// Each write has its own deadline, independent of the request.
inline constexpr std::chrono::seconds writeTimeout{3};

class Logger {
 public:
  Logger(std::shared_ptr<postgres::Pool> pool, std::shared_ptr<logging::Logger> log)
      : pool_(std::move(pool)), log_(std::move(log)) {}

  // Inserts the row within writeTimeout; on failure writes the WARN record
  // "audit: write failed" and returns normally.
  boost::asio::awaitable<void> Record(Event e) const;

  // For an insert sent in a batch with other statements (InsertStatement):
  // writes the WARN record Record writes when the insert failed.
  void Recorded(const util::Result<postgres::Rows>& r, const Event& e) const;

 private:
  std::shared_ptr<postgres::Pool> pool_;
  std::shared_ptr<logging::Logger> log_;
};

// The insert Record makes, as one statement of a caller's batch.
postgres::Statement InsertStatement(const Event& e);
// The same insert, made only when the sessions row session_id exists: the
// audit event of a sign-in goes in the batch after its session row and stays
// unwritten when that row could not be.
postgres::Statement InsertIfSessionStatement(const Event& e, std::string session_id);

inline std::shared_ptr<Logger> NewLogger(std::shared_ptr<postgres::Pool> pool,
                                         std::shared_ptr<logging::Logger> log) {
  return std::make_shared<Logger>(std::move(pool), std::move(log));
}

}  // namespace audit
