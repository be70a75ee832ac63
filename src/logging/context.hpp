// The request on whose behalf the calling thread runs, so that every log
// record written while handling it carries its id without being handed it.
//
// The HTTP server runs each connection's coroutine on an executor that
// installs the connection's context around every piece of work it runs
// (every resumption of the coroutine), and restores the previous one after.
#pragma once

#include <string>

namespace logging {

// The id of the request being handled on this thread, or null.
const std::string* CurrentRequestID();

// Installs id (may be null) for its lifetime; nests.
class RequestScope {
 public:
  explicit RequestScope(const std::string* id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const std::string* prev_;
};

}  // namespace logging
