// groups list / add / remove / members, and users grant / revoke.
#include "admin/store.hpp"
#include "cli/output.hpp"
#include "cli/quote.hpp"
#include "commands.hpp"
#include "table.hpp"

namespace admin_cmd {

namespace {

using boost::asio::awaitable;

// The empty second field makes this a switch, so it takes no value.
const Flag kJSON{"json", "", "print JSON lines (one object per row)", ""};

// The group operand, checked before the database is asked.
std::string CheckName(const Args& args) {
  // The last operand is the group both in "EMAIL GROUP" and in "NAME", so one check serves all the
  // commands here that name a group. It needs at least one operand, since back() on an empty list
  // is undefined; the commands using it require one or two.
  const std::string& name = args.positional.back();
  if (auto valid = admin::ValidateGroupName(name); !valid) {
    return "invalid group " + cli::Quote(name) + ": " + valid.error().text();
  }
  return {};
}

// Callers go on to use the result as if the group existed, so this must not return.
[[noreturn]] void NoGroup(const std::string& step, const std::string& name) {
  cli::Fatal(step + ": no group " + name + "; nothing changed (groups list shows them)");
}

// The cells of a row have to follow the order of the headings, here and in Members.
awaitable<void> List(Context& ctx) {
  auto groups = co_await admin::Store(ctx.pool).Groups(ctx.opts);
  if (!groups) cli::Fatal(groups.error().text());
  Table t{{"name", "members"}, {}};
  for (const auto& g : *groups) t.rows.push_back({Cell::Text(g.name), Cell::Int(g.members)});
  Print(t.Render(ctx.json));
}

awaitable<void> Members(Context& ctx) {
  const std::string& name = ctx.args.positional[0];
  auto members = co_await admin::Store(ctx.pool).Members(name, ctx.opts);
  if (!members) cli::Fatal(members.error().text());
  // Two levels are unwrapped: the outer one holds a failed query, the inner one is empty when the
  // group does not exist. A group that exists without members passes both tests and prints a table
  // with no rows.
  if (!*members) NoGroup("list members", name);
  Table t{{"id", "email", "username", "status"}, {}};
  for (const auto& m : **members) {
    t.rows.push_back(
        {Cell::Int(m.id), Cell::Text(m.email), Cell::Text(m.username), Cell::Text(m.status)});
  }
  Print(t.Render(ctx.json));
}

// A name that is already taken comes back as false rather than as an error, and is reported as a
// failure so that a script can tell that nothing was created.
awaitable<void> Add(Context& ctx) {
  const std::string& name = ctx.args.positional[0];
  auto added = co_await admin::Store(ctx.pool).AddGroup(name, ctx.opts);
  if (!added) cli::Fatal(added.error().text());
  if (!*added) cli::Fatal("add group: " + name + " already exists; nothing changed");
  Print("added group " + name + "\n");
}

// The store reports a missing or built-in group as an outcome, not as an error. Both are ruled out
// before the member count is used in the message.
awaitable<void> Remove(Context& ctx) {
  const std::string& name = ctx.args.positional[0];
  auto removed = co_await admin::Store(ctx.pool).RemoveGroup(name, ctx.opts);
  if (!removed) cli::Fatal(removed.error().text());
  using R = admin::Store::Removal;
  if (removed->outcome == R::kNoGroup) NoGroup("remove group", name);
  if (removed->outcome == R::kBuiltIn) {
    cli::Fatal("remove group: " + name +
               " is built in (every active account is given it); nothing changed");
  }
  // A client or a proxy rule may still name it: they now match no one.
  Print("removed group " + name + "; it had " + std::to_string(removed->members) + " member" +
        (removed->members == 1 ? "" : "s") +
        " (requests that name it, e.g. /auth/verify?group=" + name + ", are now refused)\n");
}

// The account is resolved first, so when both the address and the group are unknown the address is
// the one reported. Once a failed query, a missing group and an existing membership are excluded,
// what remains is a membership that was really added.
awaitable<void> Grant(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  const std::string& name = ctx.args.positional[1];
  auto granted = co_await admin::Store(ctx.pool).Grant(u.id, name, ctx.opts);
  if (!granted) cli::Fatal(granted.error().text());
  using M = admin::Store::Membership;
  if (*granted == M::kNoGroup) NoGroup("grant group", name);
  if (*granted == M::kUnchanged) {
    cli::Fatal("grant group: " + u.email + " is already in " + name + "; nothing changed");
  }
  Print("granted " + name + " to " + u.email + "\n");
}

// Mirrors Grant, with kUnchanged now meaning that the account was not in the group. Being asked
// for a change that is already in place ends the command as a failure in both.
awaitable<void> Revoke(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  const std::string& name = ctx.args.positional[1];
  auto revoked = co_await admin::Store(ctx.pool).Revoke(u.id, name, ctx.opts);
  if (!revoked) cli::Fatal(revoked.error().text());
  using M = admin::Store::Membership;
  if (*revoked == M::kNoGroup) NoGroup("revoke group", name);
  if (*revoked == M::kUnchanged) {
    cli::Fatal("revoke group: " + u.email + " is not in " + name + "; nothing changed");
  }
  Print("revoked " + name + " from " + u.email + "\n");
}

}  // namespace

// Grant and revoke carry the group name "users" for the command line but stand in this table
// because they share CheckName and NoGroup with the group commands. List has no operand, so it
// must not be given CheckName.
const std::vector<Command> kGroupCommands = {
    {"users", "grant", "EMAIL GROUP", "add the account to a group", 2, 2, {}, Grant, CheckName},
    {"users",
     "revoke",
     "EMAIL GROUP",
     "take the account out of a group",
     2,
     2,
     {},
     Revoke,
     CheckName},
    {"groups", "list", "", "groups with their member counts", 0, 0, {kJSON}, List, nullptr},
    {"groups", "add", "NAME", "create a group", 1, 1, {}, Add, CheckName},
    {"groups",
     "remove",
     "NAME",
     "delete a group and every membership of it",
     1,
     1,
     {},
     Remove,
     CheckName},
    {"groups", "members", "NAME", "the accounts in a group", 1, 1, {kJSON}, Members, CheckName},
};

}  // namespace admin_cmd
