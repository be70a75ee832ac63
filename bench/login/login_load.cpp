// Closed-loop load of complete passkey logins against a running gateway.
//
// Seeds active accounts with one ES256 passkey each straight into PostgreSQL, then runs
// `clients` threads, each on its own keep-alive connection, that log in again and again
// (login begin, sign the challenge, login finish) until the time is up. Each client owns a
// disjoint slice of the accounts, so no account's sign count is used by two logins at once.
//
// Reports logins per second, login latency (begin + finish) percentiles, database
// transactions per login (pg_stat_database of the gateway's database; every statement of the
// gateway runs alone, so this is its statement count) and gateway CPU time per login
// (/proc/<pid>/stat).
//
//   login_load --url http://127.0.0.1:PORT --dsn DSN --gateway-pid PID
//              [--accounts 1000] [--clients 32] [--duration 20] [--warmup 2]
//              [--origin http://localhost:8080] [--rp-id localhost]
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/softauthn.hpp"
#include "util/crypto.hpp"
#include "util/json_writer.hpp"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The port, the DSN and the gateway pid have no usable default, and ParseOptions rejects a run
// without them. The origin and the RP id go into every assertion, so they have to agree with what
// the gateway expects.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string dsn;
  int gateway_pid = 0;
  int accounts = 1000;
  int clients = 32;
  double duration_s = 20;
  double warmup_s = 2;
  std::string origin = "http://localhost:8080";
  std::string rp_id = "localhost";
};

// Collects the arguments as flag and value pairs first, then interprets them. A flag given twice
// keeps its last value, because the map entry is overwritten.
Options ParseOptions(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  // argc counts the program name, so complete pairs make it odd. A lone "--accounts" gives argc 2
  // and is refused here.
  if (argc % 2 == 0) throw std::runtime_error("every flag takes a value");
  Options o;
  for (const auto& [name, value] : flags) {
    if (name == "--url") {
      const std::string prefix = "http://";
      if (value.rfind(prefix, 0) != 0) throw std::runtime_error("--url must start with http://");
      std::string hostport = value.substr(prefix.size());
      hostport = hostport.substr(0, hostport.find('/'));
      const auto colon = hostport.rfind(':');
      if (colon == std::string::npos) throw std::runtime_error("--url needs a port");
      o.host = hostport.substr(0, colon);
      o.port = hostport.substr(colon + 1);
    } else if (name == "--dsn") {
      o.dsn = value;
    } else if (name == "--gateway-pid") {
      o.gateway_pid = std::stoi(value);
    } else if (name == "--accounts") {
      o.accounts = std::stoi(value);
    } else if (name == "--clients") {
      o.clients = std::stoi(value);
    } else if (name == "--duration") {
      o.duration_s = std::stod(value);
    } else if (name == "--warmup") {
      o.warmup_s = std::stod(value);
    } else if (name == "--origin") {
      o.origin = value;
    } else if (name == "--rp-id") {
      o.rp_id = value;
    } else {
      throw std::runtime_error("unknown flag " + name);
    }
  }
  if (o.port.empty() || o.dsn.empty() || o.gateway_pid <= 0) {
    throw std::runtime_error("--url, --dsn and --gateway-pid are required");
  }
  // Client k starts at account k, so with fewer accounts than clients some thread would index past
  // the end of the vector.
  if (o.accounts < o.clients || o.clients < 1) {
    throw std::runtime_error("need at least one account per client");
  }
  return o;
}

// ---- PostgreSQL ----

struct PgConn {
  // Owned by this object and closed in the destructor. Copying is deleted because two owners would
  // close the same connection twice.
  PGconn* c;
  explicit PgConn(const std::string& dsn) : c(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish. The destructor
      // does not run when a constructor throws, so the connection has to be released here.
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("connect: " + msg);
    }
  }
  ~PgConn() { PQfinish(c); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs a statement with text or binary parameters and returns the first column of the first
  // row (empty when there is none).
  std::string Exec(const char* sql, const std::vector<std::string>& params = {},
                   const std::vector<int>& binary = {}) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Only pointers are stored; they stay valid because params outlives the call.
      values.push_back(params[i].data());
      lengths.push_back(static_cast<int>(params[i].size()));
      // Parameters beyond the end of the binary list are sent as text, so all-text calls can leave
      // the list out.
      formats.push_back(i < binary.size() ? binary[i] : 0);
    }
    // The null type list lets the server infer the parameter types, and the final 0 asks for
    // results as text. An id returned by one statement can thus go straight into the next as a
    // text parameter.
    PGresult* r = PQexecParams(c, sql, static_cast<int>(params.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string msg = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(std::string(sql).substr(0, 40) + ": " + msg);
    }
    // Copied into a string before PQclear frees the result. An SQL NULL also comes out as an empty
    // text.
    std::string out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }
};

// The sign count is the last value put into an assertion for this account. Only the client thread
// that owns the account changes it, so it needs no lock.
struct Account {
  std::string email;
  std::string handle;
  softauthn::Credential cred;
  std::uint32_t sign_count = 0;
};

// Inserts everything in one transaction. If a step throws, the PgConn destructor closes the
// connection and PostgreSQL rolls back, so a failed seeding leaves no partial set of accounts.
std::vector<Account> Seed(const Options& o) {
  PgConn db(o.dsn);
  std::vector<Account> accounts;
  accounts.reserve(o.accounts);
  db.Exec("BEGIN");
  const std::string player = db.Exec("SELECT id FROM roles WHERE name = 'player'");
  if (player.empty()) throw std::runtime_error("role player missing; apply db/schema.sql");
  for (int i = 0; i < o.accounts; ++i) {
    auto handle = util::RandomBytes(32);
    if (!handle) throw std::runtime_error("random bytes");
    Account a{.email = "bench-" + std::to_string(i) + "@login.bench",
              .handle = *handle,
              .cred = softauthn::Credential::Make(softauthn::kES256)};
    const std::string name = "bench-" + std::to_string(i);
    // The handle is random bytes that may contain zeros, so it is sent in binary, as are the
    // credential id and public key below.
    const std::string id = db.Exec(
        "INSERT INTO users (email, username, username_ci, webauthn_handle, status) "
        "VALUES ($1, $2, $2, $3, 'active') RETURNING id",
        {a.email, name, a.handle}, {0, 0, 1});
    // The stored sign count starts at 0, matching Account::sign_count. Login increments before
    // signing, so the first assertion carries 1.
    db.Exec(
        "INSERT INTO webauthn_credentials (id, user_id, public_key, attestation_type, "
        "attestation_format, sign_count, transports, backup_eligible, backup_state) "
        "VALUES ($1, $2, $3, 'none', 'none', 0, '{internal}', false, false)",
        {a.cred.id(), id, a.cred.cose_public_key()}, {1, 0, 1});
    db.Exec("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", {id, player});
    accounts.push_back(std::move(a));
  }
  db.Exec("COMMIT");
  return accounts;
}

// Uses a fresh connection for each reading. The SELECT is itself a transaction in the counted
// database, and main subtracts one when it takes the difference.
std::int64_t TransactionCount(const std::string& dsn) {
  PgConn db(dsn);
  return std::stoll(
      db.Exec("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
              "current_database()"));
}

// ---- process CPU ----

double ProcessCPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces or parentheses itself, so only the
  // last one marks its end. From "42 (a b) S 1" the text after close + 2 is "S 1", which begins at
  // field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/<pid>/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  std::uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> f; ++n) {
    if (n == 14) utime = std::stoull(f);
    if (n == 15) stime = std::stoull(f);
  }
  // Both times are in clock ticks: at 100 ticks per second, a sum of 250 gives 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Adds user and system time over all threads of this process, so the signing done by the clients
// is included.
double SelfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- HTTP ----

class Client {
 public:
  // Does not connect yet; the first Post does. The options are kept by reference and must outlive
  // the client, while the endpoints are copied.
  Client(const Options& o, const tcp::resolver::results_type& endpoints)
      : o_(o), endpoints_(endpoints), stream_(ioc_) {}

  // POSTs a JSON body; returns the status and the reply body.
  std::pair<unsigned, std::string> Post(const std::string& target, std::string body) {
    // Allows one retry. The first failure closes the connection and the second attempt opens a new
    // one, which covers a kept-alive connection that the server has closed meanwhile. A second
    // failure goes to the caller.
    for (int attempt = 0;; ++attempt) {
      try {
        if (!connected_) {
          stream_.connect(endpoints_);
          connected_ = true;
        }
        bhttp::request<bhttp::string_body> req(bhttp::verb::post, target, 11);
        req.set(bhttp::field::host, "localhost");
        req.set(bhttp::field::origin, o_.origin);
        req.set(bhttp::field::user_agent, "login-load");
        req.set(bhttp::field::content_type, "application/json");
        req.keep_alive(true);
        // Copied rather than moved, because a retry has to send the same body again.
        req.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned.
        req.prepare_payload();
        bhttp::write(stream_, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream_, buffer_, res);
        // When the reply ends the connection, closing now makes the next Post connect afresh
        // instead of failing first.
        if (!res.keep_alive()) Close();
        return {res.result_int(), std::move(res.body())};
      } catch (const std::exception&) {
        Close();
        if (attempt == 1) throw;
      }
    }
  }

 private:
  void Close() {
    beast::error_code ec;
    stream_.socket().close(ec);
    // Bytes left over from the old connection must not be read as the start of a reply on the next
    // one.
    buffer_.clear();
    connected_ = false;
  }

  const Options& o_;
  tcp::resolver::results_type endpoints_;
  // Declared before the stream, which is built on it and has to be destroyed first. Nothing runs
  // this context, since all calls on the stream are blocking.
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// Follows the keys down through nested objects and returns the string at the end. A missing key,
// or a value on the way that is not an object, throws with the name of the key that could not be
// found.
std::string Member(const json::value& v, std::initializer_list<const char*> path) {
  const json::value* cur = &v;
  for (const char* key : path) {
    const auto* obj = cur->if_object();
    cur = obj != nullptr ? obj->if_contains(key) : nullptr;
    if (cur == nullptr) throw std::runtime_error(std::string("reply lacks ") + key);
  }
  if (!cur->is_string()) throw std::runtime_error("reply member is not a string");
  return std::string(cur->get_string());
}

// One per client thread and written by that thread alone. The main thread reads it only after the
// join, so no lock is needed.
struct ClientResult {
  std::vector<double> latencies_ms;  // logins that ran wholly inside the measured window
  std::int64_t logins = 0;           // all successful logins, warm-up included
  std::int64_t failures = 0;
  std::string first_failure;
};

// One login: begin, sign, finish. Returns an empty text on success, else what went wrong.
std::string Login(Client& http, const Options& o, Account& a) {
  util::JSONWriter begin;
  begin.BeginObject();
  begin.Key("email");
  begin.String(a.email);
  begin.EndObject();
  auto [status, reply] = http.Post("/auth/webauthn/login/begin", begin.Take());
  if (status != 200) return "begin " + std::to_string(status) + ": " + reply;
  const json::value doc = json::parse(reply);
  softauthn::AssertionOptions ao;
  ao.rp_id = o.rp_id;
  ao.origin = o.origin;
  ao.challenge_b64url = Member(doc, {"options", "publicKey", "challenge"});
  ao.user_handle = a.handle;
  // Raised before the request is sent, so a failed login uses up a value too and the account's
  // next assertion still carries a higher count.
  ao.sign_count = ++a.sign_count;

  util::JSONWriter finish;
  finish.BeginObject();
  finish.Key("txn_id");
  finish.String(Member(doc, {"txn_id"}));
  finish.Key("response");
  // The assertion is already JSON text, so it is inserted as it stands and not quoted as a string.
  finish.Raw(softauthn::AssertionResponseJSON(a.cred, ao));
  finish.EndObject();
  auto [fstatus, freply] = http.Post("/auth/webauthn/login/finish", finish.Take());
  if (fstatus != 200) return "finish " + std::to_string(fstatus) + ": " + freply;
  return "";
}

// Takes the nearest sample without interpolating; the input must be in ascending order. With 10
// samples, p = 0.99 gives 8.91 + 0.5 = 9.41, so index 9, the largest.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = ParseOptions(argc, argv);
    std::cerr << "seeding " << o.accounts << " accounts...\n";
    std::vector<Account> accounts = Seed(o);

    boost::asio::io_context resolver_ctx;
    tcp::resolver resolver(resolver_ctx);
    const auto endpoints = resolver.resolve(o.host, o.port);

    // Read after the seeding, so that its transactions stay out of the difference.
    const std::int64_t xact_before = TransactionCount(o.dsn);
    const auto start = Clock::now();
    // Going through a duration of double lets the options hold fractions of a second, such as 0.5.
    const auto window_start = start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.warmup_s));
    const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o.duration_s));

    // Sized before any thread starts, so the references the threads take stay valid.
    std::vector<ClientResult> results(o.clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < o.clients; ++k) {
      // k is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, k] {
        ClientResult& r = results[k];
        try {
          Client http(o, endpoints);
          // Steps through the client's own slice. With 32 clients and 1000 accounts, client 5 uses
          // 5, 37 and so on up to 997; the next index, 1029, is past the end and wraps to 5.
          for (std::size_t j = k; Clock::now() < window_end; j += o.clients) {
            if (j >= accounts.size()) j = k;
            const auto t0 = Clock::now();
            std::string err;
            // An exception costs one login, not the client: it is counted as a failure and the
            // loop moves on to the next account.
            try {
              err = Login(http, o, accounts[j]);
            } catch (const std::exception& e) {
              err = e.what();
            }
            const auto t1 = Clock::now();
            if (!err.empty()) {
              if (r.failures++ == 0) r.first_failure = err;
              continue;
            }
            ++r.logins;
            // A login that straddles either edge of the window counts as a login but gives no
            // latency sample.
            if (t0 >= window_start && t1 <= window_end) {
              r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
          }
        } catch (const std::exception& e) {
          // An exception that left the thread function would end the whole process, so a failure
          // to set up the client is recorded as well.
          if (r.failures++ == 0) r.first_failure = e.what();
        }
      });
    }
    std::this_thread::sleep_until(window_start);
    // Both CPU readings are taken at the edges of the window, which leaves the warm-up out.
    const double gw_cpu0 = ProcessCPUSeconds(o.gateway_pid);
    const double self_cpu0 = SelfCPUSeconds();
    std::this_thread::sleep_until(window_end);
    const double gw_cpu1 = ProcessCPUSeconds(o.gateway_pid);
    const double self_cpu1 = SelfCPUSeconds();
    for (auto& t : threads) t.join();

    // Idle backends flush their statistics within PostgreSQL's idle interval (10 s).
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const std::int64_t xact_after = TransactionCount(o.dsn);

    std::vector<double> lat;
    std::int64_t logins = 0, failures = 0;
    std::string first_failure;
    for (const auto& r : results) {
      lat.insert(lat.end(), r.latencies_ms.begin(), r.latencies_ms.end());
      // These totals include the warm-up, as the transaction counts do, so the two can be divided.
      // The rate and the CPU figures use the number of samples in the window instead.
      logins += r.logins;
      failures += r.failures;
      // Picks the first failure of the lowest-numbered client that had one, not the earliest in
      // time.
      if (first_failure.empty()) first_failure = r.first_failure;
    }
    std::sort(lat.begin(), lat.end());
    const double in_window = static_cast<double>(lat.size());
    std::printf(
        "passkey logins (begin + finish), %d clients, %.0f s (after %.0f s warm-up), "
        "%d accounts, %u cores\n",
        o.clients, o.duration_s, o.warmup_s, o.accounts, std::thread::hardware_concurrency());
    std::printf("  logins/s            %10.1f\n", in_window / o.duration_s);
    std::printf("  latency p50         %10.2f ms\n", Percentile(lat, 0.50));
    std::printf("  latency p99         %10.2f ms\n", Percentile(lat, 0.99));
    std::printf("  latency max         %10.2f ms\n", lat.empty() ? 0.0 : lat.back());
    // The transactions include the few made by this program's own statistics queries. Every
    // statement runs in a transaction of its own, also inside a pipelined batch, so these are
    // statements, not round trips (bench/login/run counts those).
    std::printf("  db statements       %10.2f per login (%lld transactions, %lld logins)\n",
                logins > 0 ? static_cast<double>(xact_after - xact_before - 1) /
                                 static_cast<double>(logins + failures)
                           : 0.0,
                static_cast<long long>(xact_after - xact_before - 1),
                static_cast<long long>(logins + failures));
    std::printf("  gateway CPU         %10.1f us per login (%.2f s over the window)\n",
                in_window > 0 ? (gw_cpu1 - gw_cpu0) * 1e6 / in_window : 0.0, gw_cpu1 - gw_cpu0);
    std::printf("  driver CPU          %10.1f us per login\n",
                in_window > 0 ? (self_cpu1 - self_cpu0) * 1e6 / in_window : 0.0);
    std::printf("  failures            %10lld\n", static_cast<long long>(failures));
    if (failures > 0) std::printf("  first failure: %s\n", first_failure.c_str());
    // A single failed login makes the exit status nonzero, so a script can tell that the figures
    // are not from a clean run.
    return failures > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "login_load: " << e.what() << '\n';
    return 1;
  }
}
