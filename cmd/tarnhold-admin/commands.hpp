// The subcommands of tarnhold-admin: what each takes and the work it does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "postgres/pool.hpp"
#include "user/user.hpp"

namespace admin_cmd {

struct Context {
  Args args;
  std::shared_ptr<postgres::Pool> pool;
  postgres::QueryOptions opts;
  bool json = false;
};

struct Command {
  std::string_view group;     // "invites"
  std::string_view action;    // "list"
  std::string_view operands;  // "EMAIL ID-PREFIX", as shown in the usage
  std::string_view summary;
  std::size_t min_operands = 0;
  std::size_t max_operands = 0;
  std::vector<Flag> flags;
  boost::asio::awaitable<void> (*run)(Context&) = nullptr;
  // Checks the options before anything else happens; returns a usage error.
  std::string (*check)(const Args&) = nullptr;
};

// Every subcommand, in the order the usage lists them.
std::span<const Command> Commands();

// The account with this address (normalised as the gateway does); stops with
// "no account with the address ..." (exit status 1) when there is none.
boost::asio::awaitable<user::User> RequireAccount(Context& ctx, const std::string& email);

// Writes the text on standard output.
void Print(const std::string& text);

// Groups of subcommands.
extern const std::vector<Command> kInviteCommands;
extern const std::vector<Command> kUserCommands;
extern const std::vector<Command> kGroupCommands;
extern const std::vector<Command> kAccessCommands;
extern const std::vector<Command> kRecoverCommands;

}  // namespace admin_cmd
