// recover: a one-time registration link bound to an existing account.
#include "cli/output.hpp"
#include "commands.hpp"
#include "invite/store.hpp"
#include "recovery/store.hpp"
#include "util/timefmt.hpp"

#ifndef TARNHOLD_INVITE_BASE_URL
// Must be a string literal, since the flag table below joins it with quote marks at compile time.
#define TARNHOLD_INVITE_BASE_URL "https://vantrel.example"
#endif

namespace admin_cmd {

namespace {

using boost::asio::awaitable;

// Run calls this before connecting, so a bad duration costs no database work. An empty result
// means the value is acceptable.
std::string CheckTTL(const Args& args) {
  const std::string text = args.Get("ttl", "24h");
  auto ttl = util::ParseDuration(text);
  if (!ttl) return "invalid value \"" + text + "\" for flag -ttl: parse error";
  if (ttl->count() <= 0) return "invalid value \"" + text + "\" for flag -ttl: must be positive";
  return {};
}

// Looks up the account, has the store create a token, then prints the link built from it.
awaitable<void> Recover(Context& ctx) {
  const user::User u = co_await RequireAccount(ctx, ctx.args.positional[0]);
  // Refused before a token is created, so a disabled account gets no link.
  if (u.status == user::Status::kDisabled) {
    cli::Fatal("create recovery link: " + u.email +
               " is disabled; enable it first with: tarnhold-admin users enable " + u.email);
  }
  // Dereferenced without a test because CheckTTL has already parsed the same text. The "24h"
  // default has to be the same in both places.
  const auto ttl = *util::ParseDuration(ctx.args.Get("ttl", "24h"));
  const bool replace = ctx.args.Has("replace");
  const util::Time expires =
      std::chrono::floor<std::chrono::seconds>(invite::AddValidity(util::Clock::now(), ttl));
  // This text goes to the store with the token and records whether other factors will be replaced,
  // and when the link ends.
  const std::string detail = std::string("recovery link issued; ") +
                             (replace ? "replaces every other factor" : "adds a factor") +
                             "; expires " + util::FormatRFC3339UTC(expires);
  auto token = co_await recovery::Store(ctx.pool).Create(u.id, ttl, replace, detail, ctx.opts);
  if (!token) cli::Fatal("create recovery link: " + token.error().text());

  // The link goes alone to standard output and the details to standard error, so a script can
  // capture the link by itself.
  Print(ctx.args.Get("base-url", TARNHOLD_INVITE_BASE_URL) + "/register?token=" + *token + "\n");
  cli::WriteStderr("  email:    " + u.email + "\n  username: " + u.username +
                   "\n  replace:  " + (replace ? "yes" : "no") +
                   "\n  expires:  " + util::FormatRFC3339Local(expires) + "\n");
}

}  // namespace

// The empty action makes Run match "recover" by itself and treat the next word as EMAIL.
const std::vector<Command> kRecoverCommands = {
    {"recover",
     "",
     "EMAIL",
     "print a one-time registration link that adds a passkey or app to the account",
     1,
     1,
     {{"base-url", "string", "base URL for the registration link",
       "\"" TARNHOLD_INVITE_BASE_URL "\""},
      {"replace", "", "the link's first use removes every other factor and live session", ""},
      {"ttl", "duration", "link validity duration", "24h0m0s"}},
     Recover,
     CheckTTL},
};

}  // namespace admin_cmd
