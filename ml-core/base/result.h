// Result<T, E>: a value or an error, the return type of every fallible engine call.
// Errors travel as values; nothing in the engine throws across its API.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ml {

// Wraps an error so that it can be returned from a function whose Result has a
// different (but constructible) error type, e.g. IoError into EngineError.
template <typename E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename E2>
    requires std::is_constructible_v<E, E2>
  Result(Err<E2> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}
  template <typename E2>
    requires std::is_constructible_v<E, E2>
  Result(Err<E2> err) : err_(E(std::move(err.error))) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace ml

#define ML_CONCAT_INNER(a, b) a##b
#define ML_CONCAT(a, b) ML_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define ML_TRY(expr)                                            \
  do {                                                          \
    auto ml_try_result_ = (expr);                               \
    if (!ml_try_result_.ok())                                   \
      return ::ml::Err(std::move(ml_try_result_).error());      \
  } while (0)

// `ML_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define ML_ASSIGN_OR_RETURN(lhs, expr) \
  ML_ASSIGN_OR_RETURN_IMPL(ML_CONCAT(ml_result_, __LINE__), lhs, expr)
#define ML_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return ::ml::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
