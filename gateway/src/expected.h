// std::expected where the standard library offers it. clang 14, which builds
// the fuzzer, cannot compile libstdc++'s <expected>; there a minimal stand-in
// with the subset used here takes its place.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#  include <expected>
namespace molavestra::corvane {
template <typename T, typename E>
using Expected = std::expected<T, E>;
template <typename E>
using Unexpected = std::unexpected<E>;
}  // namespace molavestra::corvane
#else
#  include <type_traits>
#  include <utility>
#  include <variant>
namespace molavestra::corvane {
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() { return error_; }

 private:
  E error_;
};

template <typename T, typename E>
class Expected {
 public:
  Expected() requires std::is_void_v<T> : value_(std::in_place_index<0>) {}
  template <typename U = T>
  Expected(U&& v) requires(!std::is_void_v<T>) : value_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  Expected(Unexpected<G> u) : value_(std::in_place_index<1>, std::move(u.error())) {}
  bool has_value() const { return value_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  const auto& operator*() const { return std::get<0>(value_); }
  const E& error() const { return std::get<1>(value_); }

 private:
  struct Empty {};
  std::variant<std::conditional_t<std::is_void_v<T>, Empty, T>, E> value_;
};
}  // namespace molavestra::corvane
#endif
