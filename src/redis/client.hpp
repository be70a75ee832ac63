// Asynchronous Redis client: Asio sockets, hiredis's RESP reader and command
// formatter. Shared by all event loops and safe for concurrent use; commands
// are pipelined over a few connections, broken connections are replaced, and
// every command is bounded by a timeout so that a stopped or unreachable server
// gives an error within a few seconds instead of a hang.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace redis {

// A decoded RESP reply. Error replies ("-ERR ...") are not Replies: the call
// fails with an Error whose text is the server's message.
struct Reply {
  enum class Kind { Nil, Status, String, Integer, Array };
  Kind kind = Kind::Nil;
  std::string str;              // Status and String
  std::int64_t integer = 0;     // Integer
  std::vector<Reply> elements;  // Array

  bool is_nil() const { return kind == Kind::Nil; }
};

// A Lua script run by EVALSHA with a fallback to EVAL on NOSCRIPT.
class Script {
 public:
  explicit Script(std::string source);  // computes the SHA-1 once
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

struct Options {
  // Per command, connect included. On expiry the connection is dropped (the
  // commands queued on it fail) and the breaker opens.
  std::chrono::milliseconds command_timeout{1000};
  int connections = 2;  // pipelined connections; commands take them in turn
};

// The connections are driven by the event loop (executor) of the coroutine
// that calls New; that loop must keep running while the client is in use, and
// Close (or the destructor) must come before the loop's io_context is destroyed.
// Commands may be issued from any loop (an io_context run by one thread): each
// resumes on its caller's executor, and only that loop resumes it.
// Errors: the server's error replies keep the server's text (code: its first
// word, such as "NOSCRIPT"); the client's own errors start with "redis: "
// (connect, auth, timeout, connection lost, "redis: client closed"), and
// those that say the server could not be reached carry kCodeUnavailable.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Makes the client (address host:port, password alone, database 0) and sends
  // PING. Errors: "ping: ..." (the client is closed again). The stop token
  // aborts the start-up ("ping: redis: start-up cancelled").
  static boost::asio::awaitable<util::Result<std::shared_ptr<Client>>> New(std::stop_token stop,
                                                                           std::string addr,
                                                                           std::string password,
                                                                           Options opts = {});

  // The same client without the PING: for a process that serves whatever it
  // can while the server is unreachable. Errors: a malformed address.
  static boost::asio::awaitable<util::Result<std::shared_ptr<Client>>> Open(std::string addr,
                                                                            std::string password,
                                                                            Options opts = {});

  // Any command, arguments binary-safe.
  boost::asio::awaitable<util::Result<Reply>> Do(std::vector<std::string> args);

  boost::asio::awaitable<util::Result<void>> Ping();
  // SET key value EX seconds
  boost::asio::awaitable<util::Result<void>> SetEX(std::string key, std::string value,
                                                   std::chrono::seconds ttl);
  // SET key value NX EX seconds: true when the key was set.
  boost::asio::awaitable<util::Result<bool>> SetNX(std::string key, std::string value,
                                                   std::chrono::seconds ttl);
  // GETDEL key: nullopt for the nil reply.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> GetDel(std::string key);
  // EVALSHA sha numkeys keys... args..., falling back to EVAL on NOSCRIPT.
  boost::asio::awaitable<util::Result<Reply>> Eval(const Script& script,
                                                   std::vector<std::string> keys,
                                                   std::vector<std::string> args);

  // Closes the connections and fails pending commands at once; later commands
  // fail with "redis: client closed". Safe from any thread; idempotent.
  void Close();

  ~Client();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Code of the client's errors that say the server could not be reached or
// did not answer in time.
inline constexpr const char* kCodeUnavailable = "UNAVAILABLE";

// True when the error says Redis could not be reached, did not answer in
// time, or cannot take writes now (a replica, a master without its replicas,
// a server loading its data): a temporary outage rather than a refused
// command. Wrapping keeps the answer (it rests on Error::code()).
bool IsUnavailable(const util::Error& e);

}  // namespace redis
