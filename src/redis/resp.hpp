// The RESP wire format through hiredis: command encoding and reply decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "redis/client.hpp"
#include "util/error.hpp"

struct redisReader;

namespace redis {

// The bytes of one command in the unified request protocol (binary-safe).
std::string FormatCommand(const std::vector<std::string>& args);

// Incremental decoder of a reply stream. Not copyable; one per connection.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Appends received bytes. Fails on a protocol error (the stream is then unusable).
  util::Result<void> Feed(const char* data, std::size_t len);

  // The next complete reply: nullopt when more bytes are needed; the inner
  // result is the reply or the server's error reply. The outer error is a
  // protocol error.
  util::Result<std::optional<util::Result<Reply>>> Next();

 private:
  redisReader* reader_;
};

}  // namespace redis
