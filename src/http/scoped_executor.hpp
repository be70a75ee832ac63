// An executor that runs every function it is given inside a logging scope,
// so that a coroutine spawned on it sees its own request id on every
// resumption, whichever connection's work ran before on the same loop.
// Internal to the server.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "logging/context.hpp"

namespace http::detail {

// What one connection carries into the logs: the id of its current request.
struct ConnScope {
  std::string request_id;
};

template <class Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, std::shared_ptr<const ConnScope> scope) noexcept
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([scope = scope_, f = std::forward<F>(f)]() mutable {
      logging::RequestScope in(&scope->request_id);
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> ScopedExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), scope_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> ScopedExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), scope_};
  }

  // Equal when they run on the same loop: code that compares executors (to
  // keep work on its own loop) must not see one loop as several.
  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class ScopedExecutor;

  Inner inner_;
  std::shared_ptr<const ConnScope> scope_;
};

}  // namespace http::detail
