/*
 * Reads the schema version recorded in a database and refuses one older than the program's.
 * CheckVersion builds on DatabaseVersion and passes its errors on; a missing or empty version
 * table counts as version 0, not as an error.
 */
#include <string>

#include "postgres/pool.hpp"
#include "schema/schema.hpp"

namespace schema {
namespace {

// SQLSTATE of a missing table: the database predates recorded versions.
constexpr std::string_view kUndefinedTable = "42P01";

}  // namespace

boost::asio::awaitable<util::Result<int>> DatabaseVersion(postgres::Pool& pool, Deadline deadline) {
  postgres::QueryOptions opts;
  // Deadline::max() stands for "none given", so the option stays unset.
  if (deadline != Deadline::max()) opts.deadline = deadline;
  auto rows = co_await pool.Query("SELECT version FROM schema_version", {}, opts);
  if (!rows) {
    if (rows.error().code() == kUndefinedTable) co_return 0;
    co_return util::Fail(rows.error().Wrap("read schema version"));
  }
  if (rows->empty()) co_return 0;
  auto v = (*rows)[0].Int(0);
  if (!v) co_return util::Fail(v.error().Wrap("read schema version"));
  co_return static_cast<int>(*v);
}

boost::asio::awaitable<util::Result<void>> CheckVersion(postgres::Pool& pool, Deadline deadline) {
  auto v = co_await DatabaseVersion(pool, deadline);
  if (!v) co_return util::Fail(v.error());
  // Only an older database fails: if Version() were 5, a recorded 4 would be refused while 5 and 6
  // pass.
  if (*v < Version()) {
    co_return util::Fail("the database's schema version " + std::to_string(*v) +
                         " is older than this program's (" + std::to_string(Version()) +
                         "); run tarnhold migrate");
  }
  co_return util::Result<void>{};
}

}  // namespace schema
