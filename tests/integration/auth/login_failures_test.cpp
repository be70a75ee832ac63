// What a sign-in leaves behind when one of its writes fails: the reply, the
// session row, the audit rows and the log records. Each case breaks the
// writes to one table for the finishing request only (a pool whose
// search_path puts a view of that table first, whose triggers raise on every
// row written), while reads pass through to the real table.
#include <string>
#include <vector>

#include "integration/auth/harness.hpp"
#include "totp/secret.hpp"
#include "totp/store.hpp"

namespace {

using authtest::AuthTest;
using authtest::json::object;
namespace json = authtest::json;

// Builds a second gateway that shares cfg_, the logger and Redis with handler_ but reaches
// PostgreSQL through a pool of its own. A login begun on handler_ can therefore be finished on the
// broken gateway. The helpers below read the result back through pool_, which sees the real
// tables.
class SignInFailureTest : public AuthTest {
 protected:
  // A gateway whose writes to `table` fail ("" for none); reads still work.
  http::Handler WithBrokenWrites(const std::string& table) {
    // The control case gets the normal handler, so the same checks also run with no write broken.
    if (table.empty()) return handler_;
    // For "users" the schema is signin_broken_users. It stays in the database after the test,
    // hence the IF NOT EXISTS and OR REPLACE forms below. The order matters: the view needs its
    // schema, and the trigger needs both view and function.
    const std::string schema = "signin_broken_" + table;
    for (const std::string& sql : {
             "CREATE SCHEMA IF NOT EXISTS " + schema,
             "CREATE OR REPLACE VIEW " + schema + "." + table + " AS SELECT * FROM public." + table,
             "CREATE OR REPLACE FUNCTION " + schema +
                 ".refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'writes to % refused', TG_TABLE_NAME; END$$",
             "CREATE OR REPLACE TRIGGER refuse INSTEAD OF INSERT OR UPDATE OR DELETE ON " + schema +
                 "." + table + " FOR EACH ROW EXECUTE FUNCTION " + schema + ".refuse()",
         }) {
      auto r = Query(sql);
      EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
    }
    std::string dsn = testenv::PostgresDSN();
    // The DSN must be in URL form; the option joins an existing query string with "&" or starts
    // one with "?".
    dsn += (dsn.find('?') == std::string::npos ? "?" : "&");
    // Decoded, this reads "-c search_path=signin_broken_users,public" for "users". An unqualified
    // "users" then resolves to the view, while tables without a view there are still found in
    // public.
    dsn += "options=-c%20search_path%3D" + schema + "%2Cpublic";
    auto pool = loop_.Await(postgres::Pool::New({}, dsn));
    EXPECT_TRUE(pool.has_value()) << pool.error().text();
    if (!pool) return handler_;
    // Kept so that TearDown can close it; the base class knows only pool_.
    broken_.push_back(*pool);
    auto h = server::New({cfg_, log_, *pool, rdb_});
    EXPECT_TRUE(h.has_value()) << h.error().text();
    return h.value_or(handler_);
  }

  void TearDown() override {
    for (auto& p : broken_) p->Close();
    AuthTest::TearDown();
  }

  // The records the request left as "LEVEL msg" (with the error text after
  // " | " when there is one), in order.
  std::vector<std::string> Records() {
    // Returns what the sink holds since its last Clear, so a test clears it just before the
    // request it examines.
    std::vector<std::string> out;
    for (const std::string& line : sink_.Lines()) {
      json::error_code ec;
      json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) {
        // A line that is not a JSON object is kept under a prefix, so it shows up in the
        // comparison instead of vanishing.
        out.push_back("unparsed: " + line);
        continue;
      }
      const object& o = v.as_object();
      std::string r = StrAt(o, {"level"}) + " " + StrAt(o, {"msg"});
      if (o.contains("error")) r += " | " + StrAt(o, {"error"});
      out.push_back(std::move(r));
    }
    return out;
  }

  // Audit rows of the sign-in's last step, oldest first. AuditTexts selects by the current ip_, so
  // ip_ must still be the address the request was sent from.
  std::vector<std::string> FinishAudit() {
    std::vector<std::string> out;
    for (auto& t : AuditTexts()) {
      if (t.starts_with("login_finish")) out.push_back(t);
    }
    return out;
  }

  // The statement takes the user id as $1 and returns one number. A failed query gives -1, which
  // matches neither of the expected counts 0 and 1.
  std::int64_t Count(const std::string& sql, std::int64_t user_id) {
    auto rows = Query(sql, {postgres::Param::Int(user_id)});
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows ? rows.value()[0].Int(0).value() : -1;
  }

  std::vector<std::shared_ptr<postgres::Pool>> broken_;
};

// One write of a passkey sign-in fails.
struct Case {
  std::string broken;  // table whose writes fail
  // The stored counter is set to 5 beforehand and the assertion sends 5 again.
  bool clone;          // the counter does not advance
  int status;
  bool session;                      // a session row and cookie
  std::vector<std::string> audit;    // login_finish rows
  // In the clone cases sign_count is already 5 before the request, so there only last_used_at can
  // show that the write happened.
  bool counter;                      // the credential's counter and last use stored
  bool last_login;                   // last_login_at set
  std::vector<std::string> records;  // log records
};

const std::string kIssued = "login_finish true session issued; user verified";
const std::string kCloned = "login_finish true possible cloned authenticator";
const std::string kSuccess = "INFO login: success";
const std::string kCloneWarn = "WARN login: possible cloned authenticator";
// The table name in the error comes from TG_TABLE_NAME, which is the view's name and equals the
// real table's. P0001 is PostgreSQL's code for a plain RAISE EXCEPTION.
std::string AuditFailed(const std::string& table) {
  return "WARN audit: write failed | ERROR: writes to " + table + " refused (SQLSTATE P0001)";
}

TEST_F(SignInFailureTest, PasskeyFinish) {
  // Only a failed session insert turns the reply into a 500. The counter and last_login_at stay
  // stored even then, and so does the clone row, but no "session issued" row appears. Failures in
  // the other three tables are logged and the sign-in still succeeds. A clone with broken
  // auth_events logs two audit failures, one for each row it tried to write.
  const std::vector<Case> cases = {
      {"", false, 200, true, {kIssued}, true, true, {kSuccess}},
      {"", true, 200, true, {kCloned, kIssued}, true, true, {kCloneWarn, kSuccess}},
      {"webauthn_credentials",
       false,
       200,
       true,
       {kIssued},
       false,
       true,
       {"ERROR login: update credential failed | update credential: ERROR: writes to "
        "webauthn_credentials refused (SQLSTATE P0001)",
        kSuccess}},
      {"users",
       false,
       200,
       true,
       {kIssued},
       true,
       false,
       {"WARN login: update last_login_at failed | update last_login: ERROR: writes to users "
        "refused (SQLSTATE P0001)",
        kSuccess}},
      {"sessions",
       false,
       500,
       false,
       {},
       true,
       true,
       {"ERROR login: session create failed | insert session: ERROR: writes to sessions refused "
        "(SQLSTATE P0001)"}},
      {"sessions",
       true,
       500,
       false,
       {kCloned},
       true,
       true,
       {kCloneWarn,
        "ERROR login: session create failed | insert session: ERROR: writes to sessions refused "
        "(SQLSTATE P0001)"}},
      {"auth_events", false, 200, true, {}, true, true, {kSuccess, AuditFailed("auth_events")}},
      {"auth_events",
       true,
       200,
       true,
       {},
       true,
       true,
       {kCloneWarn, AuditFailed("auth_events"), kSuccess, AuditFailed("auth_events")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("broken: " + c.broken + (c.clone ? ", counter repeated" : ""));
    // A new account per case lets the counts below be 0 or 1 without regard to earlier cases.
    Account a = NewActiveAccount();
    // Changed after the registration and before the begin: Post copies ip_ into X-Forwarded-For,
    // so the registration's audit rows stay under the old address.
    ip_ = RandomIP();
    if (c.clone) {
      ASSERT_TRUE(Query("UPDATE webauthn_credentials SET sign_count = 5 WHERE user_id = $1",
                        {postgres::Param::Int(a.id)}));
    }
    // Used for the finish alone; LoginBegin below still goes through handler_.
    http::Handler finish = WithBrokenWrites(c.broken);
    http::Response begin = LoginBegin(a.email);
    ASSERT_EQ(begin.status, 200) << begin.body;
    object b = Body(begin);
    softauthn::AssertionOptions o;
    // Passes as an advance over the new credential's counter, but repeats the value where the case
    // stored 5.
    o.sign_count = 5;
    // Drops the records of the registration and the begin, leaving those of the finish.
    sink_.Clear();
    http::Response res = Serve(finish, LoginFinishRequest(b, a.passkey, o));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 500) {
      // The database error belongs in the log; the client sees just this fixed text.
      EXPECT_EQ(res.body, "internal server error\n");
    }
    EXPECT_EQ(res.headers.Has("Set-Cookie"), c.session);
    EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1", a.id), c.session ? 1 : 0);
    EXPECT_EQ(FinishAudit(), c.audit);
    EXPECT_EQ(Count("SELECT count(*) FROM webauthn_credentials WHERE user_id = $1 AND "
                    "sign_count = 5 AND last_used_at IS NOT NULL",
                    a.id),
              c.counter ? 1 : 0);
    EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1 AND last_login_at IS NOT NULL", a.id),
              c.last_login ? 1 : 0);
    // Compares the whole list, so an extra, missing or reordered record fails too.
    EXPECT_EQ(Records(), c.records);
  }
}

// One write of a code sign-in fails.
struct CodeCase {
  std::string broken;
  int status;
  bool session;
  std::vector<std::string> audit;  // login_finish rows
  bool last_login;
  // Empty on success: unlike the passkey path, a code sign-in logs no success record.
  std::vector<std::string> records;
};

TEST_F(SignInFailureTest, CodeSignIn) {
  const std::string success = "login_finish true totp login success";
  // The used-code check writes to totp_secrets before anything else is stored, so its failure
  // leaves no session, audit row or last_login_at. A failed session insert comes later, with
  // last_login_at already set.
  const std::vector<CodeCase> cases = {
      {"", 200, true, {success}, true, {}},
      {"users",
       200,
       true,
       {success},
       false,
       {"WARN totp login: update last_login_at failed | update last_login: ERROR: writes to "
        "users refused (SQLSTATE P0001)"}},
      {"sessions",
       500,
       false,
       {},
       true,
       {"ERROR totp login: session create failed | insert session: ERROR: writes to sessions "
        "refused (SQLSTATE P0001)"}},
      {"auth_events", 200, true, {}, true, {AuditFailed("auth_events")}},
      // Whether the code was used before is unknown: no sign-in, no refusal.
      {"totp_secrets",
       500,
       false,
       {},
       false,
       {"ERROR totp login: used-code check failed | ERROR: writes to totp_secrets refused "
        "(SQLSTATE P0001)"}},
  };
  // Works on pool_, so preparing the secret is unaffected by the broken views.
  const totp::Store secrets(pool_);
  for (const CodeCase& c : cases) {
    SCOPED_TRACE("broken: " + c.broken);
    const std::string email = NewEmail("code");
    // The account is set up directly in the stores, without the enrolment endpoints: user, secret,
    // verified mark, then active status.
    auto u = loop_.Await(users_->Create(email, NewUsername()));
    ASSERT_TRUE(u.has_value());
    const std::string secret = totp::GenerateSecret(email, "Vantrel").value().secret;
    ASSERT_TRUE(loop_.Await(secrets.CreateOrUpdate(u->id, secret)).has_value());
    ASSERT_TRUE(loop_.Await(secrets.MarkVerified(u->id)).has_value());
    ASSERT_TRUE(loop_.Await(users_->SetStatus(u->id, user::Status::kActive)).has_value());
    // Separates this case's audit rows from those of the case before.
    ip_ = RandomIP();
    http::Handler h = WithBrokenWrites(c.broken);
    sink_.Clear();
    // The code is computed for the current time step from this case's own secret, so no earlier
    // case can have used it up.
    http::Response res =
        Serve(h, Post("/auth/totp/login",
                      json::serialize(object{{"email", email}, {"code", Code(secret)}})));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 500) {
      EXPECT_EQ(res.body, "internal server error\n");
    }
    EXPECT_EQ(res.headers.Has("Set-Cookie"), c.session);
    // Row and cookie must agree: a refused insert may leave neither.
    EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = $1", u->id), c.session ? 1 : 0);
    EXPECT_EQ(FinishAudit(), c.audit);
    EXPECT_EQ(
        Count("SELECT count(*) FROM users WHERE id = $1 AND last_login_at IS NOT NULL", u->id),
        c.last_login ? 1 : 0);
    EXPECT_EQ(Records(), c.records);
  }
}

}  // namespace
