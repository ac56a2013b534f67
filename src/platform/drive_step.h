// Drives one asynchronous step that yields a Result to completion on a
// Runtime (the App's, for the commands), from the calling thread.
//
// Error conventions: the step's own Result comes back unchanged; an exception
// escaping the step (a fault, never an expected failure) becomes the Failure
// "{what} failed: {}", and a step that ends without a value the Failure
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
