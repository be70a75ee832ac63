// invites list / invites withdraw.
#include "admin/store.hpp"
#include "cli/output.hpp"
#include "commands.hpp"
#include "table.hpp"
#include "user/names.hpp"

namespace admin_cmd {

namespace {

using boost::asio::awaitable;

// A token is a bearer secret: lists show only its start.
constexpr std::size_t kTokenShown = 8;

// A switch, as its value kind is empty; both it and "all" can be given together to the list
// command.
const Flag kJSON{"json", "", "print JSON lines (one object per row)", ""};

// Without --all the store is asked for pending invitations only, the same query that Withdraw
// makes.
awaitable<void> List(Context& ctx) {
  auto invites = co_await admin::Store(ctx.pool).Invites(ctx.args.Has("all"), ctx.opts);
  if (!invites) cli::Fatal(invites.error().text());
  Table t{{"email", "username", "created", "expires", "state", "token"}, {}};
  for (const auto& inv : *invites) {
    t.rows.push_back({Cell::Text(inv.email), Cell::Text(inv.username), Cell::Time(inv.created_at),
                      Cell::Time(inv.expires_at), Cell::Text(inv.state),
                      Cell::Text(inv.token.substr(0, kTokenShown))});
  }
  Print(t.Render(ctx.json));
}

// Works in two steps: it reads the pending invitations, picks those for the address, then hands
// their full tokens to the store. One address may have several, and all of them are withdrawn
// together.
awaitable<void> Withdraw(Context& ctx) {
  const std::string& email = ctx.args.positional[0];
  // The command has no check function in the table, so the address is tested here, before the
  // first query.
  if (auto valid = user::ValidateEmailText(email); !valid) {
    cli::Fatal("invalid email: " + valid.error().text());
  }
  const std::string wanted = user::NormalizeEmail(email);
  auto pending = co_await admin::Store(ctx.pool).Invites(false, ctx.opts);
  if (!pending) cli::Fatal(pending.error().text());
  // Invitations keep the address as it was typed; they match by its normal form.
  std::vector<std::string> tokens;
  for (const auto& inv : *pending) {
    if (user::NormalizeEmail(inv.email) == wanted) tokens.push_back(inv.token);
  }
  if (tokens.empty()) cli::Fatal("no pending invitation for " + wanted);
  // The count printed is the one this call returns, not the number of tokens found above; an
  // invitation may have been used between the two queries.
  auto n = co_await admin::Store(ctx.pool).WithdrawInvites(std::move(tokens), wanted, ctx.opts);
  if (!n) cli::Fatal(n.error().text());
  Print("withdrew " + std::to_string(*n) + " invitation" + (*n == 1 ? "" : "s") + " for " + wanted +
        "\n");
}

}  // namespace

const std::vector<Command> kInviteCommands = {
    {"invites",
     "list",
     "",
     "pending invitations (--all: used and expired too)",
     0,
     0,
     {{"all", "", "also used and expired invitations", ""}, kJSON},
     List,
     nullptr},
    {"invites",
     "withdraw",
     "EMAIL",
     "end every pending invitation for the address",
     1,
     1,
     {},
     Withdraw,
     nullptr},
};

}  // namespace admin_cmd
