// The database schema built into the programs (db/schema.sql), its version,
// and the two ways the programs deal with a database's version: `migrate`
// brings a database up to it, the gateway refuses to serve an older one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace postgres {
class Pool;
}

namespace schema {

// The text of db/schema.sql and the number on its "-- schema-version: N" line.
std::string_view Text();
int Version();

// What Migrate found and did. A database holding the tables but no recorded
// version was made before versions were recorded: version 0.
struct Outcome {
  bool created = false;  // the database held none of the tables
  int from = 0;          // the version before
  int to = 0;            // the version after (Version())
};

// Applies Text() to the database of dsn in one transaction and records
// Version(), holding an advisory lock so that two runs take turns. Applying
// it to an up-to-date database changes nothing. Refuses, changing nothing, a
// database whose version is newer than Version(). Errors: "connect: ",
// "lock: ", "read version: ", "apply schema: ", "record version: ",
// "commit: ", or the refusal.
util::Result<Outcome> Migrate(const std::string& dsn);

// The version recorded in the database (0 when none is). Error: "read schema
// version: ...".
using Deadline = std::chrono::steady_clock::time_point;
boost::asio::awaitable<util::Result<int>> DatabaseVersion(postgres::Pool& pool,
                                                          Deadline deadline = Deadline::max());

// Fails when the database's version is older than Version(): the program
// would use tables or columns that are not there yet. A newer database is
// fine, since every change is additive (an older gateway keeps working while
// the new release is rolled out).
boost::asio::awaitable<util::Result<void>> CheckVersion(postgres::Pool& pool,
                                                        Deadline deadline = Deadline::max());

}  // namespace schema
