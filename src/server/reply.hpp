// The replies most handlers end with: a failure logged at ERROR with its 500
// (503 in an outage), and a JSON object built as a map, so its members come
// out in ascending byte order of their names whatever order they are added in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "logging/logging.hpp"
#include "util/error.hpp"

namespace server {

// Logs msg at ERROR with the cause as "error" and writes the reply for a
// failed call (WriteInternalError with the cause).
void FailInternal(logging::Logger& log, http::Response& res, std::string_view msg,
                  const util::Error& cause);
// The same with one more attribute after "error" (the account it concerns).
void FailInternal(logging::Logger& log, http::Response& res, std::string_view msg,
                  const util::Error& cause, logging::Attr extra);

// A JSON reply object; a member added twice keeps its last value.
class JSONReply {
 public:
  JSONReply& String(std::string_view name, std::string_view value);
  JSONReply& Int(std::string_view name, std::int64_t value);
  JSONReply& Bool(std::string_view name, bool value);
  JSONReply& Null(std::string_view name);
  // Arrays of strings and of objects.
  JSONReply& Strings(std::string_view name, const std::vector<std::string>& values);
  JSONReply& Objects(std::string_view name, const std::vector<JSONReply>& values);
  // Already-encoded JSON, kept as it is (the WebAuthn options keep their own order).
  JSONReply& Raw(std::string_view name, std::string json);

  // The compact object text.
  std::string Text() const;
  // WriteJSON with the object.
  void Write(http::Response& res, int status) const;

 private:
  std::map<std::string, std::string, std::less<>> members_;  // name -> encoded value
};

}  // namespace server
