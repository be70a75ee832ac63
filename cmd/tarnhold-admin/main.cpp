// tarnhold-admin: the operator's command for invitations, accounts, their
// groups, factors and sessions, and recovery links.
//
//   tarnhold-admin [-env-file PATH] COMMAND [ARGUMENTS] [OPTIONS]
//
// Same configuration as invite: TARNHOLD_POSTGRES_DSN from the environment or
// the environment file, one 10-second deadline, a dated fatal line. Exit
// status 0 on success, 1 on a failure, 2 on a usage error.
#include <string>
#include <vector>

#include "cli/envfile.hpp"
#include "cli/output.hpp"
#include "cli/run.hpp"
#include "commands.hpp"
#include "user/names.hpp"
#include "user/store.hpp"

#ifndef TARNHOLD_VERSION
// Used when the build sets no version. It has to stay a string literal, because the --version
// branch joins it to its neighbours at compile time.
#define TARNHOLD_VERSION "dev"
#endif

namespace admin_cmd {

namespace {

constexpr const char* kDefaultEnvFile = "/etc/vantrel-tarnhold/env";

// Kept apart from the command table because Run adds it to the chosen command's flags, and both
// usage texts list it.
const Flag kEnvFile{"env-file", "string", "env file to load if DSN is not set",
                    "\"/etc/vantrel-tarnhold/env\""};

// Joins group and action with a blank, as in "users list"; a command with no action gives its
// group alone, as in "recover".
std::string Name(const Command& c) {
  return std::string(c.group) + (c.action.empty() ? "" : " " + std::string(c.action));
}

// Builds the one-line form of a command, for example "users list [--status string] [--json]". A
// flag with an empty value_kind is a switch and shows no value.
std::string Synopsis(const Command& c) {
  std::string s = Name(c);
  if (!c.operands.empty()) s += " " + std::string(c.operands);
  for (const Flag& f : c.flags) {
    // A flag already written out in the operands text is skipped, so that it does not appear
    // twice.
    if (c.operands.find("--" + std::string(f.name)) != std::string_view::npos) continue;
    s += " [--" + std::string(f.name) +
         (f.value_kind.empty() ? "" : " " + std::string(f.value_kind)) + "]";
  }
  return s;
}

std::string ProgramUsage() {
  std::string out =
      "Usage: tarnhold-admin [-env-file PATH] COMMAND [ARGUMENTS] [OPTIONS]\n\n"
      "An account is named by its e-mail address. Commands:\n";
  // Two passes: the first finds the longest synopsis, the second pads every synopsis to that width
  // plus two, so the summaries line up.
  std::size_t width = 0;
  for (const Command& c : Commands()) width = std::max(width, Synopsis(c).size());
  for (const Command& c : Commands()) {
    const std::string s = Synopsis(c);
    out += "  " + s + std::string(width - s.size() + 2, ' ') + std::string(c.summary) + "\n";
  }
  out += "\nEvery command takes:\n" + FlagListing(std::vector<Flag>{kEnvFile}) +
         "  -h, --help\n    \tthis text, or a command's own\n"
         "\nThe program alone also takes --version.\n";
  return out;
}

std::string CommandUsage(const Command& c) {
  std::vector<Flag> flags = c.flags;
  flags.push_back(kEnvFile);
  return "Usage: tarnhold-admin " + Synopsis(c) + "\n" + std::string(c.summary) + "\n\nOptions:\n" +
         FlagListing(flags);
}

// Ends the process with status 2. Run depends on this not returning: after a failed check it goes
// straight on to use the command, the parsed arguments or the next word.
[[noreturn]] void UsageError(const std::string& message, const std::string& usage) {
  cli::WriteStderr(message + "\n" + usage);
  std::exit(2);
}

// Works in stages: program options, command lookup, the command's own options, operand count, the
// command's check, and only then the DSN and the database. A usage error is therefore reported
// without any connection being tried.
int Run(const std::vector<std::string>& argv) {
  // Program options come before the command.
  std::size_t i = 0;
  std::string env_file = kDefaultEnvFile;
  // Stops at the first word without a leading dash, which is the command. Options after it are
  // left for ParseArgs.
  for (; i < argv.size() && argv[i].starts_with("-"); ++i) {
    const std::string& a = argv[i];
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") {
      cli::WriteStdout(ProgramUsage());
      return 0;
    }
    if (a == "-version" || a == "--version") {
      cli::WriteStdout("tarnhold-admin " TARNHOLD_VERSION "\n");
      return 0;
    }
    if (a == "-env-file" || a == "--env-file") {
      if (i + 1 >= argv.size()) UsageError("flag needs an argument: -env-file", ProgramUsage());
      // Takes the next word as the value; the loop's own increment then steps past it.
      env_file = argv[++i];
    } else if (a.starts_with("-env-file=") || a.starts_with("--env-file=")) {
      // Cuts at the first "=" only, so "-env-file=/a=b" gives the path "/a=b".
      env_file = a.substr(a.find('=') + 1);
    } else {
      UsageError("flag provided but not defined: " + a, ProgramUsage());
    }
  }
  if (i >= argv.size()) UsageError("a command is required", ProgramUsage());

  const std::string group = argv[i++];
  const Command* command = nullptr;
  bool group_known = false;
  for (const Command& c : Commands()) {
    if (c.group != group) continue;
    group_known = true;
    // A command without an action matches on its group alone and consumes nothing more: in
    // "recover EMAIL", i still points at EMAIL. In "users show EMAIL" the action is consumed as
    // well, so i ends at EMAIL there too.
    if (c.action.empty()) {
      command = &c;
      break;
    }
    if (i < argv.size() && c.action == argv[i]) {
      command = &c;
      ++i;
      break;
    }
  }
  if (command == nullptr) {
    if (!group_known) UsageError("unknown command: " + group, ProgramUsage());
    // A known group followed by a help flag, as in "users --help", has no single command to
    // describe, so it gets the whole program's text.
    const bool help = i < argv.size() && (argv[i] == "-h" || argv[i] == "--help");
    if (help) {
      cli::WriteStdout(ProgramUsage());
      return 0;
    }
    UsageError(i < argv.size() ? "unknown command: " + group + " " + argv[i]
                               : group + " needs a subcommand",
               ProgramUsage());
  }

  // Copied because the command table is shared and constant. With the extra entry, --env-file is
  // also accepted after the command.
  std::vector<Flag> flags = command->flags;
  flags.push_back(kEnvFile);
  const std::vector<std::string> rest(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  Parsed parsed = ParseArgs(rest, flags);
  using Outcome = Parsed::Outcome;
  // Help is handled before operands are counted, so "users show --help" works without an EMAIL.
  if (parsed.outcome == Outcome::kHelp) {
    cli::WriteStdout(CommandUsage(*command));
    return 0;
  }
  if (parsed.outcome == Outcome::kError) UsageError(parsed.error, CommandUsage(*command));
  const Args& args = parsed.args;
  // Commands index positional without checking it, so these two bounds must hold before run or
  // check is called.
  if (args.positional.size() < command->min_operands) {
    UsageError("missing " + std::string(command->operands), CommandUsage(*command));
  }
  if (args.positional.size() > command->max_operands) {
    UsageError("unexpected argument: " + args.positional[command->max_operands],
               CommandUsage(*command));
  }
  if (command->check != nullptr) {
    if (std::string problem = command->check(args); !problem.empty()) {
      UsageError(problem, CommandUsage(*command));
    }
  }
  // A path given after the command overrides one given before it.
  if (args.Has("env-file")) env_file = args.Get("env-file");

  auto dsn = cli::DatabaseDSN(env_file);
  if (!dsn) cli::Fatal(dsn.error().text());

  const std::string name = Name(*command);
  // args refers into parsed, a local of this function, so parsed has to outlive the coroutine. The
  // Context lives in the coroutine's frame, because run takes it by reference and may suspend.
  cli::RunWithDatabase(
      std::move(*dsn), [](const util::Error& e) { return "connect: " + e.text(); }, name,
      [command, &args](std::shared_ptr<postgres::Pool> pool,
                       postgres::QueryOptions opts) -> boost::asio::awaitable<void> {
        Context ctx{args, std::move(pool), opts, args.Has("json")};
        co_await command->run(ctx);
      });
  return 0;
}

}  // namespace

// The list is joined on the first call, not at namespace scope: the group vectors are initialised
// in other source files, in no fixed order between files. It never changes afterwards, so the span
// and Run's command pointer stay valid. The order here is also the order in the usage text.
std::span<const Command> Commands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> v;
    for (const auto* group :
         {&kInviteCommands, &kUserCommands, &kGroupCommands, &kAccessCommands, &kRecoverCommands}) {
      v.insert(v.end(), group->begin(), group->end());
    }
    return v;
  }();
  return all;
}

// Turns an address into an account or ends the program, so callers use the result without a check.
// An unknown address gets its own message showing the normalized form; other store errors are
// passed on as they are. The email is held by reference across a suspension, so the caller's
// string must stay alive until this finishes.
boost::asio::awaitable<user::User> RequireAccount(Context& ctx, const std::string& email) {
  if (auto valid = user::ValidateEmailText(email); !valid) {
    cli::Fatal("invalid email: " + valid.error().text());
  }
  auto found = co_await user::Store(ctx.pool).GetByEmail(email, ctx.opts);
  if (!found) {
    if (found.error().Is(user::ErrNotFound)) {
      cli::Fatal("no account with the address " + user::NormalizeEmail(email));
    }
    cli::Fatal(found.error().text());
  }
  co_return std::move(*found);
}

void Print(const std::string& text) { cli::WriteStdout(text); }

}  // namespace admin_cmd

int main(int argc, char** argv) {
  // Skips the program name, and yields an empty list if argc is 0.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return admin_cmd::Run(args);
}
