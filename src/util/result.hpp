#pragma once
// Errors are values: every fallible operation returns a Result<T> (a value or
// an Error) or a Status (Result<void>). Library exceptions are caught where
// they are thrown and turned into an Error carrying their text.
#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace crm {

// What went wrong, in the terms a caller acts on: one function at the HTTP
// edge turns a kind into a status, so no layer below picks statuses itself.
enum class ErrorKind {
  Internal,      // a fault of this server or its disk: nothing the caller can mend
  Invalid,       // the request itself is wrong (a bad value, a malformed body)
  NotFound,      // what the request names does not exist
  Unauthorized,  // no valid login
  Forbidden,     // a valid login whose role may not do this
  Conflict,      // the request clashes with what is stored
  Unavailable,   // a store or peer cannot be reached right now; a retry may work
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;
  // A stable name for this failure (e.g. "invalidSortKey") that clients may
  // key on instead of the message, one of util/error_codes.hpp; empty when
  // the kind says enough.
  std::string_view code = {};
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace crm
