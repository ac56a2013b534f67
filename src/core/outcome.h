// Outcome: the one status and error kind of the whole program, and Result<T>,
// the value-or-Outcome every fallible operation returns.
//
// Error conventions: lower layers put their failure text into Outcome::failure(...);
// the command level picks the kind that maps to the right exit status. Nothing here
// throws; Result<T>::value() on an error is a programming fault (asserted).
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace korvel {

enum class OutcomeKind : std::uint8_t {
  Ok = 0,
  Failure = 1,
  Usage = 2,
  VerificationFailed = 3,
  MissingDependency = 4,
  Interrupted = 5,
  Io = 6,
};

class Outcome {
 public:
  Outcome() = default;  // Ok

  static Outcome ok() { return {}; }
  static Outcome failure(std::string msg) { return {OutcomeKind::Failure, std::move(msg)}; }
  static Outcome usage(std::string msg) { return {OutcomeKind::Usage, std::move(msg)}; }
  static Outcome verification_failed(std::string msg) {
    return {OutcomeKind::VerificationFailed, std::move(msg)};
  }
  static Outcome missing_dependency(std::string msg) {
    return {OutcomeKind::MissingDependency, std::move(msg)};
  }
  static Outcome interrupted(std::string msg) { return {OutcomeKind::Interrupted, std::move(msg)}; }
  // An operating-system I/O error; `ec.message()` is its description.
  // (Defined inline so the platform layer below core can build I/O outcomes.)
  static Outcome io(std::error_code ec) { return io(ec, ec.message()); }
  // An I/O error from errno-style code with our own description.
  static Outcome io(std::error_code ec, std::string description) {
    Outcome o(OutcomeKind::Io, std::move(description));
    o.io_ = ec;
    return o;
  }

  OutcomeKind kind() const { return kind_; }
  bool is_ok() const { return kind_ == OutcomeKind::Ok; }
  // The payload: the message, or the I/O error's description; empty for Ok.
  const std::string& message() const { return message_; }
  const std::error_code& io_error() const { return io_; }

  // The text form: "ok", the bare message, or the prefixed message.
  std::string text() const;
  // The process exit status of this kind: 0, 1, 2, 3, 4, 130, 1.
  int exit_status() const;
  // The variant name with its payload, e.g. Usage("bad").
  std::string debug() const;

  bool operator==(const Outcome&) const = default;

 private:
  Outcome(OutcomeKind k, std::string m) : kind_(k), message_(std::move(m)) {}
  OutcomeKind kind_ = OutcomeKind::Ok;
  std::string message_;
  std::error_code io_;
};

// Name of a kind as written in the variant table ("Ok", "Failure", ...).
std::string_view outcome_kind_name(OutcomeKind k);
// Exit status table indexed by variant number.
int exit_status_for(OutcomeKind k);
// Exit status for an error kind given by name: usage 2, interrupted 130,
// dependency 4, anything else 1 (trimmed, ASCII case folded).
int exit_code_for_kind(std::string_view name);

// An exit code reported by the transfer engine brought into the program's
// set: 0, 2, 3, 4 and 130 stay; every other code becomes 1.
std::int32_t normalize_exit_code(std::int32_t code);

// A value or the Outcome that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Outcome err) : v_(std::in_place_index<1>, std::move(err)) {
    assert(!std::get<1>(v_).is_ok());
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Outcome& error() const& { assert(!ok()); return std::get<1>(v_); }
  Outcome&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Outcome> v_;
};

// Success or the Outcome of the failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Outcome err) : err_(std::move(err)) {}

  bool ok() const { return err_.is_ok(); }
  explicit operator bool() const { return ok(); }
  const Outcome& error() const& { return err_; }
  Outcome&& error() && { return std::move(err_); }

 private:
  Outcome err_;
};

using Status = Result<void>;

}  // namespace korvel
