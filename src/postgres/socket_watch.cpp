#include "postgres/socket_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>

namespace postgres::detail {
namespace {

using Reactor = asio::detail::reactor;
using Data = Reactor::per_descriptor_data;

// A readiness wait (as Asio's reactive_wait_op), except that a fresh one
// reports "not ready" when first tried, so that the reactor queues it
// without trying the descriptor or re-arming it.
template <class Handler, class IoExecutor>
class WaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& io_ex, bool fresh)
      : reactor_op(boost::system::error_code(), &WaitOp::Perform, &WaitOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex),
        fresh_(fresh) {}

  static status Perform(reactor_op* base) {
    auto* o = static_cast<WaitOp*>(base);
    if (o->fresh_) {
      o->fresh_ = false;
      return not_done;
    }
    return done;
  }

  static void Complete(void* owner, asio::detail::operation* base,
                       const boost::system::error_code& /*ec*/, std::size_t /*bytes*/) {
    auto* o = static_cast<WaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the memory is given back.
    asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
  bool fresh_;
};

Reactor& ReactorOf(void* r) { return *static_cast<Reactor*>(r); }

}  // namespace

SocketWatch::SocketWatch(const asio::any_io_executor& ex)
    : ex_(ex), reactor_(&asio::use_service<Reactor>(asio::query(ex, asio::execution::context))) {
  // As Asio's own descriptor service does: the loop must run the reactor.
  ReactorOf(reactor_).init_task();
}

SocketWatch::~SocketWatch() { Release(); }

boost::system::error_code SocketWatch::Assign(int fd) {
  if (is_open()) return asio::error::already_open;
  Data data = nullptr;
  if (int err = ReactorOf(reactor_).register_descriptor(fd, data); err != 0) {
    return boost::system::error_code(err, asio::error::get_system_category());
  }
  data_ = data;
  fd_ = fd;
  return {};
}

int SocketWatch::Release() {
  if (!is_open()) return -1;
  Data data = static_cast<Data>(data_);
  ReactorOf(reactor_).deregister_descriptor(fd_, data, /*closing=*/false);
  ReactorOf(reactor_).cleanup_descriptor_data(data);
  data_ = nullptr;
  return std::exchange(fd_, -1);
}

void SocketWatch::Cancel() {
  if (!is_open()) return;
  Data data = static_cast<Data>(data_);
  ReactorOf(reactor_).cancel_ops(fd_, data);
}

asio::awaitable<boost::system::error_code> SocketWatch::Wait(Direction d) {
  return Start(d, /*fresh=*/false);
}

asio::awaitable<boost::system::error_code> SocketWatch::WaitFresh() {
  return Start(Direction::kRead, /*fresh=*/true);
}

asio::awaitable<boost::system::error_code> SocketWatch::Start(Direction d, bool fresh) {
  if (!is_open()) co_return asio::error::bad_descriptor;
  auto initiate = [this, d, fresh](auto handler) {
    using Handler = decltype(handler);
    using Op = WaitOp<Handler, asio::any_io_executor>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, ex_, fresh);
    Data data = static_cast<Data>(data_);
    // A fresh wait is offered as speculative (our operation then declines
    // without a system call, and a read wait is queued as it is); any other
    // wait is not, which makes the reactor re-arm the descriptor.
    ReactorOf(reactor_).start_op(d == Direction::kRead ? Reactor::read_op : Reactor::write_op, fd_,
                                 data, p.p, /*is_continuation=*/false,
                                 /*allow_speculative=*/fresh);
    p.v = p.p = nullptr;
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      initiate, token);
  co_return ec;
}

}  // namespace postgres::detail
