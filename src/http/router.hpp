// Method-and-path router.
//
// A pattern is "[METHOD ]PATH". A path ending in '/' matches its whole subtree
// ("/" matches every path), any other path matches exactly; the longest match
// wins. A GET route also answers HEAD; a pattern without a method answers
// every method. Before matching, a request whose path is not canonical (dot
// segments, repeated slashes) is redirected with 301 to the cleaned path, the
// query kept. When routes match the path but none the method, the reply is 405
// with the allowed methods in Allow; when none matches the path, 404.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

class Router {
 public:
  Router();

  // Registers a route. A malformed or duplicate pattern is a programming
  // error and throws std::invalid_argument. Register every route before
  // serving.
  void Handle(std::string_view pattern, Handler h);

  boost::asio::awaitable<void> Serve(Request& req, Response& res) const;

  // The handler of the route for req, or nullptr when the router has written
  // the reply itself (redirect, 404, 405).
  const Handler* Find(const Request& req, Response& res) const;

  // A handler serving this router's routes (shares them with the router).
  Handler AsHandler() const;

  // The path patterns of the registered routes, each once.
  std::vector<std::string> PathPatterns() const;
  // The path pattern that the router matches for path (the longest), or ""
  // when none does. Valid as long as the router's routes.
  std::string_view PathPattern(std::string_view path) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace http
