/*
 * Holds the calling thread's request id as a borrowed pointer; each scope restores its
 * predecessor, so the string must outlive its scope.
 */
#include "logging/context.hpp"

namespace logging {
namespace {

thread_local const std::string* current = nullptr;

}  // namespace

const std::string* CurrentRequestID() {
  const std::string* id = current;
  return id != nullptr && !id->empty() ? id : nullptr;
}

RequestScope::RequestScope(const std::string* id) : prev_(current) { current = id; }

RequestScope::~RequestScope() { current = prev_; }

}  // namespace logging
