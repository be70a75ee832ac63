// invite: stores one registration invitation and prints its link.
//
//   invite --email someone@example.org --username someone [--ttl 72h] [--group NAME]...
//   invite --version
//
// The link goes alone to standard output so that it can be piped; the details
// and every message go to standard error. The package installs it as
// tarnhold-invite.
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/store.hpp"
#include "cli/envfile.hpp"
#include "cli/output.hpp"
#include "cli/quote.hpp"
#include "cli/run.hpp"
#include "invite/store.hpp"
#include "options.hpp"
#include "user/names.hpp"
#include "util/timefmt.hpp"

#ifndef TARNHOLD_VERSION
#define TARNHOLD_VERSION "dev"
#endif

namespace {

using cli::Fatal;
using cli::WriteStderr;

// Stores the invitation unless an account that can no longer be registered
// already holds the address or the name: such a link could never be used.
boost::asio::awaitable<void> CreateInvite(const invite_cmd::Options& opts,
                                          std::shared_ptr<postgres::Pool> pool,
                                          postgres::QueryOptions query) {
  auto holder = co_await admin::Store(pool).HolderOf(
      user::NormalizeEmail(opts.email), user::NormalizeUsernameCI(opts.username), query);
  if (!holder) Fatal("create invite: " + holder.error().text());
  if (*holder) {
    const admin::Holder& h = **holder;
    const bool same_address = h.email == user::NormalizeEmail(opts.email);
    std::string message = "create invite: " +
                          (same_address ? h.email + " already has an " + h.status + " account"
                                        : "the username " + h.username + " belongs to the " +
                                              h.status + " account of " + h.email) +
                          "; nothing stored";
    if (h.status == "disabled") {
      message += " (to let its owner back in: tarnhold-admin users enable " + h.email + ")";
    } else if (same_address) {
      message += " (to let its owner back in: tarnhold-admin recover " + h.email + ")";
    }
    Fatal(message);
  }

  const invite::Store store = invite::NewStore(pool);
  auto created = co_await store.Create(opts.email, opts.username, opts.groups, opts.ttl, query);
  if (!created) Fatal("create invite: " + created.error().text());
  if (!created->unknown_groups.empty()) {
    std::string names;
    for (const std::string& g : created->unknown_groups) {
      names += (names.empty() ? "" : ", ") + g;
    }
    Fatal("create invite: no such group: " + names +
          "; nothing stored (tarnhold-admin groups add NAME creates one)");
  }

  cli::WriteStdout(opts.base_url + "/register?token=" + created->token + "\n");

  // The expiry shown is computed afresh; it may differ from the stored one by
  // the time the run took.
  const util::Time expires =
      std::chrono::floor<std::chrono::seconds>(invite::AddValidity(util::Clock::now(), opts.ttl));
  WriteStderr("  email:    " + opts.email + "\n");
  WriteStderr("  username: " + opts.username + "\n");
  if (!opts.groups.empty()) {
    std::string names;
    for (const std::string& g : opts.groups) names += (names.empty() ? "" : ", ") + g;
    WriteStderr("  groups:   " + names + "\n");
  }
  WriteStderr("  expires:  " + util::FormatRFC3339Local(expires) + "\n");
}

// The site's public URL when -base-url is not given: the first origin of
// TARNHOLD_WEBAUTHN_RP_ORIGINS, from the environment or the environment file
// that was read for the database; empty when neither sets it.
std::string PublicURL() {
  const char* origins = std::getenv("TARNHOLD_WEBAUTHN_RP_ORIGINS");
  std::string_view first = origins ? origins : "";
  first = first.substr(0, first.find(','));
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  return std::string(first);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "invite";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (!args.empty() && (args[0] == "-version" || args[0] == "--version")) {
    const std::size_t slash = program.rfind('/');
    cli::WriteStdout(program.substr(slash == std::string::npos ? 0 : slash + 1) +
                     " " TARNHOLD_VERSION "\n");
    return 0;
  }

  invite_cmd::Options opts = invite_cmd::DefaultOptions();
  // Empty until -base-url names one; the default is settled once the
  // environment file has been read.
  const std::string built_in_base_url = std::exchange(opts.base_url, "");
  const auto parsed = invite_cmd::ParseOptions(args, opts);
  using Outcome = invite_cmd::ParseResult::Outcome;
  if (parsed.outcome != Outcome::kOk) {
    std::string out;
    if (parsed.outcome == Outcome::kError) out += parsed.error + "\n";
    out += "Usage of " + program + ":\n" + invite_cmd::OptionListing();
    WriteStderr(out);
    return parsed.outcome == Outcome::kHelp ? 0 : 2;
  }

  if (opts.email.empty() || opts.username.empty()) {
    WriteStderr("usage: invite --email <email> --username <username>\n" +
                invite_cmd::OptionListing());
    return 2;
  }

  if (auto valid = user::ValidateEmailText(opts.email); !valid) {
    Fatal("invalid email: " + valid.error().text());
  }
  if (auto valid = user::ValidateUsername(opts.username); !valid) {
    Fatal("invalid username: " + valid.error().text());
  }
  for (const std::string& group : opts.groups) {
    if (auto valid = admin::ValidateGroupName(group); !valid) {
      Fatal("invalid group " + cli::Quote(group) + ": " + valid.error().text());
    }
  }

  auto dsn = cli::DatabaseDSN(opts.env_file);
  if (!dsn) Fatal(dsn.error().text());
  if (opts.base_url.empty()) {
    opts.base_url = PublicURL();
    if (opts.base_url.empty()) opts.base_url = built_in_base_url;
  }

  cli::RunWithDatabase(
      std::move(*dsn),
      [](const util::Error& e) {
        const std::string& why = e.text();
        if (why.starts_with("parse dsn: ")) return "connect: " + why;
        // The pool connects as it opens, so an unreachable server or the
        // deadline shows here; it is reported where the operator expects it,
        // as the failure to store the invitation.
        return "create invite: insert invite: " + why;
      },
      "create invite",
      [&opts](std::shared_ptr<postgres::Pool> pool, postgres::QueryOptions query)
          -> boost::asio::awaitable<void> { co_await CreateInvite(opts, std::move(pool), query); });
  return 0;
}
