/*
 * Translates between the program's types and the Redis wire format through hiredis. Connection
 * passes received bytes to Feed and then calls Next until it yields no reply. Commands and replies
 * that hiredis allocates are copied into C++ objects and freed here, so no caller handles its
 * memory. A protocol error is reported apart from a server's error reply, after which the stream
 * can still be read.
 */
#include "redis/resp.hpp"

#include <hiredis.h>

#include <cstdlib>
#include <new>

namespace redis {
namespace {

// A server error reply keeps the server's text; its first word ("NOSCRIPT",
// "WRONGTYPE", ...) becomes the code.
util::Error ServerError(const redisReply& r) {
  // "NOSCRIPT No matching script" gives the code "NOSCRIPT". Without a space, find returns npos
  // and the whole text becomes the code.
  std::string text(r.str, r.len);
  std::string code = text.substr(0, text.find(' '));
  return util::Error(std::move(text), std::move(code));
}

util::Result<Reply> Convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_NIL:
      out.kind = Reply::Kind::Nil;
      return out;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.str.assign(r.str, r.len);
      return out;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.str.assign(r.str, r.len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r.integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) {
        // An error nested in an array (a script's or a transaction's) fails
        // the whole command rather than being passed off as data.
        auto e = Convert(*r.element[i]);
        if (!e) return e;
        out.elements.push_back(std::move(*e));
      }
      return out;
    case REDIS_REPLY_ERROR:
      return util::Fail(ServerError(r));
    default:
      return util::Fail("redis: unknown reply type " + std::to_string(r.type));
  }
}

}  // namespace

std::string FormatCommand(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    // The pointers borrow from args, which outlives the call. Explicit lengths let an argument
    // contain spaces or zero bytes.
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) throw std::bad_alloc();
  std::string out(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

util::Result<void> ReplyReader::Feed(const char* data, std::size_t len) {
  if (redisReaderFeed(reader_, data, len) != REDIS_OK) {
    return util::Fail(std::string("redis: protocol error: ") + reader_->errstr);
  }
  return {};
}

util::Result<std::optional<util::Result<Reply>>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return util::Fail(std::string("redis: protocol error: ") + reader_->errstr);
  }
  // hiredis reports an incomplete reply as success with a null pointer, so this is not an error.
  if (raw == nullptr) return std::nullopt;
  auto* reply = static_cast<redisReply*>(raw);
  // Convert copies everything, nested elements included, so the raw reply can be freed before the
  // result is returned.
  auto out = Convert(*reply);
  freeReplyObject(reply);
  return std::optional<util::Result<Reply>>(std::move(out));
}

}  // namespace redis
