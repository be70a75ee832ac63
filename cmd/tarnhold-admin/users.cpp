// users list / show / disable / enable.
#include "admin/store.hpp"
#include "cli/output.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "table.hpp"
#include "user/store.hpp"
#include "util/encoding.hpp"

namespace admin_cmd {

namespace {

using boost::asio::awaitable;

// Both the limit given to the store and the number in the heading, which therefore says 20 even
// when fewer rows exist.
constexpr int kAuditShown = 20;

const Flag kJSON{"json", "", "print JSON lines (one object per row)", ""};

// Runs before the database is opened. No --status at all is accepted and means no check is needed.
std::string CheckStatus(const Args& args) {
  if (!args.Has("status")) return {};
  const std::string s = args.Get("status");
  if (s == "pending" || s == "active" || s == "disabled") return {};
  return "invalid value \"" + s + "\" for flag -status: one of pending, active, disabled";
}

// Fetches every matching account in one store call, then renders the result as a single table.
awaitable<void> List(Context& ctx) {
  auto users = co_await admin::Store(ctx.pool).Users(ctx.args.Get("status"), ctx.opts);
  if (!users) cli::Fatal(users.error().text());
  Table t{{"id", "email", "username", "status", "groups", "passkeys", "app", "last_sign_in"}, {}};
  for (const auto& u : *users) {
    // The cells must follow the order of the keys above, because Render pairs them by position.
    t.rows.push_back({Cell::Int(u.id), Cell::Text(u.email), Cell::Text(u.username),
                      Cell::Text(u.status), Cell::List(u.roles), Cell::Int(u.passkeys),
                      Cell::Bool(u.app), Cell::Time(u.last_login_at)});
  }
  Print(t.Render(ctx.json));
}

// Runs all its queries first, one after another, and ends the program on the first failure, so a
// partial report is never printed. Only then does it build the four tables.
awaitable<void> Show(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  const admin::Store store(ctx.pool);
  auto roles = co_await user::Store(ctx.pool).Roles(u.id, ctx.opts);
  if (!roles) cli::Fatal(roles.error().text());
  auto creds = co_await store.Credentials(u.id, ctx.opts);
  if (!creds) cli::Fatal(creds.error().text());
  auto app = co_await store.App(u.id, ctx.opts);
  if (!app) cli::Fatal(app.error().text());
  auto sessions = co_await store.LiveSessions(u.id, ctx.opts);
  if (!sessions) cli::Fatal(sessions.error().text());
  auto audit = co_await store.Audit(u.id, kAuditShown, ctx.opts);
  if (!audit) cli::Fatal(audit.error().text());

  Table account{{"id", "email", "username", "status", "groups", "app"}, {}};
  // Text rather than a yes/no cell because there are three states: no app, set up but not
  // verified, and verified. In JSON this member is therefore a string, while users list writes
  // true or false.
  Cell app_cell = Cell::Text("no");
  if (*app) app_cell = Cell::Text((*app)->verified ? "yes" : "set up, not verified");
  account.rows.push_back({Cell::Int(u.id), Cell::Text(u.email), Cell::Text(u.username),
                          Cell::Text(std::string(user::StatusName(u.status))), Cell::List(*roles),
                          app_cell});

  // The ids are gathered as they will be printed, since DistinctLength compares characters of the
  // shown text. Each table gets its own length, so similar session ids do not lengthen the passkey
  // column.
  std::vector<std::string> cred_ids, session_ids;
  for (const auto& c : *creds) cred_ids.push_back(util::Base64URLEncode(c.id));
  for (const auto& s : *sessions) session_ids.push_back(s.id);
  const std::size_t cred_shown = DistinctLength(cred_ids);
  const std::size_t session_shown = DistinctLength(session_ids);

  Table passkeys{{"id", "name", "created", "last_used", "backup_eligible", "backed_up"}, {}};
  for (const auto& c : *creds) {
    std::string id = util::Base64URLEncode(c.id);
    // Tables show the start of the id; JSON carries it whole.
    passkeys.rows.push_back({Cell::Text(ctx.json ? id : id.substr(0, cred_shown)),
                             Cell::Text(c.name), Cell::Time(c.created_at),
                             Cell::Time(c.last_used_at), Cell::Bool(c.backup_eligible),
                             Cell::Bool(c.backup_state)});
  }
  Table live{{"id", "created", "expires", "ip", "user_agent"}, {}};
  for (const auto& s : *sessions) {
    // Cut in JSON as well, unlike the passkey ids above, so a script cannot count on getting a
    // whole session id here.
    live.rows.push_back({Cell::Text(s.id.substr(0, session_shown)), Cell::Time(s.created_at),
                         Cell::Time(s.expires_at), Cell::Text(s.ip), Cell::Text(s.user_agent)});
  }
  Table events{{"at", "type", "ok", "ip", "detail"}, {}};
  for (const auto& a : *audit) {
    events.rows.push_back({Cell::Time(a.at), Cell::Text(a.type), Cell::Bool(a.ok), Cell::Text(a.ip),
                           Cell::Text(a.detail)});
  }

  if (ctx.json) {
    // The four kinds of row share one stream, and "kind" tells a reader which is which. It is
    // sorted in with the rest, so an account line runs app, email, groups, id, kind, status,
    // username. A table without rows adds nothing.
    Print(account.Render(true, {{"kind", Cell::Text("user")}}) +
          passkeys.Render(true, {{"kind", Cell::Text("passkey")}}) +
          live.Render(true, {{"kind", Cell::Text("session")}}) +
          events.Render(true, {{"kind", Cell::Text("audit")}}));
    co_return;
  }
  // Here an empty table still prints its heading line under its title.
  Print(account.Render(false) + "\npasskeys:\n" + passkeys.Render(false) + "\nlive sessions:\n" +
        live.Render(false) + "\nlast " + std::to_string(kAuditShown) + " audit rows:\n" +
        events.Render(false));
}

// Looks up the account by address, then has the store disable it; the store's result is the number
// of sessions revoked, which is printed.
awaitable<void> Disable(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  auto revoked = co_await admin::Store(ctx.pool).Disable(u.id, ctx.opts);
  if (!revoked) cli::Fatal(revoked.error().text());
  Print("disabled " + u.email + "; sessions revoked: " + std::to_string(*revoked) + "\n");
}

// The factor minimum is read from this command's own environment at each call and handed to the
// store, which reports the resulting status.
awaitable<void> Enable(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  // The gateway's own rule: at least one factor, or its configured minimum.
  std::int64_t threshold = config::EnvInt("TARNHOLD_MIN_CREDENTIALS", 1);
  // A setting of 0 or -3 becomes 1, so the store is never asked to accept an account with a
  // minimum of no factors.
  if (threshold < 1) threshold = 1;
  auto enabled = co_await admin::Store(ctx.pool).Enable(u.id, threshold, ctx.opts);
  if (!enabled) cli::Fatal(enabled.error().text());
  // Two separate failures: above, the store call itself failed; here it worked but the account was
  // not disabled, and its present status goes into the message.
  if (!enabled->ok) {
    cli::Fatal("enable account: " + u.email + " is not disabled (status " + enabled->status +
               "); nothing changed");
  }
  // The status is printed because enabling does not always give an active account: with too few
  // factors it is pending.
  Print("enabled " + u.email + "; status " + enabled->status + "\n");
}

}  // namespace

// The 1, 1 operand bounds are what let Show, Disable and Enable read positional[0] unchecked. A
// null check means the command has nothing to validate beyond its operand count.
const std::vector<Command> kUserCommands = {
    {"users",
     "list",
     "",
     "accounts with their factors and last sign-in",
     0,
     0,
     {{"status", "string", "only accounts with this status (pending, active, disabled)", ""},
      kJSON},
     List,
     CheckStatus},
    {"users",
     "show",
     "EMAIL",
     "one account: passkeys, app, live sessions, last audit rows",
     1,
     1,
     {kJSON},
     Show,
     nullptr},
    {"users",
     "disable",
     "EMAIL",
     "block every sign-in and registration; revoke its sessions",
     1,
     1,
     {},
     Disable,
     nullptr},
    {"users",
     "enable",
     "EMAIL",
     "undo disable: active with enough factors, else pending",
     1,
     1,
     {},
     Enable,
     nullptr},
};

}  // namespace admin_cmd
