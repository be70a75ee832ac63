// The invite command run as a process: its options, its environment file,
// its output and its exit statuses, against the test database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "postgres/pool.hpp"
#include "support/matchers.hpp"
#include "support/postgres.hpp"
#include "support/testenv.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using testsupport::IsOk;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using postgres::Param;

// The path is set by the build. It is also passed as argv[0], which is why kHeader can expect it
// in the usage text.
constexpr const char* kBinary = INVITE_BINARY;
constexpr const char* kDSNVar = "TARNHOLD_POSTGRES_DSN";

// Compared byte for byte, including the tab after the four spaces. The default base URL comes from
// a build macro, so the text follows the build's setting.
const std::string kListing = std::string(
                                 "  -base-url string\n"
                                 "    \tbase URL for the registration link (default \"") +
                             INVITE_DEFAULT_BASE_URL +
                             "\")\n"
                             "  -email string\n"
                             "    \tinvitee email (required)\n"
                             "  -env-file string\n"
                             "    \tenv file to load if DSN is not set (default "
                             "\"/etc/vantrel-tarnhold/env\")\n"
                             "  -group string\n"
                             "    \tgroup the new account joins (repeatable)\n"
                             "  -ttl duration\n"
                             "    \tinvite validity duration (default 168h0m0s)\n"
                             "  -username string\n"
                             "    \tinvitee username (required)\n";
const std::string kHeader = std::string("Usage of ") + kBinary + ":\n";

// The status stays -1 when the process could not be started or was ended by a signal, so neither
// can pass for an exit status.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took{};
};

// The environment of a run: the test's own, without the database variables
// (they are set per test), plus the given changes; nullopt removes a name.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts the command without a shell, so arguments arrive exactly as given, collects both output
// streams until they end, and then reaps the process.
Outcome RunInvite(const std::vector<std::string>& args, const EnvChanges& changes = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // libpq takes connection defaults from variables starting with PG, so a leftover one could
    // send a run to another server or database.
    if (name == kDSNVar || name.starts_with("PG")) continue;
    env[name] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete: growing it could move the strings and
  // leave earlier pointers dangling. The same holds for argv below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{kBinary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 places on
  // descriptors 1 and 2 do not have the flag and stay open.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so zero means success.
  const int rc = posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  EXPECT_EQ(rc, 0) << "spawn " << kBinary;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (rc == 0 && open_fds > 0) {
    // Both pipes are watched together. Reading one to its end first could hang if the child filled
    // the other and blocked.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores. Testing for any event also catches a
      // hang-up, which poll reports unasked.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Closes what the loop left open, as when the spawn failed.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  if (rc == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    o.status = WEXITSTATUS(wstatus);
  }
  // Covers the time from just before the spawn until the process has been reaped.
  o.took = std::chrono::steady_clock::now() - start;
  return o;
}

// "2026/06/22 12:08:49 " and then the message, on one line.
void ExpectFatal(const Outcome& o, const std::string& message) {
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(o.err, kPrefix)) << o.err;
  // Ten characters of date, a space, eight of time and another space.
  const std::size_t prefix_len = 20;
  // Shorter output is compared whole, so substr cannot throw and the failure message shows what
  // was printed.
  EXPECT_EQ(o.err.size() > prefix_len ? o.err.substr(prefix_len) : o.err, message + "\n");
}

// A TCP port that accepts connections into its backlog and never answers: a
// server that hangs. It also tells whether anybody connected.
class SilentServer {
 public:
  SilentServer() {
    // Non-blocking so that Contacted can return at once when nobody has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    // Port 0 was requested, so the number the system chose has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string DSN() const {
    return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/x?sslmode=disable";
  }
  // Takes one waiting connection off the queue, so a second call asks about the next one.
  bool Contacted() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Owns a directory and deletes it with its contents at the end of its scope. Pass it by reference:
// a copy would delete the directory when it goes away.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/invite-cmd-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before a command is started on it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives two digits per byte: RandomHex(4) has eight characters.
std::string RandomHex(std::size_t n) { return util::HexEncode(util::RandomBytes(n).value()); }

// ---------------------------------------------------------------------------
// Before any database work.

TEST(InviteCommand, OptionErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message names an option with one dash however it was typed. "1h30" fails because the 30
  // has no unit, and "-ttl=" passes an empty value, which is a different error from an option with
  // no argument at all.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--email=a@b", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-ttl", "5x"}, "invalid value \"5x\" for flag -ttl: parse error"},
      {{"--ttl=1h30"}, "invalid value \"1h30\" for flag -ttl: parse error"},
      {{"-ttl="}, "invalid value \"\" for flag -ttl: parse error"},
      {{"-email"}, "flag needs an argument: -email"},
      {{"---email", "a"}, "bad flag syntax: ---email"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunInvite(c.args);
    // Usage mistakes exit with 2; failures after the options are accepted exit with 1.
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "");
    // Unlike the messages checked by ExpectFatal, this one starts without a date and time.
    EXPECT_EQ(o.err, c.message + "\n" + kHeader + kListing);
  }
}

// The usage goes to standard error even when asked for, but the status is 0.
TEST(InviteCommand, HelpPrintsTheUsage) {
  for (const char* flag : {"-h", "--h", "-help", "--help"}) {
    const Outcome o = RunInvite({flag, "-email", "a@b"});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kHeader + kListing);
  }
}

TEST(InviteCommand, MissingEmailOrUsername) {
  // The empty values of the fourth case count as missing. In the last three the parser stops
  // before "-username", so the name after it is not seen.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-username", "someone"},
      {"-email", "a@b"},
      {"-email=", "-username=someone"},
      // Options end at the first non-option, and at "--".
      {"-email", "a@b", "extra", "-username", "someone"},
      {"-email", "a@b", "--", "-username", "someone"},
      {"-email", "a@b", "-", "-username", "someone"},
  };
  for (const auto& args : cases) {
    const Outcome o = RunInvite(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    // This text begins with its own usage line in place of kHeader, followed by the same option
    // list.
    EXPECT_EQ(o.err, "usage: invite --email <email> --username <username>\n" + kListing);
  }
}

TEST(InviteCommand, InvalidUsernameStopsBeforeEnvironmentAndDatabase) {
  // Stands in for the database, so that any attempt to connect would be noticed.
  SilentServer server;
  struct Case {
    std::string username, message;
  };
  // "Admin" shows that a reserved name is caught in spite of its capital letter.
  const Case cases[] = {
      {"_lead", "username must start with a letter or digit"},
      {"ab", "username must be 3-20 characters"},
      {"a b", "username contains invalid characters; allowed: letters, digits, underscore, hyphen"},
      {"Admin", "username is reserved"},
  };
  for (const Case& c : cases) {
    // Neither the missing file nor the server is reached.
    ExpectFatal(
        RunInvite({"-email", "a@b", "-username", c.username, "-env-file", "/nonexistent-dir/env"}),
        "invalid username: " + c.message);
    ExpectFatal(RunInvite({"-email", "a@b", "-username", c.username}, {{kDSNVar, server.DSN()}}),
                "invalid username: " + c.message);
  }
  // RunInvite has reaped each process by now, so a connection made by any of them would already be
  // waiting in the queue.
  EXPECT_FALSE(server.Contacted());
}

// An address that would display as another or carry control characters into
// logs and listings is refused before anything is stored.
TEST(InviteCommand, AddressWithControlOrDirectionCharactersIsRefused) {
  SilentServer server;
  // The cases cover line breaks, a terminal escape sequence and two text-direction characters, at
  // the start of an address and inside it.
  for (std::string email : {"alice@example.org\r\nBcc: x@example.org", "al\x1b[2Jice@example.org",
                            "\xE2\x80\xAEgro.elpmaxe@nimda", "alice\xE2\x81\xA6@example.org"}) {
    ExpectFatal(RunInvite({"-email", email, "-username", "alice"}, {{kDSNVar, server.DSN()}}),
                "invalid email: email address contains control or text-direction characters");
  }
  EXPECT_FALSE(server.Contacted());
}

TEST(InviteCommand, UnreadableEnvironmentFile) {
  ExpectFatal(
      RunInvite({"-email", "a@b", "-username", "someone", "-env-file", "/nonexistent-dir/env"}),
      "could not read /nonexistent-dir/env and TARNHOLD_POSTGRES_DSN is not set: "
      "open /nonexistent-dir/env: no such file or directory");
  // Set but empty counts as not set.
  TempDir dir;
  // A directory can be opened for reading but not read, so the message says "read" where the first
  // case says "open".
  ExpectFatal(RunInvite({"-email", "a@b", "-username", "someone", "-env-file", dir.path()},
                        {{kDSNVar, ""}}),
              "could not read " + dir.path() + " and TARNHOLD_POSTGRES_DSN is not set: read " +
                  dir.path() + ": is a directory");
}

TEST(InviteCommand, EnvironmentFileWithoutDSN) {
  TempDir dir;
  // The commented line and the other variable do not matter, and the empty value counts as not
  // set. The file itself was readable, hence the shorter message.
  const std::string file = dir.Write("env", "# nothing here\nOTHER=1\nTARNHOLD_POSTGRES_DSN=\n");
  ExpectFatal(RunInvite({"-email", "a@b", "-username", "someone", "-env-file", file}),
              "TARNHOLD_POSTGRES_DSN is required");
}

TEST(InviteCommand, MalformedDSN) {
  const Outcome o =
      RunInvite({"-email", "a@b", "-username", "someone"}, {{kDSNVar, "nonsense-key=1"}});
  EXPECT_EQ(o.status, 1);
  // A DSN that cannot be parsed fails at the "connect" step. One that parses but leads to no
  // working connection fails later, at "create invite", as the next test shows.
  EXPECT_NE(o.err.find(" connect: "), std::string::npos) << o.err;
}

TEST(InviteCommand, UnreachableDatabaseFailsWithinTheDeadline) {
  // A closed port is refused at once.
  int closed_port = 0;
  {
    SilentServer gone;
    // The last colon of the DSN stands before the port, and std::stoi stops at the slash after it.
    // The port closes when gone leaves this scope, so nothing listens on it afterwards.
    closed_port = std::stoi(gone.DSN().substr(gone.DSN().rfind(':') + 1));
  }
  const Outcome refused =
      RunInvite({"-email", "a@b", "-username", "someone"},
                {{kDSNVar, "postgres://postgres@127.0.0.1:" + std::to_string(closed_port) + "/x"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(" create invite: "), std::string::npos) << refused.err;

  // A server that never answers is given up on at the 10-second deadline.
  SilentServer silent;
  const Outcome hung =
      RunInvite({"-email", "a@b", "-username", "someone"}, {{kDSNVar, silent.DSN()}});
  EXPECT_EQ(hung.status, 1);
  EXPECT_EQ(hung.out, "");
  EXPECT_NE(hung.err.find(" create invite: "), std::string::npos) << hung.err;
  // Two seconds of slack on top of the deadline, for starting and ending the process.
  EXPECT_LT(hung.took, 12s);
  // Shows that the command did reach the server and waited for it, and did not fail earlier for
  // another reason.
  EXPECT_TRUE(silent.Contacted());
}

// ---------------------------------------------------------------------------
// Against the test database.

class InviteCommandDB : public testsupport::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (HasFatalFailure()) return;
    dsn_ = testenv::PostgresDSN();
    // Keeps usernames apart between runs on the same database. It has eight characters, so
    // "Some_User" plus the tag makes 17, within the limit of 20.
    tag_ = RandomHex(4);
  }

  struct Row {
    std::string email, username;
    util::Time created_at, expires_at;
  };
  // Fetches the invitation straight from the table, or nullopt when there is none. As the
  // parameters of the coroutine, the pool and token live in its frame until the query ends.
  std::optional<Row> Stored(const std::string& token) {
    auto rows = loop_.Await([](std::shared_ptr<postgres::Pool> pool,
                               std::string token) -> asio::awaitable<util::Result<postgres::Rows>> {
      constexpr std::string_view kSQL =
          "SELECT email, username, created_at, expires_at FROM registration_invites "
          "WHERE token = $1";
      postgres::Params params{Param::Text(std::move(token))};
      co_return co_await pool->Query(kSQL, std::move(params));
    }(pool_, token));
    EXPECT_THAT(rows, IsOk());
    if (!rows || rows->empty()) return std::nullopt;
    const postgres::Row r = (*rows)[0];
    // The indexes follow the column order of the SELECT.
    return Row{r.Text(0).value(), r.Text(1).value(), r.Time(2).value(), r.Time(3).value()};
  }

  // The token of a successful run's link.
  static std::string TokenOf(const Outcome& o, const std::string& base) {
    // Standard output must consist of the link and one line end and nothing else. On a mismatch an
    // empty token is returned after the failure is recorded.
    static const std::regex kLink(R"(^(.*)/register\?token=([0-9a-f]{64})\n$)");
    std::smatch m;
    if (!std::regex_match(o.out, m, kLink) || m[1] != base) {
      ADD_FAILURE() << "link: " << o.out << "stderr: " << o.err;
      return "";
    }
    return m[2].str();
  }

  std::string dsn_;
  std::string tag_;
};

// Seconds since the epoch of "2026-06-22T12:08:49+05:30" or "...Z".
std::optional<std::int64_t> ParseExpiry(const std::string& s) {
  static const std::regex kForm(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d))$)");
  std::smatch m;
  if (!std::regex_match(s, m, kForm)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, so the test's own time zone has no influence.
  std::int64_t t = timegm(&tm);
  if (m[7] != "Z") {
    const int off = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
    // Local time east of UTC is ahead, so its offset is subtracted: 12:08:49+05:30 loses 19,800
    // seconds and becomes 06:38:49 UTC.
    t -= m[8] == "+" ? off : -off;
  }
  return t;
}

TEST_F(InviteCommandDB, PrintsTheLinkAndStoresTheInvitation) {
  // The leading space and the capitals would be lost if the command or the store normalised the
  // address.
  const std::string email = " Mixed" + tag_ + "@Example.COM";
  const std::string username = "Some_User" + tag_;
  const std::string base = "https://example.test";
  const auto before = std::chrono::system_clock::now();
  // With the variable set, the environment file is not opened at all.
  const Outcome o = RunInvite({"--email", email, "--username=" + username, "-ttl", "72h",
                               "-base-url", base, "-env-file", "/nonexistent-dir/env"},
                              {{kDSNVar, dsn_}, {"TZ", "UTC"}});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string token = TokenOf(o, base);

  static const std::regex kDetails("^  email:    (.*)\n  username: (.*)\n  expires:  (.*)\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m, kDetails)) << o.err;
  EXPECT_EQ(m[1], email);
  EXPECT_EQ(m[2], username);
  const std::string expiry = m[3];
  EXPECT_EQ(expiry.back(), 'Z') << expiry;
  const auto seconds = ParseExpiry(expiry);
  ASSERT_THAT(seconds, IsOk()) << expiry;
  const auto expected = std::chrono::system_clock::to_time_t(before + 72h);
  // The link's expiry is printed in whole seconds and computed after the reading taken here. One
  // second covers rounding, ten cover a slow start.
  EXPECT_GE(*seconds, expected - 1);
  EXPECT_LE(*seconds, expected + 10);

  const auto row = Stored(token);
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->email, email);  // exactly as passed, not normalised
  EXPECT_EQ(row->username, username);
  // Both times come from the same row, so the difference is exact and needs no tolerance.
  EXPECT_EQ(row->expires_at - row->created_at, 72h);
}

// POSIX zone strings count westwards, so "-5:30" means east and prints as "+05:30". A bare "0" is
// a valid duration even though other numbers need a unit.
TEST_F(InviteCommandDB, ExpiryIsWrittenInTheLocalZone) {
  // A POSIX zone five and a half hours east of UTC, so no zone data is needed.
  const Outcome o = RunInvite({"-email", "a@b", "-username", "Zone" + tag_, "-ttl", "0"},
                              {{kDSNVar, dsn_}, {"TZ", "IST-5:30"}});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::size_t at = o.err.find("  expires:  ");
  ASSERT_NE(at, std::string::npos) << o.err;
  // The label is 12 characters long; the thirteenth character taken off is the final line end.
  const std::string expiry = o.err.substr(at + 12, o.err.size() - at - 13);
  EXPECT_TRUE(expiry.ends_with("+05:30")) << expiry;
  const auto seconds = ParseExpiry(expiry);
  ASSERT_THAT(seconds, IsOk()) << expiry;
  EXPECT_NEAR(static_cast<double>(*seconds), static_cast<double>(std::time(nullptr)), 10.0);

  // A validity of zero stores an invitation that expires as it is made.
  const auto row = Stored(TokenOf(o, INVITE_DEFAULT_BASE_URL));
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->expires_at, row->created_at);
}

TEST_F(InviteCommandDB, TrailingSlashOfTheBaseURLIsKept) {
  const Outcome o = RunInvite(
      {"-email", "a@b", "-username", "Slash" + tag_, "-base-url", "https://example.test/"},
      {{kDSNVar, dsn_}});
  ASSERT_EQ(o.status, 0) << o.err;
  // The path is appended to the base URL as it stands, which gives the double slash.
  EXPECT_TRUE(o.out.starts_with("https://example.test//register?token=")) << o.out;
}

// Neither the address nor the username has to be unique among invitations; each run gets its own
// token and row.
TEST_F(InviteCommandDB, TwoRunsStoreTwoInvitations) {
  const std::vector<std::string> args = {"-email",    "twice" + tag_ + "@example.test",
                                         "-username", "Twice" + tag_,
                                         "-base-url", "https://example.test"};
  const Outcome first = RunInvite(args, {{kDSNVar, dsn_}});
  const Outcome second = RunInvite(args, {{kDSNVar, dsn_}});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string a = TokenOf(first, "https://example.test");
  const std::string b = TokenOf(second, "https://example.test");
  EXPECT_NE(a, b);
  EXPECT_THAT(Stored(a), IsOk());
  EXPECT_THAT(Stored(b), IsOk());
}

// The test DSN in key=value form without its database name, and that name, so
// that a run's database can come from PGDATABASE, which libpq reads from the
// environment.
struct SplitDSN {
  std::string without_db;
  std::string dbname;
};

// Lets libpq parse the DSN, which accepts both the URL and the key=value form, and writes it out
// again without the database name. On a parse error it records a failure and returns both strings
// empty.
SplitDSN Split(const std::string& dsn) {
  SplitDSN out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    ADD_FAILURE() << "test DSN: " << (err ? err : "unparsable");
    PQfreemem(err);
    return out;
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists the options it knows, set or not, so those without a value are left out.
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    if (key == "dbname") {
      out.dbname = o->val;
      continue;
    }
    std::string quoted;
    for (const char* c = o->val; *c; ++c) {
      // Inside quotes a quote or backslash needs a backslash before it: the value it's becomes
      // 'it\'s'.
      if (*c == '\'' || *c == '\\') quoted += '\\';
      quoted += *c;
    }
    out.without_db += (out.without_db.empty() ? "" : " ") + key + "='" + quoted + "'";
  }
  PQconninfoFree(opts);
  if (out.dbname.empty()) out.dbname = "postgres";
  return out;
}

TEST_F(InviteCommandDB, EnvironmentFileRules) {
  // With no database name in the DSN, PGDATABASE decides where a run connects, which reveals
  // whether the file or the environment supplied it. The DSN's own "=" signs test that a line is
  // split at the first one only.
  const SplitDSN split = Split(dsn_);
  const std::string missing_db = "no_such_db_" + tag_;
  TempDir dir;
  // Comments, a line without "=" and blank lines are skipped; names and
  // values are trimmed (a CRLF line end included); the value keeps every
  // "=" after the first.
  const std::string file = dir.Write("env",
                                     "# TARNHOLD_POSTGRES_DSN=postgres://127.0.0.1:1/commented\n"
                                     "TARNHOLD_POSTGRES_DSN\n"
                                     "   \n"
                                     "\t TARNHOLD_POSTGRES_DSN \t=  " +
                                         split.without_db +
                                         "  \r\n"
                                         "=nameless\n"
                                         "PGDATABASE=" +
                                         missing_db + "\n");
  const std::vector<std::string> args = {"-email",     "a@b",       "-username",
                                         "Env" + tag_, "-base-url", "https://example.test",
                                         "-env-file",  file};

  // A non-empty variable of the environment wins over the file; an empty
  // DSN counts as unset.
  const Outcome kept = RunInvite(args, {{kDSNVar, ""}, {"PGDATABASE", split.dbname}});
  // The file names a database that does not exist, so success means that the environment's
  // PGDATABASE was used.
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_THAT(Stored(TokenOf(kept, "https://example.test")), IsOk());

  // A variable that is set but empty is overwritten by the file.
  const Outcome replaced = RunInvite(args, {{"PGDATABASE", ""}});
  EXPECT_EQ(replaced.status, 1);
  EXPECT_NE(replaced.err.find(" create invite: "), std::string::npos) << replaced.err;
  // The error names the file's database, which proves that the value from the file reached libpq.
  EXPECT_NE(replaced.err.find(missing_db), std::string::npos) << replaced.err;

  // Quotes are not removed: a quoted DSN is not a DSN.
  const std::string quoted = dir.Write("quoted", "TARNHOLD_POSTGRES_DSN=\"" + dsn_ + "\"\n");
  const Outcome q = RunInvite({"-email", "a@b", "-username", "Quote" + tag_, "-env-file", quoted});
  EXPECT_EQ(q.status, 1);
  // The quotes stay part of the value, so it fails to parse as a DSN and is refused at the
  // "connect" step.
  EXPECT_NE(q.err.find(" connect: "), std::string::npos) << q.err;
}

}  // namespace
