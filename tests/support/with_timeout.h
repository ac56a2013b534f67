// with_timeout(task, d): the tests' bound on a task that may hang, made of the
// runtime's quiet sleep (slept_for): the task's value, or nullopt when `d`
// passed first (the task is then cancelled and wound down).
#pragma once

#include <exception>
#include <optional>
#include <variant>

#include "platform/runtime.h"

namespace korvel {

namespace detail {
// Boxed so that Asio's awaitable operators do not flatten the variant.
template <class T>
struct CaughtBox {
  Caught<T> v;
};

template <class T>
Task<CaughtBox<T>> catch_all(Task<T> task) {
  // Results of co_await are first given a name: g++ 12 can relocate a
  // temporary made inside a larger expression around a co_await bit by bit.
  CaughtBox<T> box;
  try {
    T value = co_await std::move(task);
    box.v.template emplace<1>(std::move(value));
  } catch (...) {
    box.v.template emplace<2>(std::current_exception());
  }
  co_return box;
}
}  // namespace detail

// The task's value, or nullopt when `d` passed first; the task is cancelled
// then and this returns once it has wound down. An exception of the task is
// rethrown at once. (T must not be void: await a Task<bool> or similar.)
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, SteadyDuration d) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (detail::catch_all(std::move(task)) || slept_for(d));
  if (r.index() == 1) {
    // The sleep ends first without passing only when this coroutine is cancelled.
    if (!std::get<1>(r)) throw asio::system_error(asio::error::operation_aborted);
    co_return std::nullopt;
  }
  auto& caught = std::get<0>(r).v;
  if (caught.index() == 2) std::rethrow_exception(std::get<2>(caught));
  co_return std::optional<T>(std::move(std::get<1>(caught)));
}

}  // namespace korvel
