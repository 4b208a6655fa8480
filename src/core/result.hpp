#pragma once
// Result<T, E>: a value or an error, the return type of every fallible operation in the core.
//
//   Result<Uuid, std::string> r = parse_uuid(text);
//   if (!r) return fail(r.error());     // fail(e) builds the error side of any Result
//   use(*r);                            // or r.value()
//
// Result<void, E> carries only the error side; `return {};` is success.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace mvk::core {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> f) : failed_(true), e_(std::move(f.error)) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

}  // namespace mvk::core
