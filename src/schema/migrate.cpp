#include <libpq-fe.h>

#include <memory>
#include <string>

#include "schema/schema.hpp"

namespace schema {
namespace {

// Any fixed number shared by every run of migrate; two runs at once wait for
// each other instead of interleaving their statements.
constexpr const char* kLockKey = "7306375";

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string MessageOf(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Runs sql (one statement or several, no parameters); the rows of the last.
util::Result<Result> Exec(PGconn* c, const char* sql, std::string_view step) {
  Result r(PQexec(c, sql), &PQclear);
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const char* code = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    return util::Fail(util::Error(std::string(step) + ": " + MessageOf(c), code ? code : ""));
  }
  return r;
}

}  // namespace

util::Result<Outcome> Migrate(const std::string& dsn) {
  // connect_timeout comes first so that one in the connection string wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", dsn.c_str(), nullptr};
  Conn conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return util::Fail("connect: " + (conn ? MessageOf(conn.get()) : std::string("out of memory")));
  }
  PGconn* c = conn.get();

  // The schema's "already exists, skipping" notices are expected on every
  // run after the first; warnings and errors still come through.
  if (auto r = Exec(c, "BEGIN; SET LOCAL client_min_messages = warning", "begin"); !r) {
    return util::Fail(r.error());
  }
  if (auto r =
          Exec(c, (std::string("SELECT pg_advisory_xact_lock(") + kLockKey + ")").c_str(), "lock");
      !r) {
    return util::Fail(r.error());
  }

  auto found = Exec(c,
                    "SELECT to_regclass('schema_version') IS NOT NULL, "
                    "to_regclass('users') IS NOT NULL",
                    "read version");
  if (!found) return util::Fail(found.error());
  const bool has_version = PQgetvalue(found->get(), 0, 0)[0] == 't';
  Outcome out;
  out.created = !has_version && PQgetvalue(found->get(), 0, 1)[0] != 't';
  out.to = Version();
  if (has_version) {
    auto v = Exec(c, "SELECT version FROM schema_version", "read version");
    if (!v) return util::Fail(v.error());
    if (PQntuples(v->get()) > 0) out.from = std::stoi(PQgetvalue(v->get(), 0, 0));
  }
  if (out.from > out.to) {
    // The transaction is rolled back when the connection closes.
    return util::Fail("the database's schema version " + std::to_string(out.from) +
                      " is newer than this program's (" + std::to_string(out.to) +
                      "); run migrate of the newer release");
  }

  if (auto r = Exec(c, std::string(Text()).c_str(), "apply schema"); !r) {
    return util::Fail(r.error());
  }
  // Written only when it changes, so that an up-to-date database stays as it is.
  const std::string record =
      "INSERT INTO schema_version (version) VALUES (" + std::to_string(out.to) +
      ") ON CONFLICT (id) DO UPDATE SET version = EXCLUDED.version, applied_at = now() "
      "WHERE schema_version.version <> EXCLUDED.version";
  if (auto r = Exec(c, record.c_str(), "record version"); !r) return util::Fail(r.error());
  if (auto r = Exec(c, "COMMIT", "commit"); !r) return util::Fail(r.error());
  return out;
}

}  // namespace schema
