// The request and response a handler works on, and the handler types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace http {

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request-target
  std::string raw_path;   // path part of the target, still percent-encoded
  std::string path;       // raw_path percent-decoded
  std::string raw_query;  // after '?', without it; "" when there is none
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  // The body was longer than the server's limit and was cut off: handlers
  // must treat it as unreadable. The connection is closed after the reply.
  bool body_too_large = false;
  std::string remote_addr;  // "ip:port" of the TCP peer, IPv6 in brackets

  // Per-request values attached by middleware (for example the session),
  // one per type.
  template <class T>
  void SetValue(std::shared_ptr<const T> v) {
    SetAny(Key<T>(), std::move(v));
  }
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(GetAny(Key<T>()));
  }

  // Empties the request for the next one on the connection, keeping the
  // storage of small buffers.
  void Reset();

 private:
  template <class T>
  static const void* Key() {
    static const char key = 0;
    return &key;
  }
  void SetAny(const void* key, std::shared_ptr<const void> v);
  const void* GetAny(const void* key) const;

  std::vector<std::pair<const void*, std::shared_ptr<const void>>> values_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this reply

  void Reset();
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace http
