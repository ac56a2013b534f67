// One asynchronous step that yields a Result, awaited inside a coroutine
// (caught_step) or driven to completion on a Runtime (the App's, for the
// commands) from the calling thread (drive_step).
//
// Error conventions: the step's own Result comes back unchanged; an exception
// escaping the step (a fault, never an expected failure) becomes the Failure
// "{what} failed: {}", and a driven step that ends without a value the Failure
// "{what} step ended without a result".
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "platform/runtime.h"

namespace korvel {
namespace detail {
// Results have no empty state; the runtime hands values over through one.
template <class T>
Task<std::optional<Result<T>>> boxed_step(Task<Result<T>> step) {
  co_return std::optional<Result<T>>(co_await std::move(step));
}
}  // namespace detail

template <class T>
Task<Result<T>> caught_step(Task<Result<T>> step, std::string what) {
  std::optional<Result<T>> out;
  try {
    Result<T> done = co_await std::move(step);
    out.emplace(std::move(done));
  } catch (const std::exception& e) {
    out.emplace(Outcome::failure(what + " failed: " + e.what()));
  }
  co_return std::move(*out);
}

template <class T>
Result<T> drive_step(Runtime& runtime, Task<Result<T>> step, std::string_view what) {
  try {
    std::optional<Result<T>> out = runtime.block_on(detail::boxed_step(std::move(step)));
    if (out) return std::move(*out);
    return Outcome::failure(std::string(what) + " step ended without a result");
  } catch (const std::exception& e) {
    return Outcome::failure(std::string(what) + " failed: " + e.what());
  }
}

}  // namespace korvel
