// Result<T>: a value or an Error. std::expected where the standard library has
// it (g++ 12 in C++23 mode); a small stand-in for compilers that lack it (clang 14
// over libstdc++ 12, used only for the fuzz builds).
#pragma once

#include <utility>
#include <variant>
#include <type_traits>
#if __has_include(<expected>)
#include <expected>
#endif

namespace qm::base {

#if defined(__cpp_lib_expected)
template <class E> using unexpected = std::unexpected<E>;
template <class T, class E> using expected = std::expected<T, E>;
#else
// Marks a value as an error, so that expected can tell the two apart even when T and E are the
// same type.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E> unexpected(E) -> unexpected<E>;

// The variant's index decides, not the held type: 0 is a value, 1 an error. T and E may therefore
// be the same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints keep this open-ended constructor away from an expected, which must go to copy
  // or move, and from an unexpected<E>, which must land in the error slot.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Every accessor goes through std::get, so reading the value of an error throws
  // std::bad_variant_access; the * and -> operators are checked in the same way.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // Copies the held value; the fallback is converted to T only when there is an error.
  template <class U> T value_or(U&& u) const& { return has_value() ? value() : T(std::forward<U>(u)); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag tells success from failure. E must be default-constructible,
// because a success carries an empty one, and error() on a success returns that instead of
// throwing.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u.error())), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};
#endif

}  // namespace qm::base
