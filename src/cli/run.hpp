// One run of an operator command against the database: a pool of its own,
// opened and used within one deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "postgres/pool.hpp"
#include "util/error.hpp"

namespace cli {

// Every command finishes its database work within this.
inline constexpr std::chrono::seconds kDeadline{10};

// The work of a command: it gets the open pool and the options that carry
// the deadline, and stops with Fatal on a failure.
using DatabaseWork = std::function<boost::asio::awaitable<void>(std::shared_ptr<postgres::Pool>,
                                                                postgres::QueryOptions)>;

// Opens a pool for dsn and runs work on it, on a loop of its own, both bounded
// by kDeadline from now. A pool that cannot be opened stops the program with
// the fatal line connect_failed(error) gives; an exception escaping the work
// with "failure_prefix: what".
void RunWithDatabase(std::string dsn, std::function<std::string(const util::Error&)> connect_failed,
                     std::string failure_prefix, DatabaseWork work);

}  // namespace cli
