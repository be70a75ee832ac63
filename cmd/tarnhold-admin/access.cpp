// credentials remove / totp remove / sessions list / sessions revoke.
#include "admin/store.hpp"
#include "cli/output.hpp"
#include "cli/quote.hpp"
#include "commands.hpp"
#include "table.hpp"
#include "util/encoding.hpp"

namespace admin_cmd {

namespace {

using boost::asio::awaitable;

// The one item whose name starts with prefix. None or several stop the
// command (several are listed first) so that nothing is changed on a guess.
std::size_t Unique(const std::vector<std::string>& names, const std::string& prefix,
                   const std::string& what, const std::string& email) {
  // Indexes are collected rather than names, so that the caller can use the result on the list its
  // names were built from.
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].starts_with(prefix)) hits.push_back(i);
  }
  if (hits.empty())
    cli::Fatal("no " + what + " of " + email + " starts with " + cli::Quote(prefix));
  if (hits.size() > 1) {
    std::vector<std::string> matches;
    for (std::size_t i : hits) matches.push_back(names[i]);
    // The matches share the typed prefix, so the length is worked out from them alone and not from
    // the whole list.
    const std::size_t shown = DistinctLength(matches);
    std::string list;
    for (const auto& m : matches) list += "  " + m.substr(0, shown) + "\n";
    cli::WriteStderr(list);
    cli::Fatal(cli::Quote(prefix) + " matches " + std::to_string(hits.size()) + " " + what +
               "s of " + email + "; nothing changed");
  }
  return hits[0];
}

// An empty prefix would match every id, and an account with a single passkey would then lose it
// without the operator having named it. An empty return means no objection.
std::string CheckPrefix(const Args& args) {
  if (args.positional.size() > 1 && args.positional[1].empty()) return "the id prefix is empty";
  return {};
}

// The prefix is compared with the base64url text of the ids, but the deletion uses the raw id.
// Both lists are in the same order, so the index found in ids also selects the entry in creds.
awaitable<void> RemoveCredential(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  const admin::Store store(ctx.pool);
  auto creds = co_await store.Credentials(u.id, ctx.opts);
  if (!creds) cli::Fatal(creds.error().text());
  std::vector<std::string> ids;
  for (const auto& c : *creds) ids.push_back(util::Base64URLEncode(c.id));
  const std::size_t i = Unique(ids, ctx.args.positional[1], "passkey", u.email);
  auto n = co_await store.RemoveCredential(u.id, (*creds)[i].id, ctx.opts);
  if (!n) cli::Fatal(n.error().text());
  // The passkey was there when the list was read, so a count of zero means that it went away
  // between the two queries.
  if (*n == 0) cli::Fatal("remove credential: the passkey is already gone; nothing changed");
  Print("removed passkey " + ids[i] + " of " + u.email + "\n");
}

// No listing is needed first: the count returned by the removal tells whether there was an app to
// remove.
awaitable<void> RemoveApp(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  auto n = co_await admin::Store(ctx.pool).RemoveApp(u.id, ctx.opts);
  if (!n) cli::Fatal(n.error().text());
  if (*n == 0) cli::Fatal(u.email + " has no authenticator app; nothing changed");
  Print("removed the authenticator app of " + u.email + "\n");
}

// Ids are cut to one common length computed over the whole list, so the column can be copied as a
// prefix for the revoke command, which resolves it with Unique.
awaitable<void> ListSessions(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  auto sessions = co_await admin::Store(ctx.pool).LiveSessions(u.id, ctx.opts);
  if (!sessions) cli::Fatal(sessions.error().text());
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.id);
  const std::size_t shown = DistinctLength(ids);
  Table t{{"id", "created", "expires", "ip", "user_agent"}, {}};
  for (const auto& s : *sessions) {
    t.rows.push_back({Cell::Text(s.id.substr(0, shown)), Cell::Time(s.created_at),
                      Cell::Time(s.expires_at), Cell::Text(s.ip), Cell::Text(s.user_agent)});
  }
  Print(t.Render(ctx.json));
}

std::string CheckRevoke(const Args& args) {
  const bool all = args.Has("all");
  const bool prefix = args.positional.size() > 1;
  // Equal values mean that both or neither were given. With "--all" alone, all is true and prefix
  // is false, so the check passes; with "--all abc" both are true and it is refused.
  if (all == prefix) return "give either --all or one session id prefix";
  if (prefix && args.positional[1].empty()) return "the id prefix is empty";
  return {};
}

// Both forms end in the same store call with a list of full ids: all the live ones, or the one
// that Unique picks. A session opened after the list was read is therefore not included, even with
// --all.
awaitable<void> RevokeSessions(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  const admin::Store store(ctx.pool);
  auto sessions = co_await store.LiveSessions(u.id, ctx.opts);
  if (!sessions) cli::Fatal(sessions.error().text());
  std::vector<std::string> ids;
  for (const auto& s : *sessions) ids.push_back(s.id);
  if (!ctx.args.Has("all")) {
    // The braces copy the chosen id into a new list before the assignment replaces the old
    // contents, so reading from ids here is sound.
    ids = {ids[Unique(ids, ctx.args.positional[1], "live session", u.email)]};
  }
  std::int64_t n = 0;
  // Only --all can get here with an empty list, as Unique stops the command when nothing matches.
  // The call is then skipped and "revoked 0 sessions" is printed as a normal result.
  if (!ids.empty()) {
    auto revoked = co_await store.RevokeSessions(u.id, std::move(ids), ctx.opts);
    if (!revoked) cli::Fatal(revoked.error().text());
    n = *revoked;
  }
  Print("revoked " + std::to_string(n) + " session" + (n == 1 ? "" : "s") + " of " + u.email +
        "\n");
}

const Flag kJSON{"json", "", "print JSON lines (one object per row)", ""};

}  // namespace

// The two numbers are the least and the most operands. Revoke accepts one or two because its
// prefix is absent with --all; CheckRevoke settles which combinations are valid.
const std::vector<Command> kAccessCommands = {
    {"credentials",
     "remove",
     "EMAIL ID-PREFIX",
     "remove the passkey whose base64url id starts with the prefix",
     2,
     2,
     {},
     RemoveCredential,
     CheckPrefix},
    {"totp", "remove", "EMAIL", "remove the authenticator app", 1, 1, {}, RemoveApp, nullptr},
    {"sessions", "list", "EMAIL", "live sessions", 1, 1, {kJSON}, ListSessions, nullptr},
    {"sessions",
     "revoke",
     "EMAIL (--all | ID-PREFIX)",
     "revoke live sessions",
     1,
     2,
     {{"all", "", "every live session", ""}},
     RevokeSessions,
     CheckRevoke},
};

}  // namespace admin_cmd
