#include "http/message.hpp"

namespace http {

namespace {

// Buffers above this size are released between requests, so that an idle
// keep-alive connection does not keep a large body alive.
constexpr std::size_t kKeepCapacity = 64 * 1024;

void ClearString(std::string& s) {
  if (s.capacity() > kKeepCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void Request::SetAny(const void* key, std::shared_ptr<const void> v) {
  for (auto& [k, value] : values_) {
    if (k == key) {
      value = std::move(v);
      return;
    }
  }
  values_.emplace_back(key, std::move(v));
}

const void* Request::GetAny(const void* key) const {
  for (const auto& [k, value] : values_) {
    if (k == key) return value.get();
  }
  return nullptr;
}

void Request::Reset() {
  method.clear();
  target.clear();
  raw_path.clear();
  path.clear();
  raw_query.clear();
  version = 11;
  headers.Clear();
  ClearString(body);
  body_too_large = false;
  values_.clear();
  // remote_addr stays: it belongs to the connection.
}

void Response::Reset() {
  status = 200;
  headers.Clear();
  ClearString(body);
  close = false;
}

}  // namespace http
