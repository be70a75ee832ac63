// invite: stores one registration invitation and prints its link.
//
//   invite --email someone@example.org --username someone [--ttl 72h]
//
// The link goes alone to standard output so that it can be piped; the details
// and every message go to standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "envfile.hpp"
#include "invite/store.hpp"
#include "options.hpp"
#include "postgres/pool.hpp"
#include "user/names.hpp"
#include "util/timefmt.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* kDSNVar = "TARNHOLD_POSTGRES_DSN";
constexpr auto kDeadline = std::chrono::seconds(10);

void WriteStderr(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// One dated line on standard error and exit status 1 at once; whatever is
// open (the pool) is left to the operating system.
[[noreturn]] void Fatal(const std::string& message) {
  std::string line = util::FormatLogPrefix(util::Clock::now()) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteStderr(line);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Opens the pool and stores the invitation, both bounded by one deadline.
asio::awaitable<void> CreateInvite(invite_cmd::Options opts, std::string dsn) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto executor = co_await asio::this_coro::executor;

  // The pool's start-up listens to a stop token; the timer fires it.
  auto stop = std::make_shared<std::stop_source>();
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([stop](boost::system::error_code ec) {
    if (!ec) stop->request_stop();
  });

  auto pool = co_await postgres::Pool::New(stop->get_token(), dsn);
  if (!pool) {
    const std::string& why = pool.error().text();
    if (why.starts_with("parse dsn: ")) Fatal("connect: " + why);
    // The pool connects as it opens, so an unreachable server or the deadline
    // shows here; it is reported where the operator expects it, as the
    // failure to store the invitation.
    Fatal("create invite: insert invite: " + why);
  }

  const invite::Store store = invite::NewStore(*pool);
  postgres::QueryOptions query;
  query.deadline = deadline;
  auto token = co_await store.Create(opts.email, opts.username, opts.ttl, query);
  if (!token) Fatal("create invite: " + token.error().text());
  timer.cancel();

  const std::string link = opts.base_url + "/register?token=" + *token + "\n";
  std::fwrite(link.data(), 1, link.size(), stdout);
  std::fflush(stdout);

  // The expiry shown is computed afresh; it may differ from the stored one by
  // the time the run took.
  const util::Time expires =
      std::chrono::floor<std::chrono::seconds>(invite::AddValidity(util::Clock::now(), opts.ttl));
  WriteStderr("  email:    " + opts.email + "\n");
  WriteStderr("  username: " + opts.username + "\n");
  WriteStderr("  expires:  " + util::FormatRFC3339Local(expires) + "\n");
  (*pool)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "invite";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  invite_cmd::Options opts = invite_cmd::DefaultOptions();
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

  if (auto valid = user::ValidateUsername(opts.username); !valid) {
    Fatal("invalid username: " + valid.error().text());
  }

  if (EnvOrEmpty(kDSNVar).empty()) {
    if (auto loaded = invite_cmd::LoadEnvFile(opts.env_file); !loaded) {
      Fatal("could not read " + opts.env_file + " and " + kDSNVar +
            " is not set: " + loaded.error().text());
    }
  }
  std::string dsn = EnvOrEmpty(kDSNVar);
  if (dsn.empty()) Fatal(std::string(kDSNVar) + " is required");

  asio::io_context io(1);
  asio::co_spawn(io, CreateInvite(std::move(opts), std::move(dsn)), [&io](std::exception_ptr e) {
    // Library exceptions end here, at the edge of the program.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Fatal(std::string("create invite: ") + ex.what());
      } catch (...) {
        Fatal("create invite: unexpected failure");
      }
    }
    io.stop();
  });
  io.run();
  return 0;
}
