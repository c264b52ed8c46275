// For the link and the drivers over it: callback operations awaited
// from coroutines, resumed on a given executor.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/messaging/messenger.h"

namespace tavrin::messaging::imp {

namespace asio = boost::asio;

namespace detail {

// Starts the operation with a completion callback whose value resumes the
// awaiting coroutine through `resume(ex, f)`.
template <class T, class Start, class Resume>
asio::awaitable<T> AwaitCallbackVia(asio::any_io_executor ex, Start start, Resume resume) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      // The executor is moved along, not copied: a strand's copy costs an
      // atomic count each, twice a message.
      [ex = std::move(ex), start = std::move(start), resume](auto handler) mutable {
        start([ex = std::move(ex), resume, h = std::move(handler)](T v) mutable {
          resume(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

// Starts the operation with a completion callback and resumes the awaiting
// coroutine on `ex` with the value (never inside the start).
template <class T, class Start>
asio::awaitable<T> AwaitCallback(asio::any_io_executor ex, Start start) {
  return detail::AwaitCallbackVia<T>(std::move(ex), std::move(start),
                                     [](const auto& e, auto f) { asio::post(e, std::move(f)); });
}

// As AwaitCallback, for an operation whose callback never runs inside the
// start (the link's websocket guarantees it): a callback already running on
// `ex` resumes the coroutine at once instead of queueing the resumption
// behind the executor's other work, a hop per message read or written.
template <class T, class Start>
asio::awaitable<T> AwaitDeferredCallback(asio::any_io_executor ex, Start start) {
  return detail::AwaitCallbackVia<T>(std::move(ex), std::move(start),
                                     [](const auto& e, auto f) { asio::dispatch(e, std::move(f)); });
}

inline asio::awaitable<util::Status> AsyncSend(asio::any_io_executor ex, Connection& c, Message m) {
  return AwaitCallback<util::Status>(
      ex, [&c, m = std::move(m)](auto done) mutable { c.AsyncSendMessage(std::move(m), std::move(done)); });
}

inline asio::awaitable<util::Result<Message>> AsyncSendWithReply(asio::any_io_executor ex, Connection& c, Message m) {
  return AwaitCallback<util::Result<Message>>(
      ex, [&c, m = std::move(m)](auto done) mutable { c.AsyncSendMessageWithReply(std::move(m), std::move(done)); });
}

}  // namespace tavrin::messaging::imp
