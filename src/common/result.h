// Result<T>: either a value or an error value carrying the text the caller will see.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/internal_fault.h"

namespace vandrel {

struct Error {
  std::string message;
};

// Either a T or an E; E defaults to Error, the parsers' failure text.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a Result's value and error types must differ");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  bool has_value() const { return state_.index() == 0; }

  T& value() & {
    check(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    check(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    check(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    check(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    check(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  static void check(bool ok, SourceLocation where = SourceLocation::current()) {
    if (!ok) throw_internal_fault("Result accessed on the wrong branch", where);
  }

  std::variant<T, E> state_;
};

}  // namespace vandrel
